#include "gsm/queue.hpp"

#include <algorithm>
#include <new>

#include "util/log.hpp"
#include "util/text_view.hpp"

using ata::gsm::at_final;

gsm_cmd* cmd_create(const char* text, int32_t delay_ms) {
    if (text == nullptr) return nullptr;
    auto* cmd = new (std::nothrow) gsm_cmd{};
    if (cmd == nullptr) return nullptr;
    cmd->text = text;
    cmd->delay = delay_ms < 0 ? GSM_PUMP_MS : delay_ms;
    return cmd;
}

void cmd_destory(gsm_cmd* cmd) { delete cmd; }

namespace {

// The reader hears how its command ended; the record goes.
void finish(gsm_cmd* cmd, at_final result, std::string_view line) {
    gsm_reader r = cmd->reader;
    cmd_destory(cmd);
    if (r.done != nullptr) r.done(r.ctx, result, line);
}

void end_out(gsm_queue& q, at_final result, std::string_view line) {
    gsm_cmd* cmd = q.out;
    if (cmd == nullptr) return;
    q.out = nullptr;
    finish(cmd, result, line);
}

bool append(datalist* lane, gsm_cmd* cmd) {
    if (datalist_append(lane, cmd) >= 0) return true;
    ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
    cmd_destory(cmd);
    return false;
}

// A refusal is logged once per burst; the size of the burst once there is room again.
void refuse(uint32_t* count, gsm_cmd* cmd, uint32_t n) {
    if (*count == 0) ATA_LOG(FAILED, "FAILED: command queue full, command not queued");
    *count += n;
    finish(cmd, at_final::none, {});
}

void room_again(uint32_t* count) {
    if (*count == 0) return;
    ATA_LOG(FAILED, "%u commands were refused while the queue was full", *count);
    *count = 0;
}

int32_t outside_count(const gsm_queue& q) {
    int32_t n = 0;
    for (datalist_node* it = datalist_first(q.cmd_queue); it != nullptr; it = datalist_next(it))
        n += static_cast<gsm_cmd*>(datalist_itdata(it))->outside ? 1 : 0;
    return n;
}

// The newest outside entry gives way to a command of the daemon; false when there is none.
bool make_room(gsm_queue& q) {
    gsm_cmd* last = nullptr;
    for (datalist_node* it = datalist_first(q.cmd_queue); it != nullptr; it = datalist_next(it)) {
        auto* c = static_cast<gsm_cmd*>(datalist_itdata(it));
        // A joined pair is the daemon's own; outside input is never joined.
        if (c->outside) last = c;
    }
    if (last == nullptr) return false;
    if (q.refused == 0) ATA_LOG(FAILED, "FAILED: command queue full, command not queued");
    ++q.refused;
    gsm_queue_drop(q.cmd_queue, last);
    return true;
}

// Room for n more housekeeping entries of this origin.
bool chores_room(gsm_queue& q, bool outside, int32_t n) {
    int32_t size = datalist_size(q.cmd_queue);
    if (outside) return size + n <= GSM_CHORES_MAX && outside_count(q) + n <= GSM_OUTSIDE_MAX;
    while (size + n > GSM_CHORES_MAX) {
        if (!make_room(q)) return false;
        size = datalist_size(q.cmd_queue);
    }
    return true;
}

bool is_key_tone(const gsm_cmd& c) { return c.text.rfind("AT+VTS=", 0) == 0; }

// Until when the command out holds call control back: its final result, or its pause; one
// without a reader is no answer's wait past GSM_ANSWER_WAIT_MS.
int64_t out_holds_calls_until(const gsm_queue& q) {
    if (q.out_call || q.out->reader.done != nullptr || q.out->reader.line != nullptr)
        return q.out_until;
    return std::min(q.out_until, q.out_at + GSM_ANSWER_WAIT_MS);
}

bool out_blocks_calls(const gsm_queue& q, int64_t now) {
    return q.out != nullptr && now < out_holds_calls_until(q);
}

}  // namespace

bool gsm_queue_init(gsm_queue& q) {
    q = gsm_queue{};
    q.cmd_queue = create_datalist();
    q.call_queue = create_datalist();
    if (q.cmd_queue != nullptr && q.call_queue != nullptr) return true;
    ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
    gsm_queue_free(q);
    return false;
}

