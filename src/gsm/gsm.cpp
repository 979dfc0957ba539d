#include "gsm/gsm.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "device/gpio.hpp"
#include "gsm/at_parse.hpp"
#include "gsm/family.hpp"
#include "gsm/pdu.hpp"
#include "gsm/voice.hpp"
#include "events/events.hpp"
#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/syscfg.hpp"
#include "util/datalist.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/text_view.hpp"


namespace {

void (*forwarding_reset)() = nullptr;

static_assert(GSM_PDU_BODY_MAX == ata::gsm::PDU_HEX_MAX + 1);
static_assert(ata::gsm::TTY_PDU_LINE_MAX == ata::gsm::PDU_HEX_MAX + 1);

constexpr int GSM_NO_TIMEOUT = 0;

// The state handlers, each with the module it acts on.
int gsm_get_model(gsm_module* m, const char* event, void* arg);
int gsm_power_h(gsm_module* m, const char* event, void* arg);
int gsm_power_l(gsm_module* m, const char* event, void* arg);
int gsm_module_disconnect(gsm_module* m, const char* event, void* arg);
int gsm_heart_beat(gsm_module* m, const char* event, void* arg);
int gsm_in_call(gsm_module* m, const char* event, void* arg);
int gsm_dial_out(gsm_module* m, const char* event, void* arg);
int gsm_out_call(gsm_module* m, const char* event, void* arg);
int gsm_answer(gsm_module* m, const char* event, void* arg);
int gsm_reject_call(gsm_module* m, const char* event, void* arg);
int gsm_drop_call(gsm_module* m, const char* event, void* arg);
int gsm_in_calling(gsm_module* m, const char* event, void* arg);
int gsm_ring_in_init(gsm_module* m, const char* event, void* arg);

}  // namespace

// INIT --model reply, or GSMPWL after the 2 s power pulse--> IDLE
// INIT --GSMInCall--> PRE IN CALL (a module that rings is up; a power pulse ends first)
// IDLE --GSMInCall--> PRE IN CALL --GSMAnswer--> IN CALL
// IDLE --GSMDial--> IN CALL
// PRE IN CALL, IN CALL --GSMOutCall, GSMReject--> IDLE
// IDLE after 20 s without a heartbeat, any state on GSMDiscnt --> INIT (power pulse in 1 s)
// (docs/gsm-states.md shows the same, generated from the tables.)
const state_entry gsm_init_state[] = {
    ATA_ROW(gsm_module, gsm_event::MODEL, gsm_get_model),
    ATA_ROW(gsm_module, gsm_event::POWER_HIGH, gsm_power_h),
    ATA_ROW(gsm_module, gsm_event::POWER_LOW, gsm_power_l),
    ATA_ROW(gsm_module, gsm_event::IN_CALL, gsm_ring_in_init),
    ATA_END,
};

const state_entry gsm_idle_state[] = {
    ATA_ROW(gsm_module, gsm_event::TIMED_OUT, gsm_module_disconnect),
    ATA_ROW(gsm_module, gsm_event::DISCONNECT, gsm_module_disconnect),
    ATA_ROW(gsm_module, gsm_event::HEART_BEAT, gsm_heart_beat),
    ATA_ROW(gsm_module, gsm_event::IN_CALL, gsm_in_call),
    ATA_ROW(gsm_module, gsm_event::DIAL, gsm_dial_out),
    ATA_ROW(gsm_module, gsm_event::MODEL, gsm_get_model),
    ATA_END,
};

const state_entry gsm_pre_incall_state[] = {
    ATA_ROW(gsm_module, gsm_event::DISCONNECT, gsm_module_disconnect),
    ATA_ROW(gsm_module, gsm_event::OUT_CALL, gsm_out_call),
    ATA_ROW(gsm_module, gsm_event::ANSWER, gsm_answer),
    ATA_ROW(gsm_module, gsm_event::REJECT, gsm_reject_call),
    ATA_END,
};

const state_entry gsm_incall_state[] = {
    ATA_ROW(gsm_module, gsm_event::DISCONNECT, gsm_module_disconnect),
    ATA_ROW(gsm_module, gsm_event::OUT_CALL, gsm_drop_call),
    ATA_ROW(gsm_module, gsm_event::ANSWER, gsm_answer),
    ATA_ROW(gsm_module, gsm_event::REJECT, gsm_reject_call),
    ATA_ROW(gsm_module, gsm_event::IN_CALLING, gsm_in_calling),
    ATA_END,
};

namespace {

#define STATE(table, name) gsm_state_info{#table, name, table}
const gsm_state_info states[] = {
    STATE(gsm_init_state, GSM_INIT),
    STATE(gsm_idle_state, GSM_IDLE),
    STATE(gsm_pre_incall_state, GSM_PRE_IN_CALL),
    STATE(gsm_incall_state, GSM_IN_CALL),
};
#undef STATE

#define H(fn, targets) gsm_handler_info{&ata_handler_thunk<gsm_module, fn>, #fn, targets}
const gsm_handler_info handlers[] = {
    H(gsm_get_model, "gsm_idle_state"),
    H(gsm_power_h, "gsm_init_state"),
    H(gsm_power_l, "gsm_idle_state"),
    H(gsm_module_disconnect, "gsm_init_state"),
    H(gsm_heart_beat, "gsm_idle_state"),
    H(gsm_in_call, "gsm_pre_incall_state"),
    H(gsm_dial_out, "gsm_incall_state"),
    H(gsm_out_call, "gsm_idle_state"),
    H(gsm_answer, "gsm_incall_state"),
    H(gsm_reject_call, "gsm_idle_state"),
    H(gsm_drop_call, "gsm_idle_state"),
    H(gsm_in_calling, "gsm_incall_state"),
    H(gsm_ring_in_init, "gsm_pre_incall_state"),
};
#undef H

// ---- helpers ----

void emit_to_line(gsm_module* m, const char* event, void* arg = nullptr) {
    if (m->channel != nullptr) ata_emit_event(m->channel, event, arg);
}

// Keeps what may stand in a number handed on to the VoIP side: a leading '+', digits, * and #.
std::string dialable_only(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool keep = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && i == 0);
        if (keep) out.push_back(c);
    }
    return out;
}

// A pin number from the store; fallback when missing or empty.
int pin_setting(const char* key, int fallback) {
    const char* v = getsyscfg(key);
    if (v == nullptr || v[0] == '\0') return fallback;
    return std::atoi(v);
}

bool model_missing() {
    const char* model = getsyscfg("GSM_MODEL");
    return model == nullptr || model[0] == '\0';
}

