#include "gsm/sms.hpp"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "gsm/at_parse.hpp"
#include "gsm/console.hpp"
#include "gsm/gsm.hpp"
#include "gsm/pdu.hpp"
#include "gsm/ussd.hpp"
#include "events/events.hpp"
#include "platform/attempt_guard.hpp"
#include "platform/call_log.hpp"
#include "platform/framework.hpp"
#include "platform/log_input.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "platform/secrets.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

namespace {

constexpr int RESET_PAUSE_MS = 2000;          // factory settings written, then restart
constexpr int SMS_CMGS_PAUSE = -1;
constexpr int SMS_BODY_PAUSE = 3000;
constexpr char CTRL_Z = GSM_CTRL_Z;
constexpr char ESC = 27;                      // cancels a message body in text mode
constexpr std::size_t SMS_BODY_MAX = GSM_CMD_MAX - 1;  // room left for the Ctrl-Z

constexpr auto SMS_INPUT = ata::log_input::sms;

timer_handle reset_timer = nullptr;
uint8_t concat_ref = 0;  // reference of the next concatenated reply

// PDU mode: GSM 7-bit when every character is in its alphabet, UCS-2 otherwise, up to four
// concatenated parts; each part is its own command and body. A text that needs more says at
// its end that it was cut.
int send_pdu(gsm_module* module, std::string_view number, std::string_view text) {
    ata::gsm::pdu_options opt;
    auto* msg = new (std::nothrow) ata::gsm::pdu_message{};
    if (msg == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    ata::gsm::pdu_error e = ata::gsm::pdu_encode_submit(number, text, concat_ref, opt, msg);
    if (e != ata::gsm::pdu_error::ok) {
        delete msg;
        ATA_LOG_INPUT(SMS_INPUT, FAILED, "FAILED: destination is not a dialable number, message not sent");
        return -1;
    }
    if (msg->cut) {
        // Characters give way from the end until the text and the mark fit.
        std::size_t keep = msg->consumed;
        std::string marked;
        do {
            keep = ata::gsm::utf8_cut(text, keep == 0 ? 0 : keep - 1);
            marked = std::string(text.substr(0, keep)) + SMS_CUT_MARK;
            ata::gsm::pdu_encode_submit(number, marked, concat_ref, opt, msg);
        } while (msg->cut && keep > 0);
        ATA_LOG(INFO, "message body shortened to %zu characters",
                ata::gsm::utf8_length(text.substr(0, keep)));
    }
    if (msg->parts > 1) ++concat_ref;
    for (int i = 0; i < msg->parts; ++i) {
        const ata::gsm::pdu_part& part = msg->part[i];
        ata::text<32> cmd;
        cmd.format("AT+CMGS=%d", part.tpdu_len);
        std::string body(part.hex.view());
        body.push_back(CTRL_Z);
        gsm_push_sms(module, cmd.c_str(), SMS_CMGS_PAUSE, body.c_str(), SMS_BODY_PAUSE);
    }
    delete msg;
    return 0;
}
sms_text_hook other_hook = nullptr;

const char* value_or_empty(const char* v) { return v != nullptr ? v : ""; }

int reboot_after_reset(void*) {
    dev_reboot();
    return 0;
}

void status_reply(gsm_module* module, const std::string& to) {
    ata::text<256> reply;
    reply.format("%s\n ", value_or_empty(getsyscfg("@version")));
    reply.appendf("LAN=%s\n ", value_or_empty(getsyscfg("@eth0_ip")));
    reply.appendf("PC=%s\n ", value_or_empty(getsyscfg("@eth1_ip")));
    const char* type = getsyscfg("ENDPOINT_TYPE");
    if (type != nullptr && std::strcmp(type, "SIP") == 0)
        reply.appendf("PROTOCAL=SIP\n NUM=%s\n ", value_or_empty(getsyscfg("SIP_PHONE_NUMBER")));
    else
        reply.appendf("PROTOCAL=H323\n NUM=%s\n ", value_or_empty(getsyscfg("H323_PHONE_NUM")));
    reply.appendf("STATUS=%s\n ", value_or_empty(getsyscfg("STATUS_LINE0")));
    send_sms(module, to.c_str(), reply.c_str(), 1);
}

// The admin password can be guessed only slowly: the guard decides whether this one is tried
// at all. Failures are logged (the password never) and told on the event stream.
ata::attempt_guard guard;
int64_t quiet_until[2] = {};  // lines about passwords not tried: one per PASSWORD_LOG_MS and why
unsigned not_tried = 0;
constexpr int64_t PASSWORD_LOG_MS = 10000;

// The sender as the guard's lines show it: they are few by design, so they bypass the input
// flood limit, and only a number's or a name's characters reach the log.
std::string shown_sender(std::string_view sender) {
    std::string out;
    for (char c : sender.substr(0, 32)) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           c == '+' || c == ' ';
        out.push_back(plain ? c : '?');
    }
    return out;
}

bool password_accepted(const std::string& sender, const char* what, std::string_view given,
                       const char* stored) {
    const int64_t now = ata::now_ms();
    const std::string who = shown_sender(sender);
    const ata::attempt_verdict v = guard.check(sender, now);
    if (v != ata::attempt_verdict::try_it) {
        ++not_tried;
        const char* why = v == ata::attempt_verdict::sender_waits ? "the sender waits"
                                                                   : "too many wrong passwords";
        int64_t& quiet = quiet_until[v == ata::attempt_verdict::sender_waits ? 0 : 1];
        if (now >= quiet) {
            quiet = now + PASSWORD_LOG_MS;
            ATA_LOG(FAILED, "FAILED: %s from %s: password not tried, %s %lld s more (%u not tried so far)",
                          what, who.c_str(), why,
                          static_cast<long long>((guard.wait_left(sender, now) + 999) / 1000), not_tried);
        }
        ata::events::password_refused(sender, what, why);
        return false;
    }
    if (secret_equal(given, stored)) {
        guard.passed(sender);
        return true;
    }
    const int64_t wait = guard.failed(sender, now);
    ATA_LOG(FAILED, "FAILED: %s from %s: wrong password \"%s\", the sender waits %lld s",
                  what, who.c_str(), std::string(ata::SECRET_MASK).c_str(),
                  static_cast<long long>(wait / 1000));
    ata::events::password_refused(sender, what, "wrong password");
    return false;
}

void admin_command(const sms_command& c, const std::string& from) {
    const char* password = getsyscfg("ADMIN_PASSWORD");
    // An empty password would let anyone who can send a message reset the device.
    if (password == nullptr || password[0] == '\0') return;
    if (!password_accepted(from, c.word == sms_word::reset ? "RESET" : "REBOOT", c.password, password))
        return;
    if (c.word == sms_word::reset) {
        ATA_LOG(INFO, "reseting...");
        ata::call_log_discard();
        syscfg_reset();
        // The loop keeps running during the pause (watchdog, module), unlike a blocking sleep.
        if (reset_timer == nullptr) reset_timer = create_timer(RESET_PAUSE_MS, nullptr,
                                                               reboot_after_reset);
        start_timer(reset_timer, 1);
        return;
    }
    ATA_LOG(INFO, "rebooting...");
    dev_reboot();
}

void ussd_to_sender(gsm_module* module, const char* to, const char* text) {
    send_sms(module, to, text, 1);
}

void ussd_command_sms(gsm_module* module, const sms_command& c, const std::string& to) {
    const char* password = getsyscfg("ADMIN_PASSWORD");
    // As for RESET: no password, no command.
    if (password == nullptr || password[0] == '\0') return;
    if (!password_accepted(to, "USSD", c.password, password)) {
        ATA_LOG(FAILED, "FAILED: USSD: wrong password, not sent");
        return;
    }
    ussd_result r = ussd_request(module, c.code, to, ussd_to_sender);
    if (r == ussd_result::busy) send_sms(module, to.c_str(), USSD_BUSY, 1);
}

}  // namespace

