#include "gsm/sms.hpp"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/fxo.hpp"
#include "channel/fxo_state.hpp"
#include "core/coordinator.hpp"
#include "gsm/at_parse.hpp"
#include "gsm/console.hpp"
#include "gsm/gsm.hpp"
#include "link/callback.hpp"
#include "platform/framework.hpp"
#include "platform/log.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "util/text.hpp"

namespace {

constexpr int RESET_PAUSE_MS = 2000;          // factory settings written, then restart
constexpr int SMS_CMGS_PAUSE = -1;
constexpr int SMS_BODY_PAUSE = 3000;
constexpr char CTRL_Z = GSM_CTRL_Z;
constexpr char ESC = 27;                      // cancels a message body in text mode
constexpr std::size_t SMS_BODY_MAX = GSM_CMD_MAX - 1;  // room left for the Ctrl-Z

timer_handle reset_timer = nullptr;

void enter_waiting_answer(fxo_channel* channel) {
    _ata_load_state(channel, "FXO WAITING ANSWER STATE", fxo_waiting_answer_state, 6, 1,
                    "OnTimedOut");
}

bool has_prefix(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && ::strncasecmp(s.data(), p.data(), p.size()) == 0;
}

const char* value_or_empty(const char* v) { return v != nullptr ? v : ""; }

int reboot_after_reset(void*) {
    dev_reboot();
    return 0;
}

// p_num without its surrounding quotes.
std::string sender_inner() {
    if (!p_num || p_num->size() < 2) return {};
    return p_num->substr(1, p_num->size() - 2);
}

void status_reply() {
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
    send_sms(p_num->c_str(), reply.c_str(), 0);
    p_num.reset();
}

void admin_command(const sms_command& c) {
    const char* password = getsyscfg("ADMIN_PASSWORD");
    // An empty password would let anyone who can send a message reset the device.
    if (password == nullptr || password[0] == '\0') return;
    if (!secret_equal(c.password, password)) return;
    if (c.word == sms_word::reset) {
        ATA_LOG(4, "reseting...");
        syscfg_reset();
        // The loop keeps running during the pause (watchdog, module), unlike a blocking sleep.
        if (reset_timer == nullptr) reset_timer = create_timer(RESET_PAUSE_MS, nullptr,
                                                               reboot_after_reset);
        start_timer(reset_timer, 1);
        return;
    }
    ATA_LOG(4, "rebooting...");
    dev_reboot();
}

}  // namespace

sms_command parse_sms(std::string_view text) {
    sms_command c;
    std::size_t skip = 0;
    if (has_prefix(text, "INFO")) {
        c.word = sms_word::info;
        return c;
    }
    if (has_prefix(text, "RESET")) {
        c.word = sms_word::reset;
        skip = 6;
    } else if (has_prefix(text, "REBOOT")) {
        c.word = sms_word::reboot;
        skip = 7;
    } else {
        return c;
    }
    // The last character (the carriage return) is not part of the password.
    std::string_view body = text.substr(0, text.size() - 1);
    c.password = body.size() > skip ? body.substr(skip) : std::string_view{};
    return c;
}

