#include "gsm/console.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "channel/fxo.hpp"
#include "channel/fxo_utils.hpp"
#include "group/svr.hpp"
#include "gsm/at_parse.hpp"
#include "gsm/gsm.hpp"
#include "gsm/sms.hpp"
#include "platform/log.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "util/text.hpp"

int32_t tty_fd = -1;
int32_t gsm_debug = 1;
int32_t gsm_login = 0;
int32_t sms_pending = 0;
std::optional<std::string> p_num;
timer_handle gsm_call_in_timer = nullptr;
timer_handle tty_timer = nullptr;

namespace {

ata::gsm::tty_splitter splitter;  // tty_buf and pre_len

// A port that hung up (a USB module unplugged, a closed pty) is reopened with a back-off.
fxo_channel* tty_line = nullptr;
timer_handle reopen_timer = nullptr;
int reopen_ms = TTY_REOPEN_FIRST_MS;

// Opens and configures the port; -1 with errno set when it cannot be opened.
int open_port() {
    std::string path = ata::root_path("/dev/ttyS0");
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        tio.c_iflag = 0;
        tio.c_oflag = 0;
        tio.c_lflag = 0;
        tio.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        if (::tcsetattr(fd, TCSANOW, &tio) != 0) ATA_LOG(1, "SYS ERROR: %m");
        ::tcflush(fd, TCIFLUSH);
    } else {
        ATA_LOG(1, "SYS ERROR: %m");
    }
    return fd;
}

void attach_port(int fd, fxo_channel* channel) {
    tty_fd = fd;
    tty_line = channel;
    splitter = ata::gsm::tty_splitter{};
    register_sock(fd, 1, channel, tty_callback);
}

int reopen_port(void*) {
    int fd = open_port();
    if (fd < 0) {
        reopen_ms = std::min(reopen_ms * 2, TTY_REOPEN_MAX_MS);
        set_timer_interval(reopen_timer, reopen_ms);
        start_timer(reopen_timer, 1);
        return 0;
    }
    ATA_LOG(1, "serial port /dev/ttyS0 is back");
    attach_port(fd, tty_line);
    // Whatever the module did meanwhile, it is brought up again as after a power pulse.
    emit_event_to_gsm("GSMDiscnt", nullptr);
    return 0;
}

// The port is gone: logged once, closed, and a call on it is over.
void port_lost(fxo_channel* channel, const char* why) {
    ATA_LOG(1, "serial port /dev/ttyS0 lost (%s): closed, reopening", why);
    if (tty_timer != nullptr) stop_timer(tty_timer);
    if (gsm_call_in_timer != nullptr) stop_timer(gsm_call_in_timer);
    ::close(tty_fd);
    tty_fd = -1;
    splitter = ata::gsm::tty_splitter{};
    sms_pending = 0;
    if (gsm_call_live()) {
        gsm_call_ended();
        if (channel != nullptr) ata_emit_event(channel, "GSMDropCall", nullptr);
        emit_event_to_gsm("GSMOutCall", nullptr);
    }
    tty_line = channel;
    reopen_ms = TTY_REOPEN_FIRST_MS;
    if (reopen_timer == nullptr) reopen_timer = create_timer(reopen_ms, nullptr, reopen_port);
    set_timer_interval(reopen_timer, reopen_ms);
    start_timer(reopen_timer, 1);
}

void emit_to_line(fxo_channel* channel, const char* event) {
    if (channel != nullptr) ata_emit_event(channel, event, nullptr);
}

void heartbeat() {
    gsm_module* m = gsm_get_module();
    if (m != nullptr) ata_emit_event(m, "GSMHeartBeat", nullptr);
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

void on_line(void* ctx, std::string_view line) {
    parse_tty_info(static_cast<fxo_channel*>(ctx), line);
}

}  // namespace

std::string sms_log_form(std::string_view text) {
    sms_command c = parse_sms(text);
    switch (c.word) {
        case sms_word::reset:
            return std::string(text.substr(0, 5)) + " ****";
        case sms_word::reboot:
            return std::string(text.substr(0, 6)) + " ****";
        case sms_word::info:
        case sms_word::other:
            break;
    }
    return std::string(text);
}

int32_t tty_init(fxo_channel* channel) {
    if (tty_fd >= 0) return 0;
    int fd = open_port();
    if (fd < 0) {
        std::perror("open /dev/ttyS0");
        return -1;
    }
    attach_port(fd, channel);
    return fd;
}

bool tty_down() { return tty_fd < 0 && reopen_timer != nullptr && timer_is_running(reopen_timer); }

void tty_callback(void* channel, int events, int fd) {
    auto* line = static_cast<fxo_channel*>(channel);
    if (fd != tty_fd) return;  // a port closed since; the framework forgets it
    bool got = false;
    if ((events & ATA_EV_READ) != 0) {
        char chunk[ata::gsm::TTY_READ_MAX];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) {
            port_lost(line, "end of file");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            ATA_LOG(1, "SYS ERROR: %m");
            port_lost(line, std::strerror(errno));
            return;
        }
        got = true;
        ata::gsm::tty_feed(splitter, std::string_view(chunk, static_cast<std::size_t>(n)),
                           on_line, channel);
    }
    if ((events & ATA_EV_ERROR) != 0) {
        ATA_LOG(1, "SYS ERROR: %m");
        // A hang-up with nothing left to read: the port is gone. What is still buffered is
        // read first; the next read then ends it.
        if (!got && tty_fd >= 0) port_lost(line, "hang-up");
    }
}

