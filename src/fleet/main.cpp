// atafleet: the gateway's bridge to an MQTT broker and to Prometheus, a program of its own
// beside the daemon, so that a crash of it or a dead broker never touches a call.
#include <csignal>

#include "fleet/bridge.hpp"
#include "platform/startup.hpp"
#include "settings/table.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGCHLD, SIG_IGN);  // /sbin/reboot is not waited for
    ata::app_set_description(
        "The gateway's bridge to an MQTT broker (status, events, commands) and to Prometheus\n"
        "(/metrics); it runs until SIGTERM or SIGINT. The daemon's EVENT_STREAM must be 1.");
    install_all_settings();
    app_init(argc, argv, 0, "atafleet");
    ata::fleet::bridge b(ata::fleet::mosquitto_link);
    if (b.start() != 0) return 1;
    app_run_daemon();
    b.stop();
    return 0;
}