void load_idle(gsm_module* m) {
    _ata_load_state(m, GSM_IDLE, gsm_idle_state, GSM_IDLE_WATCH_S, 1, gsm_event::TIMED_OUT);
}

void call_waits(gsm_module* m);

// How long a ring waits for its "+CLIP" before the call is announced without a number.
int clip_wait_ms() {
    const char* v = getsyscfg("GSM_CLIP_WAIT");
    if (v == nullptr || v[0] == '\0') return GSM_CALL_IN_MS;
    return std::clamp(std::atoi(v), 0, GSM_CLIP_WAIT_MAX_MS);
}

// While a call is offered or answered, housekeeping waits: nothing may be in flight when the
// call's "ATA" is due. on false lets it go again.
void offer(gsm_module* m, bool on) {
    if (on) {
        m->calls_only = true;
        if (m->ring_watch_timer != nullptr) start_timer(m->ring_watch_timer, 1);
        return;
    }
    if (m->ring_watch_timer != nullptr) stop_timer(m->ring_watch_timer);
    if (!m->calls_only) return;
    m->calls_only = false;
    if (m->cmd_timer != nullptr && m->cmd_queue != nullptr && datalist_size(m->cmd_queue) > 0)
        call_waits(m);
}

// A ring while a call is up (answered, or connected) is a second caller's. One while a dialled
// call is still being set up is a call of its own, as always: the dial has failed unseen.
bool waiting_ring(const gsm_module* m) { return m->call_live && m->call_up; }

// What a registration line means for the gateway: registered while any domain says so.
bool any_domain_registered(const gsm_module* m) {
    for (int32_t v : m->reg)
        if (v == 1 || v == 5) return true;
    return false;
}

void forget_registration(gsm_module* m) {
    for (int32_t& v : m->reg) v = -1;
}

// "GSM_RAT": written when it changes.
void note_rat(const char* rat) {
    if (rat == nullptr || rat[0] == '\0') return;
    const char* now = getsyscfg("GSM_RAT");
    if (now != nullptr && std::strcmp(now, rat) == 0) return;
    setsyscfg("GSM_RAT", rat);
    ATA_LOG(INFO, "access technology %s", rat);
}

// ---- the queue ----

// A line break would reach the module as a second command; only a message body, which the
// module reads up to its Ctrl-Z, may hold one.
bool one_command(const char* text) {
    std::string_view v(text);
    bool body = !v.empty() && v.back() == GSM_CTRL_Z;
    if (!body && v.find_first_of("\r\n") != std::string_view::npos) {
        ATA_LOG(FAILED, "FAILED: command with a line break not queued");
        return false;
    }
    return true;
}

bool have_queue(const gsm_module* m) {
    if (m != nullptr && !m->gone && m->cmd_queue != nullptr) return true;
    ATA_LOG(INFO, "no GSM module: command dropped");
    return false;
}

gsm_cmd* make_cmd(const char* text, int32_t delay_ms, const gsm_reader* reader = nullptr) {
    gsm_cmd* cmd = cmd_create(text, delay_ms);
    if (cmd == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return nullptr;
    }
    cmd->queued_at = ata::now_ms();
    if (reader != nullptr) cmd->reader = *reader;
    return cmd;
}

void arm_pump(gsm_module* m, int64_t due) {
    int64_t now = ata::now_ms();
    if (due < now) due = now;
    m->pump_due = due;
    set_timer_interval(m->cmd_timer, static_cast<int>(due - now));
    start_timer(m->cmd_timer, 1);
}

// Call control goes as soon as nothing holds it: the pump is brought forward.
void call_waits(gsm_module* m) {
    if (m->cmd_timer == nullptr) return;
    int64_t now = ata::now_ms();
    if (now < m->pump_due) arm_pump(m, now);
}

void push_call(gsm_module* m, gsm_cmd* cmd, uint32_t call) {
    if (cmd == nullptr) return;
    cmd->call = call;
    if (gsm_queue_call(*m, cmd)) call_waits(m);
}

// The module's own commands, each on the module it is for.
void push_chore(gsm_module* m, const char* text, int32_t delay_ms,
                const gsm_reader* reader = nullptr) {
    if (m == nullptr || text == nullptr || !one_command(text)) return;
    gsm_queue_chore(*m, make_cmd(text, delay_ms, reader));
}

void push_poll(gsm_module* m, const char* text, int32_t delay_ms,
               const gsm_reader* reader = nullptr) {
    if (m == nullptr || text == nullptr || !one_command(text)) return;
    std::string_view v(text);
    if (gsm_queue_find(m->cmd_queue, [&](const gsm_cmd& c) { return c.poll && c.text == v; }))
        return;
    gsm_cmd* cmd = make_cmd(text, delay_ms, reader);
    if (cmd == nullptr) return;
    cmd->poll = true;
    gsm_queue_chore(*m, cmd);
}

// Call control for the module's call in progress; while its hang-up waits, for none.
void push_call_cmd(gsm_module* m, const char* text, int32_t delay_ms) {
    if (m == nullptr || text == nullptr || !one_command(text)) return;
    uint32_t call = m->call_live && !m->call_releasing ? m->call_id : 0;
    push_call(m, make_cmd(text, delay_ms), call);
}

// ---- the calls ----

// Drops queued call control of a call. keep_hangup keeps its "ATH", which ends the call on the
// module whatever else happened.
void drop_call_cmds(gsm_module* m, uint32_t call, bool keep_hangup) {
    datalist_node* n = datalist_first(m->call_queue);
    while (n != nullptr) {
        auto* cmd = static_cast<gsm_cmd*>(datalist_itdata(n));
        n = datalist_next(n);
        if (cmd->call != call || (keep_hangup && cmd->text == "ATH")) continue;
        ATA_LOG(INFO, "pending %s of an ended call dropped", cmd->text.c_str());
        gsm_queue_drop(m->call_queue, cmd);
    }
}

// Call control of calls that have ended, still queued: it could only act on the next call.
void drop_stale(gsm_module* m) {
    datalist_node* n = datalist_first(m->call_queue);
    while (n != nullptr) {
        auto* cmd = static_cast<gsm_cmd*>(datalist_itdata(n));
        n = datalist_next(n);
        if (cmd->call == 0 || (m->call_live && cmd->call == m->call_id)) continue;
        ATA_LOG(INFO, "pending %s of the previous call dropped", cmd->text.c_str());
        gsm_queue_drop(m->call_queue, cmd);
    }
}

// "GSM_CALL" is "1" while the module holds a call, so that a daemon that ended without releasing
// it (killed, crashed) ends it at its next start.
void mark_call(bool up) { setsyscfg("GSM_CALL", up ? "1" : "0"); }