void parse_tty_info(fxo_channel* channel, std::string_view line) {
    using ata::gsm::at_kind;
    // The text of a short message may carry the administrator password: never log it.
    if (gsm_debug != 0) {
        std::string shown = sms_log_form(line);
        ATA_LOG_INPUT(ata::log_input::module, 4, "%s", shown.c_str());
    }
    if (tty_timer == nullptr) tty_timer = create_timer(GSM_NO_RESPONSE_MS, channel, gsm_no_response);
    start_timer(tty_timer, -1);

    ata::gsm::at_reply r = ata::gsm::parse_at_line(line);
    switch (r.kind) {
        case at_kind::ring:
            if (disable_in() != 0) return;
            gsm_ringing();
            if (channel != nullptr) channel->caller_id.reset();
            if (gsm_call_in_timer == nullptr) create_gsm_call_in_timer(channel);
            start_timer(gsm_call_in_timer, 1);
            reset_cli_cf();
            gsm_login = 1;
            break;
        case at_kind::model: {
            std::string model(line);
            emit_event_to_gsm("ATCGMM", model.data());
            break;
        }
        case at_kind::call_end:
            // A call that ends before its announcement is never announced.
            if (gsm_call_in_timer != nullptr) stop_timer(gsm_call_in_timer);
            gsm_call_ended();
            emit_to_line(channel, "GSMDropCall");
            emit_event_to_gsm("GSMOutCall", nullptr);
            gsm_login = 1;
            break;
        case at_kind::creg:
            if (!r.has_value) break;
            gsm_login = 0;
            if (r.value == 1 || r.value == 5) {
                gsm_login = 1;
                setsyscfg("GSM_STATUS", "LOGIN");
            } else {
                setsyscfg("GSM_STATUS", "LOGOUT");
            }
            break;
        case at_kind::csq:
            heartbeat();
            if (r.has_field) setsyscfg("GSM_SIGNAL", std::string(r.field).c_str());
            break;
        case at_kind::cpas:
            heartbeat();
            if (!r.has_value) break;
            if (r.value == 0) {
                emit_to_line(channel, "GSMIdle");
            } else if (r.value == 4) {
                if (gsm_state_timer != nullptr) stop_timer(gsm_state_timer);
                emit_to_line(channel, "GSMInCalling");
            } else {
                emit_to_line(channel, "GSMInUsed");
            }
            break;
        case at_kind::cmt:
            if (r.has_field) p_num = std::string(r.field);
            sms_pending = 1;
            return;
        case at_kind::clip: {
            if (!r.has_field) break;
            // The number goes on to the VoIP side; nothing but a number may travel with it.
            std::string number = dialable_only(r.field);
            if (number.size() != r.field.size())
                ATA_LOG(4, "caller number: %zu characters that are not dialable dropped",
                        r.field.size() - number.size());
            if (channel != nullptr) channel->caller_id = number;
            ATA_LOG(4, "CID=%s", number.c_str());
            break;
        }
        case at_kind::ipr_echo:
            if (bps_timer != nullptr) stop_timer(bps_timer);
            break;
        case at_kind::cband_echo: {
            const char* band = getsyscfg("GSM_BAND");
            std::string name = band != nullptr && band[0] != '\0' ? band : GSM_BAND_DEFAULT;
            if (r.field.substr(0, name.size()) == name && band_timer != nullptr)
                stop_timer(band_timer);
            break;
        }
        case at_kind::none:
            break;
    }

    if (sms_pending == 1) {
        sms_pending = 0;
        handle_sms(line);
    }
}

void gsm_write(const char* text) {
    if (text == nullptr || text[0] == '\0') return;
    char frame[128];
    std::size_t n = ::strnlen(text, GSM_CMD_MAX);
    std::memcpy(frame, text, n);
    frame[n] = '\r';
    frame[n + 1] = '\n';
    frame[n + 2] = '\0';
    if (gsm_debug != 0) ATA_LOG(4, "%s", frame);
    ssize_t w = ::write(tty_fd, frame, n + 2);
    (void)w;
}

void create_gsm_call_in_timer(fxo_channel* channel) {
    if (gsm_call_in_timer != nullptr) return;
    gsm_call_in_timer = create_timer(GSM_CALL_IN_MS, channel, emit_gsm_call_in_event);
}

int emit_gsm_call_in_event(void* channel) {
    if (gsm_ring_of_ending_call()) {
        ATA_LOG(4, "ring of the call being released: not announced");
        return 0;
    }
    emit_event_to_gsm("GSMInCall", nullptr);
    emit_to_line(static_cast<fxo_channel*>(channel), "GSMIncoming");
    return 0;
}

int gsm_no_response(void* /*channel*/) {
    stop_timer(tty_timer);
    emit_event_to_gsm("GSMDiscnt", nullptr);
    return 0;
}

void console_reset_for_tests() {
    for (timer_handle* t : {&gsm_call_in_timer, &tty_timer, &reopen_timer}) {
        destroy_timer(*t);
        *t = nullptr;
    }
    if (tty_fd >= 0) ::close(tty_fd);
    tty_fd = -1;
    gsm_debug = 1;
    gsm_login = 0;
    sms_pending = 0;
    p_num.reset();
    splitter = ata::gsm::tty_splitter{};
    tty_line = nullptr;
    reopen_ms = TTY_REOPEN_FIRST_MS;
}
