/*
 * Starts the daemon: signals first, then the framework, the coordinator, one channel per
 * configured port, and last the framework's run call.
 */
#include "core/main.hpp"

#include <csignal>
#include <cstdlib>

#include "channel/fxo.hpp"
#include "core/coordinator.hpp"
#include "platform/framework.hpp"
#include "platform/log.hpp"
#include "platform/syscfg.hpp"

int create_channels() {
    const char* value = getsyscfg("TELPORT");
    unsigned long ports = value != nullptr ? std::strtoul(value, nullptr, 0) : 4;
    // The registry has 8 slots; a larger value would only ask for channels that cannot exist.
    if (ports > ATA_MAX_CHANNELS) {
        ATA_LOG(4, "TELPORT=%lu capped at %d", ports, ATA_MAX_CHANNELS);
        ports = ATA_MAX_CHANNELS;
    }
    for (unsigned long i = 0; i < ports; ++i) fxo_create(static_cast<int32_t>(i));
    return 0;
}

int ata_main(int argc, char** argv) {
    // Ignored SIGCHLD lets the kernel reap children, so none stay as zombies; ignored SIGPIPE
    // turns a write to a closed peer into an EPIPE error instead of killing the process.
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, 0, "ata");
    coordinator_init();
    if (create_channels() < 0) {
        ATA_LOG(4, "create channels failed!");
        std::exit(-1);
    }
    app_run();
    return 0;
}