void sms_set_other_hook(sms_text_hook hook) { other_hook = hook; }

void handle_sms(gsm_module* module, const sms_received& m) {
    if (m.sender.empty()) return;
    ATA_LOG_INPUT(SMS_INPUT, INFO, "SMS=%s", sms_log_form(m.text).c_str());
    if (ata::events::enabled()) ata::events::sms_received(m.sender, sms_masked(m.text));
    if (!m.complete) {
        // Parts are missing: what came is text to pass on, never a command.
        if (other_hook != nullptr) other_hook(m);
        return;
    }
    sms_command c = parse_sms(m.text);
    switch (c.word) {
        case sms_word::info:
            status_reply(module, m.sender);
            return;
        case sms_word::reset:
        case sms_word::reboot:
            admin_command(c, m.sender);
            return;
        case sms_word::ussd:
            ussd_command_sms(module, c, m.sender);
            return;
        case sms_word::other:
            break;
    }
    if (other_hook != nullptr) other_hook(m);
}

int send_sms(gsm_module* module, const char* number, const char* text, int quoted) {
    if (number == nullptr || text == nullptr) return -1;
    std::string_view num(number);
    std::string_view inner = num;
    if (quoted == 0) {
        bool wrapped = num.size() >= 2 && num.front() == '"' && num.back() == '"';
        inner = wrapped ? num.substr(1, num.size() - 2) : std::string_view{};
    }
    // The number ends up inside the command: nothing but a number may stand there.
    if (!ata::gsm::at_dialable(inner)) {
        ATA_LOG_INPUT(SMS_INPUT, FAILED, "FAILED: destination is not a dialable number, message not sent");
        return -1;
    }
    if (gsm_sms_pdu(module)) {
        std::string body;
        for (char c : ata::mask_stored_secrets(text)) {
            if (c != CTRL_Z && c != ESC) body.push_back(c);
        }
        return send_pdu(module, inner, body);
    }
    ata::text<64> cmd;
    std::size_t want = quoted != 0 ? cmd.format("AT+CMGS=\"%s\"", number)
                                   : cmd.format("AT+CMGS=%s", number);
    if (want != std::strlen("AT+CMGS=") + num.size() + (quoted != 0 ? 2 : 0)) {
        ATA_LOG_INPUT(SMS_INPUT, FAILED, "FAILED: destination too long, message not sent");
        return -1;
    }

    // The body must end in its Ctrl-Z within one frame, or the module would take the commands
    // that follow as message text; a Ctrl-Z or ESC inside would end it early.
    std::string body;
    for (char c : ata::mask_stored_secrets(text)) {
        if (c != CTRL_Z && c != ESC) body.push_back(c);
    }
    if (body.size() > SMS_BODY_MAX) {
        body.resize(ata::gsm::utf8_cut(body, SMS_BODY_MAX));  // between two characters
        ATA_LOG(INFO, "message body shortened to %zu characters", ata::gsm::utf8_length(body));
    }
    body.push_back(CTRL_Z);
    gsm_push_sms(module, cmd.c_str(), SMS_CMGS_PAUSE, body.c_str(), SMS_BODY_PAUSE);
    return 0;
}

int sms_mode() {
    const char* mode = getsyscfg("SMS_MODE");
    if (mode == nullptr) return 0;
    if (std::strcmp(mode, "DIAL") == 0) return 1;
    if (std::strcmp(mode, "RELAY") == 0) return 2;
    return 0;
}

int is_sms_dial() {
    const char* v = getsyscfg("SMS_DIAL_ENABLE");
    return v != nullptr ? std::atoi(v) : 0;
}

void filt_plus(char* text) {
    if (text == nullptr) return;
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in) {
        if (*in != '+' && *in != '(' && *in != ')') *out++ = *in;
    }
    *out = '\0';
}
void sms_reset_for_tests() {
    concat_ref = 0;
    guard = ata::attempt_guard{};
    quiet_until[0] = quiet_until[1] = 0;
    not_tried = 0;
    destroy_timer(reset_timer);
    reset_timer = nullptr;
}