void gsm_queue_free(gsm_queue& q) {
    cmd_destory(q.unit_head);
    q.unit_head = nullptr;
    for (datalist* lane : {q.cmd_queue, q.call_queue}) {
        if (lane == nullptr) continue;
        while (datalist_node* n = datalist_first(lane))
            gsm_queue_drop(lane, static_cast<gsm_cmd*>(datalist_itdata(n)));
        datalist_free(lane);
    }
    q.cmd_queue = nullptr;
    q.call_queue = nullptr;
    end_out(q, at_final::none, {});
}

bool gsm_queue_chore(gsm_queue& q, gsm_cmd* cmd) {
    if (cmd == nullptr) return false;
    if (!chores_room(q, cmd->outside, 1)) {
        refuse(&q.refused, cmd, 1);
        return false;
    }
    room_again(&q.refused);
    return append(q.cmd_queue, cmd);
}

bool gsm_queue_pair(gsm_queue& q, gsm_cmd* head, gsm_cmd* body) {
    if (head == nullptr || body == nullptr) {
        if (head != nullptr) finish(head, at_final::none, {});
        if (body != nullptr) finish(body, at_final::none, {});
        return false;
    }
    if (!chores_room(q, false, 2)) {
        refuse(&q.refused, head, 2);
        finish(body, at_final::none, {});
        return false;
    }
    room_again(&q.refused);
    if (!append(q.cmd_queue, head)) {
        finish(body, at_final::none, {});
        return false;
    }
    if (!append(q.cmd_queue, body)) {
        gsm_queue_drop(q.cmd_queue, head);
        return false;
    }
    head->joined = true;
    return true;
}

bool gsm_queue_latest(gsm_queue& q, gsm_cmd* cmd) {
    if (cmd == nullptr) return false;
    const char* tag = cmd->tag;
    if (gsm_cmd* old = gsm_queue_find(q.cmd_queue, [&](const gsm_cmd& c) { return c.tag == tag; }))
        gsm_queue_drop(q.cmd_queue, old);
    return gsm_queue_chore(q, cmd);
}

bool gsm_queue_call(gsm_queue& q, gsm_cmd* cmd) {
    if (cmd == nullptr) return false;
    if (datalist_size(q.call_queue) >= GSM_CALLS_MAX && cmd->text != "ATH") {
        refuse(&q.refused_calls, cmd, 1);
        return false;
    }
    room_again(&q.refused_calls);
    return append(q.call_queue, cmd);
}

void gsm_queue_drop(datalist* lane, gsm_cmd* cmd) {
    datalist_remove_data(lane, cmd);
    finish(cmd, at_final::none, {});
}

namespace {

// A call rings while a message's command waits at its prompt for the body: the message is
// cancelled with ESC and queued again in front, command and body, to go once the call is
// answered. The body's answer would come only when the network took the message.
gsm_cmd* cancel_message(gsm_queue& q, int64_t now) {
    if (datalist_first(q.cmd_queue) == nullptr) return nullptr;  // the body is first in line
    gsm_cmd* cancel = cmd_create("\x1b", GSM_PUMP_MS);
    if (cancel == nullptr) return nullptr;
    gsm_cmd* head = q.unit_head;
    q.unit_head = nullptr;
    head->joined = true;
    head->reader = gsm_reader{};
    if (datalist_insert(q.cmd_queue, 0, head) < 0) {
        cmd_destory(head);
        cmd_destory(cancel);
        return nullptr;  // the body goes as it would have
    }
    cancel->cancel = true;
    cancel->queued_at = now;
    if (datalist_insert(q.cmd_queue, 0, cancel) < 0) {
        cmd_destory(cancel);
        return nullptr;
    }
    ATA_LOG(TRACE, "message sending put off for the call: sent again once it is answered");
    q.in_unit = false;
    q.chores_ready = now;
    end_out(q, at_final::none, {});  // the command's prompt is given up
    return cancel;
}

}  // namespace

