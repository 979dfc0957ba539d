#include "gsm/ussd.hpp"

#include <cstring>
#include <string>

#include "gsm/at_reply.hpp"
#include "gsm/gsm.hpp"
#include "link/events.hpp"
#include "platform/framework.hpp"
#include "platform/log.hpp"
#include "platform/syscfg.hpp"
#include "util/text.hpp"

namespace {

struct ussd_run {
    bool running = false;
    std::string reply_to;
    ussd_reply_fn reply = nullptr;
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
    if (done.reply != nullptr && !done.reply_to.empty()) done.reply(done.reply_to.c_str(), text);
}

int no_answer(void*) {
    if (!run.running) return 0;
    ATA_LOG(2, "FAILED: USSD: no answer within %d s", USSD_ANSWER_MS / 1000);
    finish(USSD_NO_ANSWER);
    return 0;
}

}  // namespace

ussd_result ussd_request(std::string_view code, std::string_view reply_to, ussd_reply_fn reply) {
    ata::text<96> cmd;
    bool packed = form() == ata::gsm::ussd_form::packed_hex;
    if (!ata::gsm::ussd_command(code, packed, cmd)) {
        ATA_LOG(2, "FAILED: USSD code is not 1 to 32 of 0-9, * and #");
        return ussd_result::invalid;
    }
    if (run.running) {
        ATA_LOG(2, "FAILED: USSD: a request is running, %.*s refused", static_cast<int>(code.size()),
                code.data());
        return ussd_result::busy;
    }
    if (answer_timer == nullptr) answer_timer = create_timer(USSD_ANSWER_MS, nullptr, no_answer);
    run.running = true;
    run.reply_to = std::string(reply_to);
    run.reply = reply;
    joiner.reset();
    ATA_LOG(4, "USSD %.*s requested", static_cast<int>(code.size()), code.data());
    gsm_push_cmd(cmd.c_str(), -1);
    start_timer(answer_timer, 1);
    return ussd_result::queued;
}

bool ussd_reply(std::string_view line) {
    using step = ata::gsm::cusd_joiner::step;
    step s = joiner.feed(line);
    if (s == step::none) return false;
    if (s == step::more) return true;
    ata::gsm::cusd_reply r = ata::gsm::parse_cusd(joiner.reply(), form());
    joiner.reset();
    if (!r.matched) return true;
    const char* answer = nullptr;
    if (r.has_text) {
        setsyscfg("GSM_USSD_LAST", r.text.c_str());
        ATA_LOG(4, "USSD answer: %s", r.text.c_str());
        answer = r.text.c_str();
    } else if (r.status == 4) {
        ATA_LOG(2, "FAILED: USSD: not supported by the network");
        answer = USSD_NOT_SUPPORTED;
    } else if (r.status != 0 && r.status != 1) {
        ATA_LOG(2, "FAILED: USSD: ended without an answer (status %d)", r.status);
        answer = USSD_NO_ANSWER;
    }
    // An answer the network sends unasked is kept but goes to nobody.
    if (run.running && answer != nullptr) finish(answer);
    return true;
}

bool ussd_running() { return run.running; }

void ussd_reset_for_tests() {
    destroy_timer(answer_timer);
    answer_timer = nullptr;
    run = ussd_run{};
    joiner.reset();
}