void start_call(gsm_module* m, bool incoming) {
    m->call_live = false;
    drop_stale(m);
    mark_call(true);
    ++m->call_id;
    if (m->call_id == 0) m->call_id = 1;
    m->call_live = true;
    m->call_incoming = incoming;
    m->call_releasing = false;
    m->hangup_out = false;
    m->ring_crossed = false;
    m->call_caller = incoming && m->caller ? *m->caller : std::string();
    m->call_up = false;
    m->call_listed = false;
    m->waiting_pending = false;
    m->waiting_reported = false;
}

void end_call(gsm_module* m) {
    if (const char* off = gsm_voice_off()) push_call(m, make_cmd(off, -1), 0);
    if (m->call_live) mark_call(false);
    m->call_live = false;
    m->call_releasing = false;
    m->call_up = false;
    m->call_listed = false;
    m->waiting_pending = false;
    if (m->waiting_timer != nullptr) stop_timer(m->waiting_timer);
    offer(m, false);
}

// The module reported the end of the call: its answer, state queries and key tones still
// queued are dropped.
void call_ended(gsm_module* m) {
    if (!m->call_live) return;
    end_call(m);
    drop_call_cmds(m, m->call_id, true);
}

// The module's final result to the hang-up (or its pause over): a ring from now on is a new
// call, whoever calls.
void hangup_done(void* module, ata::gsm::at_final, std::string_view) {
    static_cast<gsm_module*>(module)->hangup_out = false;
}

// The line releases the call: nothing still queued may answer it, and "ATH" ends it.
void hang_up(gsm_module* m) {
    drop_call_cmds(m, m->call_id, false);
    gsm_reader r;
    r.done = hangup_done;
    r.ctx = m;
    push_call(m, make_cmd("ATH", -1, &r), m->call_id);
    if (m->call_live) m->call_releasing = true;
}

bool hangup_pending(const gsm_module* m) {
    return (m->call_live && m->call_releasing) || m->hangup_out;
}

// The module rings: a hang-up still queued for a call that has ended would end this one; a
// ring that crossed the latest hang-up may be that call's.
void ringing(gsm_module* m) {
    drop_stale(m);
    m->ring_crossed = m->call_incoming && hangup_pending(m);
}

bool ring_of_ending_call(const gsm_module* m) {
    if (!m->ring_crossed) return false;
    // Another number is another caller, ringing after the old call ended.
    return m->caller.value_or(std::string()) == m->call_caller;
}

// ---- how calls end and come up, in every family's words ----

// The module ended the call (or it is plainly over): released on both sides. A call that ends
// before its announcement is never announced.
void module_ended_call(gsm_module* m) {
    stop_timer(m->call_in_timer);
    call_ended(m);
    emit_to_line(m, gsm_line_event::DROP_CALL);
    ata_emit_event(m, gsm_event::OUT_CALL, nullptr);
}

// The call is up: the module's voice goes to atamg from now on, and the line hears of it.
void connected(gsm_module* m) {
    if (m->call_live) m->call_up = true;
    if (const char* on = m->call_live ? gsm_voice_on(m->call_id) : nullptr)
        push_call(m, make_cmd(on, -1), m->call_id);
    emit_to_line(m, gsm_line_event::IN_CALLING);
}

// The reader of a call's "ATA" or "ATD": the call it was written for.
struct call_cmd {
    gsm_module* m;
    uint32_t call;
};

gsm_reader call_reader(gsm_module* m,
                       void (*done)(void*, ata::gsm::at_final, std::string_view)) {
    gsm_reader r;
    r.done = done;
    r.ctx = new (std::nothrow) call_cmd{m, m->call_id};
    if (r.ctx == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        r.done = nullptr;
    }
    return r;
}

// "ATA" is done: the call is up once the module said OK; housekeeping may go again.
void answer_done(void* ctx, ata::gsm::at_final result, std::string_view) {
    std::unique_ptr<call_cmd> c(static_cast<call_cmd*>(ctx));
    gsm_module* m = c->m;
    if (m->gone || m->call_id != c->call) return;
    if (result == ata::gsm::at_final::ok && m->call_live) m->call_up = true;
    offer(m, false);
}

// "ATD" refused by the module ("ERROR", "+CME ERROR: N", "NO DIALTONE"): no call will come.
// "NO CARRIER", "BUSY" and "NO ANSWER" are read as lines of their own.
void dial_done(void* ctx, ata::gsm::at_final result, std::string_view line) {
    using ata::gsm::at_final;
    std::unique_ptr<call_cmd> c(static_cast<call_cmd*>(ctx));
    gsm_module* m = c->m;
    if (m->gone || !m->call_live || m->call_id != c->call) return;
    if (result != at_final::error && result != at_final::cme_error &&
        result != at_final::no_dialtone)
        return;
    std::string why(gsm_model_text(line));
    ATA_LOG(TRACE, "dial refused by the module (%s): call released", why.c_str());
    module_ended_call(m);
}

// One "AT+CLCC": the call's entry, if it is listed (a waiting call's is not ours).
struct list_query {
    gsm_module* m = nullptr;
    uint32_t call = 0;
    bool found = false;
    int32_t stat = -1;
};

bool list_line(void* ctx, std::string_view line) {
    ata::gsm::at_reply r = ata::gsm::parse_at_line(line);
    if (r.kind != ata::gsm::at_kind::clcc) return false;
    auto* q = static_cast<list_query*>(ctx);
    constexpr int32_t waiting = 5;
    if (r.has_value && r.value != waiting && !q->found) {
        q->found = true;
        q->stat = r.value;
    }
    return true;
}

void list_done(void* ctx, ata::gsm::at_final result, std::string_view) {
    std::unique_ptr<list_query> q(static_cast<list_query*>(ctx));
    gsm_module* m = q->m;
    if (m->gone || !m->call_live || m->call_id != q->call) return;
    if (result != ata::gsm::at_final::ok) return;
    if (q->found) {
        m->call_listed = true;
        constexpr int32_t active = 0;
        if (q->stat == active && !m->call_up) connected(m);
        return;
    }
    // Not listed once it was (or once it was up): the call is over.
    if (!m->call_listed && !m->call_up) return;
    ATA_LOG(TRACE, "call no longer listed by the module: released");
    module_ended_call(m);
}