gsm_cmd* gsm_queue_next(gsm_queue& q, int64_t now, bool* call, int64_t* due) {
    if (q.in_unit && q.calls_only && q.unit_head != nullptr && !q.out_call) {
        if (gsm_cmd* cancel = cancel_message(q, now)) {
            *call = false;
            return cancel;
        }
    }
    if (q.out != nullptr && now >= q.out_until) end_out(q, at_final::none, {});
    datalist_node* call_head = datalist_first(q.call_queue);
    datalist_node* chore_head = datalist_first(q.cmd_queue);
    const bool call_ok = call_head != nullptr && !q.in_unit && !out_blocks_calls(q, now);
    const bool chore_ok =
        chore_head != nullptr &&
        (!q.calls_only || q.in_unit ||
         static_cast<gsm_cmd*>(datalist_itdata(chore_head))->cancel) &&
        q.out == nullptr && now >= q.chores_ready;
    if (call_ok && chore_ok) {
        // Call control first. Key tones come in a steady flow, though: a ready housekeeping
        // command queued before the tone goes first, and any goes once passed over long enough.
        auto* tone = static_cast<gsm_cmd*>(datalist_itdata(call_head));
        auto* chore = static_cast<gsm_cmd*>(datalist_itdata(chore_head));
        if (q.chore_passed < 0) q.chore_passed = now;
        *call = !is_key_tone(*tone) || (tone->queued_at < chore->queued_at &&
                                        now - q.chore_passed < GSM_CHORE_WAIT_MS);
        if (!*call) q.chore_passed = -1;
        return static_cast<gsm_cmd*>(datalist_itdata(*call ? call_head : chore_head));
    }
    if (call_ok || chore_ok) {
        if (chore_ok) q.chore_passed = -1;
        *call = call_ok;
        return static_cast<gsm_cmd*>(datalist_itdata(call_ok ? call_head : chore_head));
    }
    // Nothing may go yet: look again when the first kind may, at least every interval.
    int64_t next = now + GSM_PUMP_MS;
    if (q.out != nullptr) next = std::min(next, q.out_until);
    if (call_head != nullptr && q.out != nullptr)
        next = std::min(next, std::max(now, out_holds_calls_until(q)));
    if (chore_head != nullptr && (!q.calls_only || q.in_unit) && q.chores_ready > now)
        next = std::min(next, q.chores_ready);
    *due = next;
    return nullptr;
}

void gsm_queue_written(gsm_queue& q, gsm_cmd* cmd, bool call, int64_t now) {
    // A command written over one still out (call control after a long housekeeping pause):
    // what comes back now is the new one's.
    end_out(q, at_final::none, {});
    datalist_remove_data(call ? q.call_queue : q.cmd_queue, cmd);
    q.out = cmd;
    q.out_call = call;
    q.out_at = now;
    q.out_until = now + cmd->delay;
    // Housekeeping waits for a call command's answer, or its pause: it is out until then.
    if (call) return;
    q.chores_ready = now + cmd->delay;
    // While its body waits, a copy of the message's command is kept, to send it again if
    // the message is cancelled for a call.
    cmd_destory(q.unit_head);
    q.unit_head = nullptr;
    if (cmd->joined) {
        q.unit_head = new (std::nothrow) gsm_cmd(*cmd);
        if (q.unit_head != nullptr) q.unit_head->reader = gsm_reader{};
    }
    q.in_unit = cmd->joined;
}

namespace {

// A module that echoes what it is sent echoes a message body too, line by line, the first
// behind its prompt: those lines are our own text, not the module's.
bool echo_of_body(const gsm_cmd& body, std::string_view line) {
    std::string_view text(body.text);
    if (text.empty() || text.back() != '\x1a') return false;
    text.remove_suffix(1);
    line = ata::without_line_end(line);
    if (line.substr(0, 2) == "> ") line.remove_prefix(2);
    if (line.empty()) return false;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start) == line) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool gsm_queue_echo(const gsm_queue& q, std::string_view line) {
    return q.out != nullptr && echo_of_body(*q.out, line);
}

bool gsm_queue_line(gsm_queue& q, std::string_view line) {
    if (q.out == nullptr || q.out->reader.line == nullptr) return false;
    return q.out->reader.line(q.out->reader.ctx, line);
}

bool gsm_queue_final(gsm_queue& q, at_final result, std::string_view line, int64_t now) {
    if (q.out == nullptr) return false;
    const bool was_call = q.out_call;
    // A command that waits for its answer has it: its pause was only the longest wait.
    const bool answered = !was_call && !q.in_unit && q.out->reader.answer_ends_pause;
    if (answered) q.chores_ready = std::min(q.chores_ready, now);
    end_out(q, result, line);
    // The partner of a message command follows on its own pause; nothing else may go between.
    if (q.in_unit) return false;
    if (datalist_size(q.call_queue) > 0) return true;
    // Housekeeping held only by a call command, or by the answer now in, may go too.
    return (was_call || answered) && datalist_size(q.cmd_queue) > 0 && now >= q.chores_ready;
}

const gsm_cmd* gsm_queue_out(const gsm_queue& q) { return q.out; }
