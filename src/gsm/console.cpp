#include "gsm/console.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "gsm/at_reply.hpp"
#include "gsm/sms_parse.hpp"
#include "platform/log_input.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace {

// Opens and configures the port; -1 with errno set when it cannot be opened.
int open_port() {
    std::string path = ata::root_path(GSM_PORT_PATH);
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
        if (::tcsetattr(fd, TCSANOW, &tio) != 0) ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        ::tcflush(fd, TCIFLUSH);
    } else {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
    }
    return fd;
}

void fresh_splitter(gsm_port& p) {
    p.splitter = ata::gsm::tty_splitter{};
    p.splitter.pdu_lines = p.pdu_lines;
}

void attach_port(gsm_port& p, int fd) {
    p.tty_fd = fd;
    fresh_splitter(p);
    register_sock(fd, 1, &p, tty_callback);
}

int reopen_port(void* port) {
    auto& p = *static_cast<gsm_port*>(port);
    int fd = open_port();
    if (fd < 0) {
        p.reopen_ms = std::min(p.reopen_ms * 2, TTY_REOPEN_MAX_MS);
        set_timer_interval(p.reopen_timer, p.reopen_ms);
        start_timer(p.reopen_timer, 1);
        return 0;
    }
    ATA_LOG(SYS_ERROR, "serial port %s is back", GSM_PORT_PATH);
    attach_port(p, fd);
    if (p.on_state != nullptr) p.on_state(p.owner, true);
    return 0;
}

// The port is gone: logged once, closed, and the owner told.
void port_lost(gsm_port& p, const char* why) {
    ATA_LOG(SYS_ERROR, "serial port %s lost (%s): closed, reopening", GSM_PORT_PATH, why);
    ::close(p.tty_fd);
    p.tty_fd = -1;
    fresh_splitter(p);
    if (p.on_state != nullptr) p.on_state(p.owner, false);
    p.reopen_ms = TTY_REOPEN_FIRST_MS;
    if (p.reopen_timer == nullptr) p.reopen_timer = create_timer(p.reopen_ms, &p, reopen_port);
    set_timer_interval(p.reopen_timer, p.reopen_ms);
    start_timer(p.reopen_timer, 1);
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

void on_line(void* port, std::string_view line) {
    parse_tty_info(*static_cast<gsm_port*>(port), line);
}

}  // namespace

int32_t disable_in() { return syscfg_number("L1_DISABLE_IN"); }

int32_t tty_init(gsm_port& port) {
    if (port.tty_fd >= 0) return 0;
    int fd = open_port();
    if (fd < 0) {
        ATA_LOG(FAILED, "FAILED: open %s: %m", ata::root_path(GSM_PORT_PATH).c_str());
        return -1;
    }
    attach_port(port, fd);
    return fd;
}

bool tty_down(const gsm_port& port) {
    return port.tty_fd < 0 && port.reopen_timer != nullptr && timer_is_running(port.reopen_timer);
}

void tty_callback(void* port, int events, int fd) {
    auto& p = *static_cast<gsm_port*>(port);
    if (fd != p.tty_fd) return;  // a port closed since; the framework forgets it
    bool got = false;
    if ((events & ATA_EV_READ) != 0) {
        char chunk[ata::gsm::TTY_READ_MAX];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) {
            port_lost(p, "end of file");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            port_lost(p, std::strerror(errno));
            return;
        }
        got = true;
        const uint32_t dropped = p.splitter.dropped;
        ata::gsm::tty_feed(p.splitter, std::string_view(chunk, static_cast<std::size_t>(n)),
                           on_line, &p);
        // The owner may have closed the port meanwhile; the record is still ours.
        if (p.splitter.dropped != dropped)
            ATA_LOG(FAILED, "FAILED: %u line(s) from the module longer than %zu characters dropped",
                    p.splitter.dropped - dropped, ata::gsm::TTY_LINE_MAX);
    }
    if ((events & ATA_EV_ERROR) != 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        // A hang-up with nothing left to read: the port is gone. What is still buffered is
        // read first; the next read then ends it.
        if (!got && p.tty_fd >= 0) port_lost(p, "hang-up");
    }
}

void parse_tty_info(gsm_port& port, std::string_view line) {
    // The text of a short message may carry the administrator password: never log it.
    if (port.gsm_debug != 0 && port.pdu_lines && pdu_line(line)) {
        // A message PDU carries its text encoded, the password with it: only its size is shown.
        ATA_LOG_INPUT(ata::log_input::module, INFO, "<message PDU of %zu characters>", line.size());
    } else if (port.gsm_debug != 0) {
        // A module that echoes commands would echo the PIN too.
        ata::text<32> cmd_buf;
        std::string shown = sms_log_form(ata::gsm::at_log_form(line, cmd_buf));
        ATA_LOG_INPUT(ata::log_input::module, INFO, "%s", shown.c_str());
    }
    if (port.on_line != nullptr) port.on_line(port.owner, line, ata::gsm::parse_at_line(line));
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

void tty_set_pdu_lines(gsm_port& port, bool on) {
    port.pdu_lines = on;
    port.splitter.pdu_lines = on;
}

void gsm_write(gsm_port& port, const char* text) {
    if (text == nullptr || text[0] == '\0') return;
    char frame[GSM_PDU_BODY_MAX + 3];
    std::size_t n = gsm_pdu_body(text) ? std::strlen(text) : ::strnlen(text, GSM_CMD_MAX);
    std::memcpy(frame, text, n);
    frame[n] = '\r';
    frame[n + 1] = '\n';
    frame[n + 2] = '\0';
    if (port.gsm_debug != 0) {
        // The PIN and passwords stay out of the log.
        ata::text<32> buf;
        std::string_view shown = ata::gsm::at_log_form(std::string_view(text, n), buf);
        ATA_LOG(INFO, "%.*s\r\n", static_cast<int>(shown.size()), shown.data());
    }
    ssize_t w = ::write(port.tty_fd, frame, n + 2);
    (void)w;
}

void tty_close(gsm_port& port) {
    destroy_timer(port.reopen_timer);
    if (port.tty_fd >= 0) ::close(port.tty_fd);
    port = gsm_port{};
}
