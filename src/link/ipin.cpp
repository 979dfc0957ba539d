#include "link/ipin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gsm/at_parse.hpp"
#include "gsm/gsm.hpp"
#include "gsm/sms.hpp"
#include "platform/local_surface.hpp"
#include "gsm/ussd.hpp"
#include "link/ippmsg.hpp"
#include "platform/framework.hpp"
#include "platform/log_input.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "platform/secrets.hpp"
#include "util/log.hpp"
#include "util/text_view.hpp"

namespace ata::ipin {

command classify(std::string_view line) {
    if (line.starts_with("NETDOWN") || line.starts_with("UNPLUG")) return command::netdown;
    if (line.starts_with("PLUG")) return command::plug;
    if (ata::starts_nocase(line, "AT")) return command::at;
    if (line == "GSM_DEBUG") return command::gsm_debug;
    if (line == "STATE") return command::state;
    if (line.starts_with("USSD ")) return command::ussd;
    if (line.starts_with("SMS ")) return command::sms;
    return command::none;
}

bool at_line_safe(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // count as control characters.
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

bool sms_line(std::string_view line, std::string_view* number, std::string_view* text) {
    if (!line.starts_with("SMS ")) return false;
    line.remove_prefix(4);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    *number = line.substr(0, blank);
    *text = line.substr(blank + 1);
    if (!ata::gsm::at_dialable(*number) || text->empty()) return false;
    for (char c : *text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace ata::ipin

namespace {

int pipe_write_fd = -1;  // held so that the reader never sees end of file

constexpr auto PIPE_INPUT = ata::log_input::pipe;

line_action_hook line_hook = nullptr;
gsm_module* module = nullptr;  // the module the lines go to; not owned

}  // namespace

int ipin_callback_init() {
    std::string path = ata::root_path("/etc/ipin");
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    // Its lines make the module dial: a pipe another user made (or may write into, being
    // open to all) is not read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || !ata::trusted_uid(st.st_uid)) {
        ATA_LOG(FAILED, "FAILED: control pipe %s is not a pipe of this user (uid %u): not read",
                path.c_str(), static_cast<unsigned>(st.st_uid));
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    if ((st.st_mode & 022) != 0) {
        ATA_LOG(FAILED, "control pipe %s was writable by other users (mode %03o): made 0600",
                path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
        ::fchmod(fd, 0600);
    }
    pipe_write_fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    register_sock(fd, 1, nullptr, ipin_info_callback);
    return 0;
}

void ipin_info_callback(void*, int events, int fd) {
    if ((events & 1) == 0) return;
    char buf[ata::ipp::kDatagramMax];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        ATA_LOG_INPUT(PIPE_INPUT, SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    ipin_dispatch(std::string_view(buf, static_cast<std::size_t>(n)));
}

void ipin_dispatch(std::string_view bytes) {
    ata::ipp::split_lines(
        bytes, [](char* line) { process_ipin_info(line); },
        [] {
            ATA_LOG_INPUT(PIPE_INPUT, FAILED,
                          "FAILED: a control-pipe line longer than 255 characters, its start "
                          "dropped");
        });
}

void ipin_set_line_hook(line_action_hook hook) { line_hook = hook; }

void ata::ipin::set_module(gsm_module* m) { module = m; }

void process_ipin_info(const char* line) {
    // Any program of the device may write here; a password it writes is not for the log.
    ATA_LOG_INPUT(PIPE_INPUT, INFO, "%s", ata::mask_stored_secrets(line).c_str());
    std::string_view v(line);
    ata::ipin::command cmd = ata::ipin::classify(v);
    switch (cmd) {
        case ata::ipin::command::netdown:
        case ata::ipin::command::plug:
            if (line_hook != nullptr) line_hook(cmd);
            return;
        case ata::ipin::command::at:
            if (!ata::ipin::at_line_safe(v)) {
                ATA_LOG_INPUT(PIPE_INPUT, INFO, "AT line with control characters not queued");
                return;
            }
            {
                // A writer's CR LF leaves a CR; the queue ends each command itself.
                while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
                std::string line_cmd(v);
                gsm_push_input(module, line_cmd.c_str(), 2000);
            }
            return;
        case ata::ipin::command::gsm_debug:
            gsm_debug_on(module);
            return;
        case ata::ipin::command::state:
            // The line reports its state first.
            if (line_hook != nullptr) line_hook(cmd);
            if (const gsm_module* m = module)
                ATA_LOG_INPUT(PIPE_INPUT, INFO, "gsm state=%s",
                              m->state_name != nullptr ? m->state_name : "");
            return;
        case ata::ipin::command::ussd: {
            // The answer is only stored and logged: a local front end reads "GSM_USSD_LAST".
            std::string_view code = v.substr(5);
            while (!code.empty() && (code.back() == '\r' || code.back() == ' '))
                code.remove_suffix(1);
            ussd_request(module, code, {}, nullptr);  // refusals are logged there
            return;
        }
        case ata::ipin::command::sms: {
            // Other programs of the device send messages this way (the fleet bridge).
            std::string_view number, text;
            if (!ata::ipin::sms_line(v, &number, &text)) {
                ATA_LOG_INPUT(PIPE_INPUT, FAILED, "FAILED: SMS line not sent: it needs a dialable number and a text without control characters");
                return;
            }
            const std::string to(number), body(text);
            send_sms(module, to.c_str(), body.c_str(), 1);  // refusals are logged there
            return;
        }
        case ata::ipin::command::none:
            return;
    }
}
