#include "gsm/console.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gsm/at_parse.hpp"
#include "gsm/at_reply.hpp"
#include "gsm/sms_parse.hpp"
#include "platform/syscfg.hpp"
#include "platform/log.hpp"
#include "platform/log_input.hpp"
#include "platform/path_root.hpp"
#include "util/text.hpp"

int32_t tty_fd = -1;
int32_t gsm_debug = 1;
int32_t gsm_login = 0;
std::optional<std::string> gsm_caller;

namespace {

ata::gsm::tty_splitter splitter;  // tty_buf and pre_len
bool pdu_lines = false;           // kept across a reopened port

// A port that hung up (a USB module unplugged, a closed pty) is reopened with a back-off.
ata_state_machine* tty_line = nullptr;
timer_handle reopen_timer = nullptr;
int reopen_ms = TTY_REOPEN_FIRST_MS;
tty_reply_fn reply_hook = nullptr;
tty_port_fn port_hook = nullptr;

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

void attach_port(int fd, ata_state_machine* channel) {
    tty_fd = fd;
    tty_line = channel;
    splitter = ata::gsm::tty_splitter{};
    splitter.pdu_lines = pdu_lines;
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
    if (port_hook != nullptr) port_hook(tty_line, true);
    return 0;
}

// The port is gone: logged once, closed, and a call on it is over.
void port_lost(ata_state_machine* channel, const char* why) {
    ATA_LOG(1, "serial port /dev/ttyS0 lost (%s): closed, reopening", why);
    ::close(tty_fd);
    tty_fd = -1;
    splitter = ata::gsm::tty_splitter{};
    splitter.pdu_lines = pdu_lines;
    tty_line = channel;
    if (port_hook != nullptr) port_hook(channel, false);
    reopen_ms = TTY_REOPEN_FIRST_MS;
    if (reopen_timer == nullptr) reopen_timer = create_timer(reopen_ms, nullptr, reopen_port);
    set_timer_interval(reopen_timer, reopen_ms);
    start_timer(reopen_timer, 1);
}


// In PDU mode a line of hex digits is a message PDU (after "+CMT", "+CMGR", "+CMGL"): it
// carries its text encoded.
bool pdu_line(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 16) return false;
    for (char c : line) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

void on_line(void* ctx, std::string_view line) {
    parse_tty_info(static_cast<ata_state_machine*>(ctx), line);
}

}  // namespace

int32_t disable_in() { return syscfg_number("L1_DISABLE_IN"); }


void tty_set_hooks(tty_reply_fn on_reply, tty_port_fn on_port) {
    reply_hook = on_reply;
    port_hook = on_port;
}

int32_t tty_init(ata_state_machine* channel) {
    if (tty_fd >= 0) return 0;
    int fd = open_port();
    if (fd < 0) {
        ATA_LOG(2, "FAILED: open %s: %m", ata::root_path("/dev/ttyS0").c_str());
        return -1;
    }
    attach_port(fd, channel);
    return fd;
}

bool tty_down() { return tty_fd < 0 && reopen_timer != nullptr && timer_is_running(reopen_timer); }

void tty_callback(void* channel, int events, int fd) {
    auto* line = static_cast<ata_state_machine*>(channel);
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

void parse_tty_info(ata_state_machine* channel, std::string_view line) {
    // The text of a short message may carry the administrator password: never log it.
    if (gsm_debug != 0 && pdu_lines && pdu_line(line)) {
        // A message PDU carries its text encoded, the password with it: only its size is shown.
        ATA_LOG_INPUT(ata::log_input::module, 4, "<message PDU of %zu characters>", line.size());
    } else if (gsm_debug != 0) {
        // A module that echoes commands would echo the PIN too.
        ata::text<32> cmd_buf;
        std::string shown = sms_log_form(ata::gsm::at_log_form(line, cmd_buf));
        ATA_LOG_INPUT(ata::log_input::module, 4, "%s", shown.c_str());
    }
    if (reply_hook != nullptr) reply_hook(channel, line, ata::gsm::parse_at_line(line));
}

bool gsm_pdu_body(const char* text) {
    if (text == nullptr) return false;
    std::size_t n = ::strnlen(text, GSM_PDU_BODY_MAX + 1);
    if (n < 2 || n > GSM_PDU_BODY_MAX || text[n - 1] != 26 /* Ctrl-Z */) return false;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        char c = text[i];
        bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!digit) return false;
    }
    return true;
}

void tty_set_pdu_lines(bool on) {
    pdu_lines = on;
    splitter.pdu_lines = on;
}

void gsm_write(const char* text) {
    if (text == nullptr || text[0] == '\0') return;
    char frame[GSM_PDU_BODY_MAX + 3];
    std::size_t n = gsm_pdu_body(text) ? std::strlen(text) : ::strnlen(text, GSM_CMD_MAX);
    std::memcpy(frame, text, n);
    frame[n] = '\r';
    frame[n + 1] = '\n';
    frame[n + 2] = '\0';
    if (gsm_debug != 0) {
        // The PIN and passwords stay out of the log.
        ata::text<32> buf;
        std::string_view shown = ata::gsm::at_log_form(std::string_view(text, n), buf);
        ATA_LOG(4, "%.*s\r\n", static_cast<int>(shown.size()), shown.data());
    }
    ssize_t w = ::write(tty_fd, frame, n + 2);
    (void)w;
}

void console_reset_for_tests() {
    for (timer_handle* t : {&reopen_timer}) {
        destroy_timer(*t);
        *t = nullptr;
    }
    if (tty_fd >= 0) ::close(tty_fd);
    tty_fd = -1;
    gsm_debug = 1;
    gsm_login = 0;
    splitter = ata::gsm::tty_splitter{};
    pdu_lines = false;
    tty_line = nullptr;
    reopen_ms = TTY_REOPEN_FIRST_MS;
}