bool secret_equal(std::string_view a, std::string_view b) {
    std::size_t n = a.size() > b.size() ? a.size() : b.size();
    volatile unsigned diff = a.size() ^ b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = diff | static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

void handle_sms(std::string_view text) {
    if (!p_num) return;
    std::string shown = sms_log_form(text);
    ATA_LOG(4, "SMS=%s", shown.c_str());
    sms_command c = parse_sms(text);
    switch (c.word) {
        case sms_word::info:
            status_reply();
            return;
        case sms_word::reset:
        case sms_word::reboot:
            admin_command(c);
            return;
        case sms_word::other:
            break;
    }
    int mode = sms_mode();
    if (mode == 1) handle_sms_dial(text);
    if (mode == 2) handle_sms_relay(text);
}

int send_sms(const char* number, const char* text, int quoted) {
    if (number == nullptr || text == nullptr) return -1;
    std::string_view num(number);
    std::string_view inner = num;
    if (quoted == 0) {
        bool wrapped = num.size() >= 2 && num.front() == '"' && num.back() == '"';
        inner = wrapped ? num.substr(1, num.size() - 2) : std::string_view{};
    }
    // The number ends up inside the command: nothing but a number may stand there.
    if (!ata::gsm::at_dialable(inner)) {
        ATA_LOG(2, "FAILED: destination is not a dialable number, message not sent");
        return -1;
    }
    ata::text<64> cmd;
    std::size_t want = quoted != 0 ? cmd.format("AT+CMGS=\"%s\"", number)
                                   : cmd.format("AT+CMGS=%s", number);
    if (want != std::strlen("AT+CMGS=") + num.size() + (quoted != 0 ? 2 : 0)) {
        ATA_LOG(2, "FAILED: destination too long, message not sent");
        return -1;
    }

    // The body must end in its Ctrl-Z within one frame, or the module would take the commands
    // that follow as message text; a Ctrl-Z or ESC inside would end it early.
    std::string body;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != CTRL_Z && *p != ESC) body.push_back(*p);
    }
    if (body.size() > SMS_BODY_MAX) {
        std::size_t cut = SMS_BODY_MAX;
        // Do not split a multi-byte character.
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        body.resize(cut);
        ATA_LOG(4, "message body shortened to %zu characters", cut);
    }
    body.push_back(CTRL_Z);
    gsm_push_sms(cmd.c_str(), SMS_CMGS_PAUSE, body.c_str(), SMS_BODY_PAUSE);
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

void handle_sms_dial(std::string_view text) {
    int v = is_sms_dial();
    if (v == 0) return;
    ata::text<256> number;
    number.assign(text);
    std::size_t len = number.size();
    if (len > 0 && (number.buf[len - 1] < '0' || number.buf[len - 1] > '9'))
        number.buf[len - 1] = '\0';
    filt_plus(number.data());
    // What is dialled must be a number, not text that the VoIP side could read as more.
    if (!ata::gsm::at_dialable(number.view())) {
        ATA_LOG(2, "FAILED: message is not a dialable number, not dialled");
        return;
    }
    fxo_channel* ch = get_channel_by_id(0);
    if (ch == nullptr) return;
    std::string sender = sender_inner();
    if ((v == 1 || v == 2 || v == 3) && !ata::gsm::at_dialable(sender)) {
        ATA_LOG(2, "FAILED: sender is not a dialable number, not dialled");
        return;
    }
    if (v == 1) {
        ata::text<256> msg;
        msg.format("PNUM %s", sender.c_str());
        unix_write(ch, msg.c_str(), msg.size());
    } else if (v == 2) {
        setsyscfg("L1_T_FW_NUM_TO_PSTN", sender.c_str());
    }
    unix_write(ch, "hd", 2);
    ata::text<128> dial;
    const char* prefix = getsyscfg("SMS_PREFIX");
    if (prefix != nullptr && prefix[0] != '\0')
        dial.format("%s%s", prefix, number.c_str());
    else
        dial.assign(number.view());
    if (v == 3) dial.appendf("*%s", sender.c_str());
    unix_write(ch, dial.c_str(), dial.size());
    p_num.reset();
    enter_waiting_answer(ch);
}

void handle_sms_relay(std::string_view text) {
    std::string sender;
    if (p_num && !p_num->empty()) {
        std::string_view rest = std::string_view(*p_num).substr(1);
        sender = std::string(rest.substr(0, rest.find('"')));
    }
    const char* fw = getsyscfg("SMS_FW_NUM");
    if (fw == nullptr) return;
    std::string fw_num = fw;  // the store's text lives only until its next call
    fxo_channel* ch = get_channel_by_id(0);
    if (ch == nullptr) return;
    ata::text<256> msg;
    msg.format("MSG %s\n%s\n%.*s", fw_num.c_str(), sender.c_str(), static_cast<int>(text.size()),
               text.data());
    unix_write(ch, msg.c_str(), msg.size());
    p_num.reset();
}

int dev_reboot() {
    std::string path = ata::root_path("/sbin/reboot");
    char arg0[] = "reboot";
    char* argv[] = {arg0, nullptr};
    pid_t pid = ::vfork();
    if (pid == 0) {
        ::execv(path.c_str(), argv);
        ::_exit(0);
    }
    if (pid < 0) {
        ATA_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return static_cast<int>(pid);
}

void sms_reset_for_tests() {
    destroy_timer(reset_timer);
    reset_timer = nullptr;
}