void push_list_query(gsm_module* m) {
    auto* q = new (std::nothrow) list_query{};
    if (q == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    q->m = m;
    q->call = m->call_live ? m->call_id : 0;
    gsm_reader r;
    r.line = list_line;
    r.done = list_done;
    r.ctx = q;
    push_call(m, make_cmd("AT+CLCC", -1, &r), m->call_live && !m->call_releasing ? m->call_id : 0);
}

// A second caller while a call is up: logged and told once per caller, never offered on the
// line; "GSM_CALL_WAITING" "reject" refuses it ("AT+CHLD=0": busy for the waiting caller).
void waiting_call(gsm_module* m, const std::string& number) {
    m->waiting_pending = false;
    if (m->waiting_timer != nullptr) stop_timer(m->waiting_timer);
    if (m->waiting_reported && (number.empty() || number == m->waiting_caller)) return;
    m->waiting_reported = true;
    m->waiting_caller = number;
    const char* policy = getsyscfg("GSM_CALL_WAITING");
    const bool reject = policy != nullptr && std::strcmp(policy, "reject") == 0;
    const char* what = reject ? "refused" : "not taken";
    ATA_LOG(TRACE,
        "waiting call from %s: %s", number.empty() ? "an unknown number" : number.c_str(),
            what);
    if (ata::events::enabled()) {
        ata::events::event(ata::events::kind::module_state)
            .add("state", m->state_name != nullptr ? m->state_name : "")
            .add("waiting", number)
            .add("action", what)
            .send();
    }
    if (reject) push_call(m, make_cmd("AT+CHLD=0", -1), m->call_id);
}

int waiting_no_number(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    if (m->waiting_pending) waiting_call(m, std::string());
    return 0;
}

// An offered call whose rings stopped with no word from the module: what it held back goes.
int ring_gap(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    if (!m->call_up) offer(m, false);
    return 0;
}

const char* domain_name(ata::gsm::at_domain d) {
    switch (d) {
        case ata::gsm::at_domain::cs:
            return "cs";
        case ata::gsm::at_domain::ps:
            return "ps";
        case ata::gsm::at_domain::eps:
            return "eps";
        case ata::gsm::at_domain::fiveg:
            return "5gs";
    }
    return "cs";
}

// A registration line of any domain: registered while any domain says 1 or 5.
void registration(gsm_module* m, const ata::gsm::at_reply& r) {
    using ata::gsm::at_domain;
    if (!r.has_value) return;
    m->reg[static_cast<int>(r.domain)] = r.value;
    m->gsm_login = any_domain_registered(m) ? 1 : 0;
    setsyscfg("GSM_STATUS", m->gsm_login == 1 ? "LOGIN" : "LOGOUT");
    if (r.value == 1 || r.value == 5) {
        const char* rat = r.act >= 0                     ? ata::gsm::at_rat_name(r.act)
                          : r.domain == at_domain::eps   ? "4G"
                          : r.domain == at_domain::fiveg ? "5G"
                                                         : gsm_family_now().rat;
        note_rat(rat);
    }
    if (!ata::events::enabled()) return;
    ata::events::event e(ata::events::kind::registration);
    e.add("stat", r.value).add("registered", m->gsm_login == 1 ? 1 : 0);
    e.add("domain", domain_name(r.domain));
    const char* rat = getsyscfg("GSM_RAT");
    if (rat != nullptr && rat[0] != '\0') e.add("rat", rat);
    e.send();
}

// ---- the model ----

// Lines a module prints by itself at start-up, which are no model.
bool boot_line(std::string_view t) {
    for (std::string_view b : {"RDY", "SMS DONE", "PB DONE", "SMS READY", "CALL READY",
                               "START", "READY", "*ATREADY"})
        if (ata::equal_nocase(t, b)) return true;
    return false;
}

struct model_query {
    gsm_module* m = nullptr;
    bool named = false;
};

// The answer to "AT+CGMM": its first line that is no echo, result or notice is the model.
bool model_line(void* ctx, std::string_view line) {
    using ata::gsm::at_kind;
    std::string_view t = gsm_model_text(line);
    if (t.empty() || ata::gsm::at_final_result(line) != ata::gsm::at_final::none) return false;
    const at_kind kind = ata::gsm::parse_at_line(line).kind;
    if (kind != at_kind::none && kind != at_kind::model) return false;
    if (ata::starts_nocase(t, "AT") || t.front() == '+' || t.front() == '^' ||
        boot_line(t))
        return false;
    auto* q = static_cast<model_query*>(ctx);
    if (q->named) return false;
    q->named = true;
    if (!q->m->gone) {
        std::string model(t);
        ata_emit_event(q->m, gsm_event::MODEL, model.data());
    }
    return true;
}

// A module that answers names no model: it is alive all the same, and asked again later.
void model_done(void* ctx, ata::gsm::at_final result, std::string_view) {
    std::unique_ptr<model_query> q(static_cast<model_query*>(ctx));
    if (q->named || result == ata::gsm::at_final::none || q->m->gone) return;
    ATA_LOG(TRACE, "the module answers \"AT+CGMM\" without a model");
    char none[] = "";
    ata_emit_event(q->m, gsm_event::MODEL, none);
}

// "AT+CGMM" with its reader; as a poll while the model is asked again and again.
void ask_model(gsm_module* m, bool poll) {
    auto* q = new (std::nothrow) model_query{m};
    if (q == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    gsm_reader r;
    r.line = model_line;
    r.done = model_done;
    r.ctx = q;
    if (poll) {
        std::string_view v("AT+CGMM");
        if (gsm_queue_find(m->cmd_queue, [&](const gsm_cmd& c) { return c.poll && c.text == v; })) {
            delete q;
            return;
        }
        push_poll(m, "AT+CGMM", -1, &r);
    } else {
        push_chore(m, "AT+CGMM", -1, &r);
    }
}

// The family's own bring-up, once the model is known (once per power-up): the board's module
// has none beyond today's.
void bring_up(gsm_module* m) {
    if (m->brought_up) return;
    m->brought_up = true;
    const gsm_family& f = gsm_family_now();
    ATA_LOG(INFO, "module family %s", f.name);
    for (const char* cmd : f.bring_up)
        if (cmd != nullptr) push_chore(m, cmd, -1);
}

// "SMS_STORE": "1" stores, any other value set does not; unset, the family decides.
bool sms_store(const gsm_family& f) {
    const char* v = getsyscfg("SMS_STORE");
    if (v == nullptr || v[0] == '\0') return f.sms_store;
    return std::strcmp(v, "1") == 0;
}

// ---- the pump: one command per expiry ----

int gsm_send_cmd(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    stop_timer(m->cmd_timer);
    int64_t now = ata::now_ms();
    bool call = false;
    int64_t due = now + GSM_PUMP_MS;
    // While a port that hung up is reopened, commands wait rather than go nowhere.
    gsm_cmd* cmd = tty_down(m->port) ? nullptr : gsm_queue_next(*m, now, &call, &due);
    if (cmd == nullptr) {
        arm_pump(m, due);
        return 0;
    }
    gsm_write(m->port, cmd->text.c_str());
    if (call && cmd->text == "ATH" && cmd->call == m->call_id) {
        // A ring already on its way when the hang-up went out is still that call's, until the
        // module's final result to it.
        if (m->call_live) m->hangup_out = true;
        end_call(m);
    }
    gsm_queue_written(*m, cmd, call, now);
    // The next look: when something may go (at once, for a command out with no pause).
    if (gsm_queue_next(*m, now, &call, &due) != nullptr) due = now;
    arm_pump(m, due);
    return 0;
}

// ---- timers ----

// Tells the line that a call it asked for was refused, the way a failed call is told: the line
// emits "GSMDial" from inside its own handler and loads its calling state after, so the news
// must come once that handler has returned.
int dial_refused(void* module) {
    emit_to_line(static_cast<gsm_module*>(module), gsm_line_event::DROP_CALL);
    return 0;
}

int get_gsm_info(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    m->info_toggle = (m->info_toggle + 1) % 2;
    gsm_set_sms_mode(m);
    if (m->info_toggle == 1) {
        // Every domain the family registers in is asked.
        const uint8_t domains = gsm_family_now().domains;
        for (int d = 0; d < ata::gsm::AT_DOMAINS; ++d) {
            const auto domain = static_cast<ata::gsm::at_domain>(d);
            if ((domains & gsm_domain_bit(domain)) != 0) push_poll(m, gsm_domain_query(domain), -1);
        }
    } else {
        push_poll(m, "AT+CSQ", -1);
    }
    start_timer(m->info_timer, 1);
    return 0;
}

int heart_beating(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    ata_emit_event(m, gsm_event::HEART_BEAT, nullptr);
    start_timer(m->heart_b_timer, 1);
    return 0;
}

void gpio_callback(void* module, int events, int fd) {
    uint32_t word = 0;
    ssize_t n = ata::dev_read(fd, &word, sizeof word);
    if (n == 0) {
        // The device went away: it would report readable for ever.
        ATA_LOG(SYS_ERROR, "FAILED: status pin device closed, heartbeat from replies only");
        gpio_close_gone(fd);
        return;
    }
    if (n < 0) {  // nothing read is no sign of life
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    if ((events & ATA_EV_READ) != 0)
        ata_emit_event(static_cast<gsm_module*>(module), gsm_event::HEART_BEAT, nullptr);
}

int gsm_state_checking(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    stop_timer(m->gsm_state_timer);
    // The call's own state query: call control, and never twice in the queue. Families that
    // list their calls are asked for the list, all the call long.
    const bool list = gsm_family_now().watch == gsm_call_watch::clcc;
    const char* query = list ? "AT+CLCC" : "AT+CPAS";
    if (gsm_queue_find(m->call_queue, [&](const gsm_cmd& c) { return c.text == query; }) ==
        nullptr) {
        if (list) {
            push_list_query(m);
        } else {
            push_call_cmd(m, query, -1);
        }
    }
    start_timer(m->gsm_state_timer, -1);
    return 0;
}

int bps_setting(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    stop_timer(m->bps_timer);
    push_poll(m, "AT+IPR=9600", 1500);
    start_timer(m->bps_timer, -1);
    return 0;
}

int gsm_band_setting(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    stop_timer(m->band_timer);
    const char* model = getsyscfg("GSM_MODEL");
    if (model == nullptr || ::strncasecmp(model, "SIMCOM", 6) != 0) return 0;
    // The band names are the board's 2G module's; an LTE module of the same maker has none.
    if (!gsm_family_now().board) return 0;
    const char* band = getsyscfg("GSM_BAND");
    ata::text<64> cmd;
    cmd.format("AT+CBAND=\"%s\"", band != nullptr && band[0] != '\0' ? band : GSM_BAND_DEFAULT);
    push_poll(m, cmd.c_str(), 1000);
    start_timer(m->band_timer, -1);
    return 0;
}

// The ring announcement: at the ring's "+CLIP", or once the wait for it is over.
int emit_gsm_call_in_event(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    if (ring_of_ending_call(m)) {
        ATA_LOG(INFO, "ring of the call being released: not announced");
        if (!m->call_live) offer(m, false);
        return 0;
    }
    ata_emit_event(m, gsm_event::IN_CALL, nullptr);
    emit_to_line(m, gsm_line_event::INCOMING, m->caller ? m->caller->data() : nullptr);
    return 0;
}

// The silence watch: 15 s without a line from the module.
int gsm_no_response(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    stop_timer(m->tty_timer);
    ata_emit_event(m, gsm_event::DISCONNECT, nullptr);
    return 0;
}

// ---- the module's lines ----

void heartbeat(gsm_module* m) { ata_emit_event(m, gsm_event::HEART_BEAT, nullptr); }

// Unsolicited results, and the replies to the module's own queries that act whenever they
// come (the registration, signal and state polls, the model, the speed and band echoes).
// Commands that wait for an answer of their own carry a reader instead (gsm/queue).
void read_line(gsm_module* m, std::string_view line, const ata::gsm::at_reply& r) {
    using ata::gsm::at_kind;
    switch (r.kind) {
        case at_kind::ring:
            if (disable_in() != 0) return;
            if (waiting_ring(m)) {
                // Never offered on the line; the call in progress goes on.
                if (!m->waiting_pending) {
                    m->waiting_pending = true;
                    set_timer_interval(m->waiting_timer, clip_wait_ms());
                    start_timer(m->waiting_timer, 1);
                }
                return;
            }
            ringing(m);
            m->caller.reset();
            // Housekeeping waits for the answer only where the call can be answered: during
            // the bring-up it goes on.
            if (m->state_name != nullptr && std::strcmp(m->state_name, GSM_INIT) != 0)
                offer(m, true);
            set_timer_interval(m->call_in_timer, clip_wait_ms());
            start_timer(m->call_in_timer, 1);
            if (forwarding_reset != nullptr) forwarding_reset();
            m->gsm_login = 1;
            return;
        case at_kind::model: {
            std::string model(gsm_model_text(line));
            ata_emit_event(m, gsm_event::MODEL, model.data());
            return;
        }
        case at_kind::call_end:
            module_ended_call(m);
            m->gsm_login = 1;
            return;
        case at_kind::creg:
            registration(m, r);
            return;
        case at_kind::cops:
            if (r.has_value && m->gsm_login == 1) note_rat(ata::gsm::at_rat_name(r.act));
            return;
        case at_kind::ccwa:
            waiting_call(m, r.has_field ? dialable_only(r.field) : std::string());
            return;
        case at_kind::clcc:  // read by the list query's reader
            return;
        case at_kind::csq:
            heartbeat(m);
            if (r.has_field) setsyscfg("GSM_SIGNAL", std::string(r.field).c_str());
            if (r.has_field) ata::events::signal(r.field);
            return;
        case at_kind::cpas:
            heartbeat(m);
            if (!r.has_value) return;
            if (r.value == 0 && m->call_live && m->call_up) {
                // The module is free while a call is up: that call has ended.
                ATA_LOG(TRACE, "module idle during the call: released");
                module_ended_call(m);
            } else if (r.value == 0) {
                emit_to_line(m, gsm_line_event::IDLE);
            } else if (r.value == 4) {
                stop_timer(m->gsm_state_timer);
                connected(m);
            } else {
                emit_to_line(m, gsm_line_event::IN_USED);
            }
            return;
        case at_kind::clip: {
            if (!r.has_field) return;
            // The number goes on to the VoIP side; nothing but a number may travel with it.
            std::string number = dialable_only(r.field);
            if (number.size() != r.field.size())
                ATA_LOG(INFO, "caller number: %zu characters that are not dialable dropped",
                        r.field.size() - number.size());
            if (m->waiting_pending) {
                waiting_call(m, number);
                return;
            }
            // During a call a caller's number is never that call's.
            if (waiting_ring(m)) return;
            m->caller = number;
            ATA_LOG(INFO, "CID=%s", number.c_str());
            // The ringing call is announced with its number now; one announced before the
            // number came hears it too.
            const bool ringing_now = timer_is_running(m->call_in_timer);
            const bool late = m->call_live && m->call_incoming && !m->call_up;
            if (!ringing_now && !late) return;
            stop_timer(m->call_in_timer);
            if (late && m->call_caller.empty()) m->call_caller = number;
            emit_gsm_call_in_event(m);
            return;
        }
        case at_kind::ipr_echo:
            stop_timer(m->bps_timer);
            return;
        case at_kind::cband_echo: {
            const char* band = getsyscfg("GSM_BAND");
            std::string name = band != nullptr && band[0] != '\0' ? band : GSM_BAND_DEFAULT;
            if (r.field.substr(0, name.size()) == name) stop_timer(m->band_timer);
            return;
        }
        case at_kind::cmt:
        case at_kind::cmti:
        case at_kind::cds:  // the message service's
        case at_kind::none:
            return;
    }
}

// The services' reply is offered the lines of its prefixes, and any while it holds or claims.
bool offered(const gsm_service& s, std::string_view line) {
    if (s.reply == nullptr) return false;
    if (s.prefixes.empty() || (s.holds_next != nullptr && s.holds_next()) ||
        (s.claims != nullptr && s.claims()))
        return true;
    const std::string_view text = ata::trim_start(line, " \t");
    for (std::string_view p : s.prefixes)
        if (ata::starts_nocase(text, p)) return true;
    return false;
}

// Every line of the module, as the port hands it over.
void module_line(void* owner, std::string_view line, const ata::gsm::at_reply& r) {
    auto* m = static_cast<gsm_module*>(owner);
    if (m->tty_timer == nullptr)
        m->tty_timer = create_timer(GSM_NO_RESPONSE_MS, m, gsm_no_response);
    start_timer(m->tty_timer, -1);
    // The module's echo of a message body is our own text, whatever it says.
    if (gsm_queue_echo(*m, line)) return;
    // A message's text after its header is the message's, whatever command is out.
    for (const gsm_service& s : m->services)
        if (s.holds_next != nullptr && s.holds_next() && s.reply != nullptr && s.reply(*m, line))
            return;
    // The command out at the module reads its own answer.
    if (gsm_queue_line(*m, line)) return;
    // The services (messages, the SIM, USSD) take the unsolicited lines that are theirs, the
    // line after a message header first of all.
    for (const gsm_service& s : m->services)
        if (offered(s, line) && s.reply(*m, line)) return;
    const ata::gsm::at_final fin = ata::gsm::at_final_result(line);
    read_line(m, line, r);
    // The command out is done; call control waiting for it goes now.
    if (fin != ata::gsm::at_final::none && gsm_queue_final(*m, fin, line, ata::now_ms()))
        call_waits(m);
}

// The port went away: a call on it is over. It is back: whatever the module did meanwhile, it
// is brought up again as after a power pulse.
void module_port(void* owner, bool up) {
    auto* m = static_cast<gsm_module*>(owner);
    if (up) {
        ata_emit_event(m, gsm_event::DISCONNECT, nullptr);
        return;
    }
    stop_timer(m->tty_timer);
    stop_timer(m->call_in_timer);
    // A message header whose line never came is forgotten, as at a power pulse.
    for (const gsm_service& s : m->services)
        if (s.power_pulse != nullptr) s.power_pulse(*m);
    if (!m->call_live) return;
    call_ended(m);
    emit_to_line(m, gsm_line_event::DROP_CALL);
    ata_emit_event(m, gsm_event::OUT_CALL, nullptr);
}

// ---- state handlers ----

int gsm_get_model(gsm_module* m, const char*, void* arg) {
    const char* line = static_cast<const char*>(arg);
    if (line == nullptr) return 0;
    // Any answer is a module that works: it is never powered up again for its model.
    load_idle(m);
    const std::string model(gsm_model_text(line));
    if (model.empty()) return 0;
    setsyscfg("GSM_MODEL", model.c_str());
    for (const gsm_service& s : m->services)
        if (s.model_known != nullptr) s.model_known(*m);
    bring_up(m);
    return 0;
}

int gsm_power_h(gsm_module* m, const char*, void*) {
    int pin = pin_setting("GSM_PW", GSM_PW_DEFAULT);
    ATA_LOG(INFO, "power h");
    ATA_LOG(INFO, "GSM_PW=%d", pin);
    write_gpio(pin, 1);
    m->pulse_on = true;
    m->sms_mode_set = 0;
    m->gsm_login = 0;
    m->brought_up = false;
    forget_registration(m);
    for (const gsm_service& s : m->services)
        if (s.power_pulse != nullptr) s.power_pulse(*m);
    _ata_load_state(m, GSM_INIT, gsm_init_state, 2, 1, gsm_event::POWER_LOW);
    return 0;
}

// The end of the power pulse, without the state it leads to.
void end_pulse(gsm_module* m) {
    write_gpio(pin_setting("GSM_PW", GSM_PW_DEFAULT), 0);
    m->pulse_on = false;
    push_poll(m, "AT+IPR=9600", 1500);
    start_timer(m->bps_timer, -1);
    start_timer(m->band_timer, -1);
}

int gsm_power_l(gsm_module* m, const char*, void*) {
    end_pulse(m);
    load_idle(m);
    return 0;
}

// The line was told of this ring already and answers or refuses it: left in INIT, its
// "GSMAnswer" would find no row and the caller ring on beside a VoIP call that was answered.
// The model, not asked yet, is asked again by the heartbeat once the module is idle.
int gsm_ring_in_init(gsm_module* m, const char* event, void* arg) {
    ATA_LOG(INFO, "ring during the module's bring-up: taken as a call");
    if (m->pulse_on) end_pulse(m);
    return gsm_in_call(m, event, arg);
}

int gsm_module_disconnect(gsm_module* m, const char*, void*) {
    // The power pulse ends whatever call the module held.
    if (m->call_live) drop_call_cmds(m, m->call_id, false);
    end_call(m);
    setsyscfg("GSM_STATUS", "LOGOUT");
    m->gsm_login = 0;
    m->sms_mode_set = 0;
    m->brought_up = false;
    forget_registration(m);
    _ata_load_state(m, GSM_INIT, gsm_init_state, 1, 1, gsm_event::POWER_HIGH);
    return 0;
}

int gsm_heart_beat(gsm_module* m, const char*, void*) {
    if (model_missing()) ask_model(m, true);
    load_idle(m);
    return 0;
}

int gsm_in_call(gsm_module* m, const char*, void*) {
    start_call(m, true);
    _ata_load_state(m, GSM_PRE_IN_CALL, gsm_pre_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

int gsm_dial_out(gsm_module* m, const char*, void* arg) {
    const char* number = static_cast<const char*>(arg);
    // The number comes from the VoIP side: it must not end the dial command and start another,
    // and it must fit whole, so that the ';' of a voice call is never cut off.
    constexpr std::size_t max_number = GSM_CMD_MAX - 4;  // "ATD" + ';'
    if (number == nullptr || !ata::gsm::at_dialable(number) ||
        std::strlen(number) > max_number) {
        ATA_LOG(FAILED, "FAILED: number to dial is not dialable, call refused");
        start_timer(m->dial_refused_timer, 1);
        return 0;
    }
    start_call(m, false);
    start_timer(m->gsm_state_timer, -1);
    ata::text<128> cmd;
    cmd.format("ATD%s;", number);
    gsm_reader r = call_reader(m, dial_done);
    push_call(m, make_cmd(cmd.c_str(), -1, &r), m->call_id);
    _ata_load_state(m, GSM_IN_CALL, gsm_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

// The line let the ringing call go without a command: it has stopped ringing.
int gsm_out_call(gsm_module* m, const char*, void*) {
    stop_timer(m->gsm_state_timer);
    drop_call_cmds(m, m->call_id, false);
    end_call(m);
    load_idle(m);
    return 0;
}

int gsm_answer(gsm_module* m, const char*, void*) {
    // An incoming call answered already (for dialling, or its VoIP side connected twice) is
    // not answered again: the module ends a call on a second "ATA" with "NO CARRIER".
    if (m->call_live && m->call_incoming && m->answered_call == m->call_id) return 0;
    m->answered_call = m->call_id;
    start_timer(m->gsm_state_timer, -1);
    gsm_reader r = call_reader(m, answer_done);
    push_call(m, make_cmd("ATA", -1, &r), m->call_id);
    if (const char* on = gsm_voice_on(m->call_id)) push_call(m, make_cmd(on, -1), m->call_id);
    _ata_load_state(m, GSM_IN_CALL, gsm_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

int gsm_reject_call(gsm_module* m, const char*, void*) {
    stop_timer(m->gsm_state_timer);
    hang_up(m);
    load_idle(m);
    return 0;
}

// Ringing or up, the module ends a call the same way.
int gsm_drop_call(gsm_module* m, const char* event, void* arg) {
    return gsm_reject_call(m, event, arg);
}

int gsm_in_calling(gsm_module* m, const char*, void*) {
    _ata_load_state(m, GSM_IN_CALL, gsm_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

}  // namespace

// ---- the contract ----

bool gsm_registered(const gsm_module* m) { return m != nullptr && m->gsm_login != 0; }

void gsm_debug_on(gsm_module* m) {
    if (m != nullptr) m->port.gsm_debug = 1;
}

gsm_module* gsm_init(ata_state_machine* channel, int32_t mic_fd,
                     std::span<const gsm_service> services) {
    auto* m = new (std::nothrow) gsm_module{};
    if (m == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return nullptr;
    }
    // The queue comes first: once timers and the status pin carry the module as their context,
    // a failed creation could no longer free it.
    if (!gsm_queue_init(*m)) {
        delete m;
        return nullptr;
    }
    m->services.assign(services.begin(), services.end());
    m->channel = channel;
    m->mic_fd = mic_fd;
    m->port.owner = m;
    m->port.on_line = module_line;
    m->port.on_state = module_port;
    tty_init(m->port);
    ata_state_machine_init(m);

    write_gpio(pin_setting("GSM_RESET", GSM_RESET_DEFAULT), 1);

    const char* st = getsyscfg("GSM_ST");
    if (st != nullptr && st[0] != '\0') {
        int pin = std::atoi(st);
        read_gpio(pin);
        if (pin >= 0 && pin < 32) {
            int fd = gpio_irq(static_cast<int32_t>(1u << pin), 1, 1, 10);
            if (fd >= 0) register_sock(fd, 1, m, gpio_callback);
        } else {
            ATA_LOG(FAILED, "FAILED: GSM_ST=%d is no pin", pin);
        }
    } else {
        m->heart_b_timer = create_timer(GSM_HEARTBEAT_MS, m, heart_beating);
        start_timer(m->heart_b_timer, 1);
    }

    write_gpio(pin_setting("GSM_PW", GSM_PW_DEFAULT), 0);

    m->info_timer = create_timer(GSM_INFO_MS, m, get_gsm_info);
    start_timer(m->info_timer, 1);

    m->cmd_timer = create_timer(GSM_PUMP_MS, m, gsm_send_cmd);
    start_timer(m->cmd_timer, -1);
    m->pump_due = ata::now_ms() + GSM_PUMP_MS;

    push_chore(m, "AT+IPR=9600", 1500);
    ask_model(m, false);
    const char* left = getsyscfg("GSM_CALL");
    if (left != nullptr && std::strcmp(left, "1") == 0) {
        ATA_LOG(FAILED, "a call left by the previous run is ended");
        push_call_cmd(m, "ATH", -1);
        setsyscfg("GSM_CALL", "0");
    }

    m->gsm_state_timer = create_timer(GSM_STATE_POLL_MS, m, gsm_state_checking);
    m->bps_timer = create_timer(GSM_RETRY_MS, m, bps_setting);
    m->band_timer = create_timer(GSM_RETRY_MS, m, gsm_band_setting);
    m->dial_refused_timer = create_timer(1, m, dial_refused);
    m->call_in_timer = create_timer(GSM_CALL_IN_MS, m, emit_gsm_call_in_event);
    m->waiting_timer = create_timer(GSM_CALL_IN_MS, m, waiting_no_number);
    m->ring_watch_timer = create_timer(GSM_RING_GAP_MS, m, ring_gap);
    start_timer(m->bps_timer, -1);
    start_timer(m->band_timer, -1);
    return m;
}

void ata::gsm::start(gsm_module& m) {
    _ata_load_state(&m, GSM_INIT, gsm_init_state, 3, 1, gsm_event::POWER_HIGH);
}

int emit_event_to_gsm(gsm_module* m, const char* event, void* arg) {
    if (m == nullptr) return -1;
    return ata_emit_event(m, event, arg);
}

void gsm_set_hooks(void (*on_forwarding_reset)()) { forwarding_reset = on_forwarding_reset; }

void gsm_push_cmd(gsm_module* m, const char* text, int32_t delay_ms, const gsm_reader* reader) {
    if (have_queue(m)) push_chore(m, text, delay_ms, reader);
}

void gsm_push_input(gsm_module* m, const char* text, int32_t delay_ms) {
    if (text == nullptr || !one_command(text) || !have_queue(m)) return;
    gsm_cmd* cmd = make_cmd(text, delay_ms);
    if (cmd == nullptr) return;
    cmd->outside = true;
    gsm_queue_chore(*m, cmd);
}

void gsm_push_poll(gsm_module* m, const char* text, int32_t delay_ms) {
    if (have_queue(m)) push_poll(m, text, delay_ms);
}

void gsm_push_latest(gsm_module* m, const char* tag, const char* text, int32_t delay_ms) {
    if (text == nullptr || !one_command(text) || !have_queue(m)) return;
    gsm_cmd* cmd = make_cmd(text, delay_ms);
    if (cmd == nullptr) return;
    cmd->tag = tag;
    gsm_queue_latest(*m, cmd);
}

void gsm_push_sms(gsm_module* m, const char* command, int32_t command_delay_ms,
                  const char* body, int32_t body_delay_ms) {
    if (command == nullptr || body == nullptr || !one_command(command) || !one_command(body) ||
        !have_queue(m))
        return;
    gsm_queue_pair(*m, make_cmd(command, command_delay_ms), make_cmd(body, body_delay_ms));
}

void gsm_push_call_cmd(gsm_module* m, const char* text, int32_t delay_ms) {
    // While the call's hang-up waits, what the line asks for is no longer that call's (the state
    // query of a VoIP call about to be placed): it must not go with it.
    if (have_queue(m)) push_call_cmd(m, text, delay_ms);
}

bool gsm_sms_pdu(const gsm_module* m) { return m != nullptr && m->sms_pdu; }

void gsm_set_sms_mode(gsm_module* m) {
    if (m == nullptr || m->sms_mode_set != 0 || m->gsm_login == 0) return;
    m->sms_mode_set = 1;
    m->sms_pdu = syscfg_number("SMS_UNICODE") == 1;
    tty_set_pdu_lines(m->port, m->sms_pdu);
    push_chore(m, "AT+CSQ", 10000);
    push_chore(m, m->sms_pdu ? "AT+CMGF=0" : "AT+CMGF=1", 3000);
    const gsm_family& family = gsm_family_now();
    if (sms_store(family)) {
        // New messages wait in the SIM's store and are announced with "+CMTI": one that comes
        // while the daemon is down is read at the next start.
        push_chore(m, "AT+CPMS=\"SM\",\"SM\",\"SM\"", 1000);
        push_chore(m, "AT+CNMI=2,1,,1", 2000);
    } else {
        push_chore(m, "AT+CNMI=2,2,,1", 2000);
    }
    push_chore(m, "AT+CSQ", 1000);
    if (family.board) push_chore(m, "AT%NFI=0,-12,1", 1000);
    push_chore(m, "AT+CLIP=1", 1000);
    push_chore(m, "AT+CCFC=0,4", 5000);
    push_chore(m, "AT+CSQ", 1000);
    for (const gsm_service& s : m->services)
        if (s.sms_setup != nullptr) s.sms_setup(*m);
    if (forwarding_reset != nullptr) forwarding_reset();
    set_mic_vol(m->mic_fd);
}

void set_mic_vol(int fd) {
    const char* model = getsyscfg("GSM_MODEL");
    if (model == nullptr || std::strncmp(model, "SIMCOM", 6) != 0) return;
    int32_t gain = GSM_MIC_VOL;
    if (ata::dev_ioctl(fd, ata::board::DSP_REQ_MIC_GAIN, &gain, sizeof gain) < 0)
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
}

bool gsm_ring_of_ending_call(const gsm_module* m) {
    return m != nullptr && ring_of_ending_call(m);
}

bool gsm_incoming_call_live(const gsm_module* m) {
    return m != nullptr && m->call_live && m->call_incoming;
}

bool gsm_call_live(const gsm_module* m) { return m != nullptr && m->call_live; }

uint32_t gsm_call_id(const gsm_module* m) { return m != nullptr ? m->call_id : 0; }

void gsm_shutdown(gsm_module* m) {
    if (m == nullptr) return;
    bool hang_up_queued =
        m->call_queue != nullptr &&
        gsm_queue_find(m->call_queue, [](const gsm_cmd& c) { return c.text == "ATH"; }) !=
            nullptr;
    if (!m->call_live && !hang_up_queued) return;
    ATA_LOG(TRACE, "call released before the daemon ends");
    gsm_write(m->port, "ATH");
    end_call(m);
}

std::span<const gsm_state_info> gsm_state_catalogue() { return states; }
std::span<const gsm_handler_info> gsm_handler_catalogue() { return handlers; }

void gsm_reset_for_tests(gsm_module* m) {
    if (m == nullptr) return;
    // The module is gone for the readers of the commands the queue drops: they only let go.
    m->gone = true;
    gsm_queue_free(*m);
    for (timer_handle t : {m->gsm_state_timer, m->bps_timer, m->band_timer, m->heart_b_timer,
                           m->dial_refused_timer, m->call_in_timer, m->tty_timer, m->info_timer,
                           m->cmd_timer, m->timer, m->waiting_timer, m->ring_watch_timer})
        destroy_timer(t);
    tty_close(m->port);
    delete m;
}
