#include "mg/main.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mg/line.hpp"
#include "mg/link.hpp"
#include "mg/proc_name.hpp"
#include "mg/sip.hpp"
#include "mg/voice.hpp"
#include "platform/framework.hpp"
#include "platform/startup.hpp"
#include "platform/syscfg.hpp"
#include "settings/table.hpp"
#include "util/log.hpp"

// libre last: its headers define min and max, which no later header may meet.
extern "C" {
#include <re.h>
}
#undef min
#undef max

namespace {

void usage() {
    std::printf(
        "Usage: atamg [--root DIR] [--syscfg FILE] [--log-level N] [--log stderr|syslog]\n"
        "The SIP media process of the gateway on a PC: it serves the daemon's lines over their\n"
        "links (ROOT/tmp/.ippui_cli%%d) and speaks SIP and RTP to the registrar or peer named by\n"
        "the settings (SIP_SERVER, SIP_USER, SIP_PASSWORD, SIP_PORT, SIP_ALLOWED, SIP_REGISTER;\n"
        "GSM_VOICE and GSM_VOICE_PORT for the module's voice). It runs until SIGTERM or SIGINT.\n"
        "Options are those of the daemon (ata --help). Exit status: 0 ended by a signal; 1 cannot\n"
        "start; 2 usage error.\n");
}

// One loop, one wait: libre's re_main is the program's loop, and the framework's epoll set (the
// descriptors of atamg's own units and the timerfd set to its next timer) is one descriptor in
// it, serviced here without waiting. Every timer of atamg's own is the framework's; only libre's
// SIP stack keeps timers of its own (transactions, registration, DNS), which the same re_main
// runs. The nesting is this way round because libre has no call that services its descriptors
// outside re_main.
void on_framework(int, void*) {
    while (app_poll(0) > 0) {
    }
}

// re_cancel only makes re_main return, so the shutdown runs in mg_main and not in the signal
// handler.
void on_signal(int) { re_cancel(); }

// TELPORT is read in C notation: "0x4" gives 4, "12" is cut to kMaxLines (8), text that is no
// number gives 0. Unset gives 4.
int line_count() {
    const char* v = getsyscfg("TELPORT");
    if (v == nullptr) return 4;
    const unsigned long n = std::strtoul(v, nullptr, 0);
    return n > static_cast<unsigned long>(ata::mg::kMaxLines) ? ata::mg::kMaxLines : static_cast<int>(n);
}

}  // namespace

int mg_main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        }
        if (std::strcmp(argv[i], "--") == 0) break;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A usage error shows atamg's own words, not the daemon's.
    ata::app_set_description(
        "The SIP media process of the gateway on a PC: it serves the daemon's lines over their\n"
        "links and speaks SIP and RTP to SIP_SERVER; it runs until SIGTERM or SIGINT (atamg --help).");
    install_all_settings();
    app_init(argc, argv, 0, "atamg");
    if (libre_init() != 0) {
        ATA_LOG(FAILED, "FAILED: libre");
        return 1;
    }
    const int lines = line_count();
    ata::mg::lines_init(lines, ata::mg::sip_lines_port());
    if (ata::mg::link_open(lines, ata::mg::lines_link_hook, nullptr) < 0)
        ATA_LOG(FAILED, "FAILED: not every line's link could be bound");
    ata::mg::link_watch(ata::mg::lines_presence_hook, nullptr);
    ata::mg::answer_to_name(argc, argv);
    const ata::mg::sip_settings cfg = ata::mg::sip_read_settings();
    const char* port_value = getsyscfg("GSM_VOICE_PORT");
    const std::string port = port_value != nullptr ? port_value : "";
    ata::mg::voice_start(ata::mg::voice_mode_setting(), port, lines);
    const ata::mg::voice_hooks voice = ata::mg::voice_sip_hooks();
    int status = 0;
    if (ata::mg::sip_start(cfg, voice) != 0) {
        status = 1;
    } else {
        fd_listen(ata::framework_fd(), FD_READ, on_framework, nullptr);
        on_framework(0, nullptr);
        re_main(on_signal);
        fd_close(ata::framework_fd());
        ATA_LOG(INFO, "atamg ends");
    }
    ata::mg::lines_shutdown();
    ata::mg::sip_stop();
    ata::mg::voice_stop();
    ata::mg::link_close();
    ata::mg::forget_name();
    libre_close();
    return status;
}
