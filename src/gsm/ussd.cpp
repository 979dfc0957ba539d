#include "gsm/ussd.hpp"

#include <cstring>
#include <string>

#include "gsm/at_reply.hpp"
#include "gsm/gsm.hpp"
#include "events/events.hpp"
#include "gsm/sms_parse.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace {

struct ussd_run {
    gsm_module* module = nullptr;  // the module the request went to
    bool running = false;
    std::string reply_to;
    ussd_reply_fn reply = nullptr;
    // The network ended the session ("+CUSD: 2"): what it said, held in case the answer
    // follows that notice.
    bool released = false;
    std::string held;
};
ussd_run run;
timer_handle answer_timer = nullptr;
ata::gsm::cusd_joiner joiner;

// "USSD_FORM": how the module shows answers.
ata::gsm::ussd_form form() {
    const char* v = getsyscfg("USSD_FORM");
    if (v != nullptr && std::strcmp(v, "packed") == 0) return ata::gsm::ussd_form::packed_hex;
    if (v != nullptr && std::strcmp(v, "ucs2") == 0) return ata::gsm::ussd_form::ucs2_hex;
    return ata::gsm::ussd_form::text;
}

void finish(const char* text) {
    if (answer_timer != nullptr) stop_timer(answer_timer);
    ata::events::ussd_result(text);
    ussd_run done = run;
    run = ussd_run{};
    joiner.reset();
    if (done.reply != nullptr && !done.reply_to.empty())
        done.reply(done.module, done.reply_to.c_str(), text);
}

int no_answer(void*) {
    if (!run.running) return 0;
    if (run.released) {
        // Nothing followed the network's end of the session: that was its answer.
        std::string held = run.held;
        finish(held.empty() ? USSD_NO_ANSWER : held.c_str());
        return 0;
    }
    ATA_LOG(FAILED, "FAILED: USSD: no answer within %d s", USSD_ANSWER_MS / 1000);
    finish(USSD_NO_ANSWER);
    return 0;
}

// The module's final result to the request: an error means no answer will come.
void request_done(void*, ata::gsm::at_final result, std::string_view line) {
    if (!run.running || !ata::gsm::at_failed(result)) return;
    ATA_LOG(FAILED,
        "FAILED: USSD: the module refused the request (%s)", sms_log_form(line).c_str());
    finish(USSD_FAILED);
}

// A whole answer line, joined or alone; false when it is none.
bool take_answer(std::string_view reply) {
    ata::gsm::cusd_reply r = ata::gsm::parse_cusd(reply, form());
    if (!r.matched) return false;
    const char* answer = nullptr;
    if (r.has_text) {
        setsyscfg("GSM_USSD_LAST", r.text.c_str());
        ATA_LOG(INFO, "USSD answer: %s", sms_log_form(r.text.view()).c_str());
        answer = r.text.c_str();
    }
    // An answer the network sends unasked is kept but goes to nobody.
    if (!run.running) return true;
    switch (r.status) {
        case 0:
            break;
        case 1:
            // The network wants more: the requester gets what it said, and the session ends.
            gsm_push_cmd(run.module, "AT+CUSD=2", -1);
            if (answer == nullptr) answer = USSD_NO_ANSWER;
            break;
        case 2:
            // Some networks say the session ends before the answer comes: wait a moment for it.
            run.released = true;
            run.held = answer != nullptr ? answer : "";
            set_timer_interval(answer_timer, USSD_RELEASE_WAIT_MS);
            start_timer(answer_timer, 1);
            return true;
        case 4:
            ATA_LOG(FAILED, "FAILED: USSD: not supported by the network");
            answer = USSD_NOT_SUPPORTED;
            break;
        default:
            if (answer == nullptr) {
                ATA_LOG(FAILED, "FAILED: USSD: ended without an answer (status %d)", r.status);
                answer = USSD_NO_ANSWER;
            }
            break;
    }
    // Status 0 without a text: the answer is yet to come.
    if (answer != nullptr) finish(answer);
    return true;
}

}  // namespace

ussd_result ussd_request(gsm_module* module, std::string_view code, std::string_view reply_to,
                         ussd_reply_fn reply) {
    ata::text<96> cmd;
    bool packed = form() == ata::gsm::ussd_form::packed_hex;
    if (!ata::gsm::ussd_command(code, packed, cmd)) {
        ATA_LOG(FAILED, "FAILED: USSD code is not 1 to 32 of 0-9, * and #");
        return ussd_result::invalid;
    }
    if (run.running) {
        ATA_LOG(FAILED, "FAILED: USSD: a request is running, %.*s refused", static_cast<int>(code.size()),
                code.data());
        return ussd_result::busy;
    }
    if (answer_timer == nullptr) answer_timer = create_timer(USSD_ANSWER_MS, nullptr, no_answer);
    run = ussd_run{};
    run.module = module;
    run.running = true;
    run.reply_to = std::string(reply_to);
    run.reply = reply;
    joiner.reset();
    ATA_LOG(INFO, "USSD %.*s requested", static_cast<int>(code.size()), code.data());
    gsm_reader reader;
    reader.done = request_done;
    gsm_push_cmd(module, cmd.c_str(), -1, &reader);
    set_timer_interval(answer_timer, USSD_ANSWER_MS);
    start_timer(answer_timer, 1);
    return ussd_result::queued;
}

bool ussd_reply(gsm_module& module, std::string_view line) {
    using step = ata::gsm::cusd_joiner::step;
    // An answer is joined over several lines only while a request waits for it.
    if (!run.running) return take_answer(line);
    step s = joiner.feed(line);
    switch (s) {
        case step::none:
            return false;
        case step::more:
            return true;
        case step::done:
            take_answer(joiner.reply());
            joiner.reset();
            return true;
        case step::cut: {
            // The line ended the answer and is someone else's; a new answer starts a new join.
            std::string so_far(joiner.reply());
            joiner.reset();
            take_answer(so_far);
            return ata::gsm::parse_cusd(line, form()).matched && ussd_reply(module, line);
        }
    }
    return false;
}

bool ussd_running() { return run.running; }

bool ata::gsm::ussd_joining() { return run.running && joiner.open(); }

void ussd_reset_for_tests() {
    destroy_timer(answer_timer);
    answer_timer = nullptr;
    run = ussd_run{};
    joiner.reset();
}
