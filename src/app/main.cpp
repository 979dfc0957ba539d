#include "app/main.hpp"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/table.hpp"
#include "app/wiring.hpp"
#include "channel/call_rec.hpp"
#include "channel/coordinator.hpp"
#include "channel/dispatch.hpp"
#include "channel/fxo.hpp"
#include "channel/fxo_state.hpp"
#include "gsm/gsm.hpp"
#include "device/auto_reload.hpp"
#include "device/gpio.hpp"
#include "dialplan/dial_plan.hpp"
#include "group/svr.hpp"
#include "events/events.hpp"
#include "link/ipin.hpp"
#include "media/audio.hpp"
#include "platform/call_log.hpp"
#include "platform/framework.hpp"
#include "platform/startup.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

// Start-up lines carry the unit's own names, whatever function writes them.
#define MAIN_LOG(...) \
    __debug_log(static_cast<int>(ata::level::INFO), "main", "main", __LINE__, __VA_ARGS__)

int create_channels() {
    const char* value = getsyscfg("TELPORT");
    const std::string text = value != nullptr ? value : "";  // the store's text lives until its next call
    char* end = nullptr;
    unsigned long ports = value != nullptr ? std::strtoul(text.c_str(), &end, 0) : 4;
    // Say what became of a value that is not a plain count, in the operator's own words.
    if (value != nullptr && end == text.c_str())
        MAIN_LOG("TELPORT \"%s\" is not a number: no line channels", text.c_str());
    else if (value != nullptr && *end != '\0')
        MAIN_LOG("TELPORT \"%s\" is not a plain number: read as %lu", text.c_str(), ports);
    // The registry has 8 slots; a larger value would only ask for channels that cannot exist.
    if (ports > ATA_MAX_CHANNELS) {
        MAIN_LOG("TELPORT \"%s\" capped at %d", text.c_str(), ATA_MAX_CHANNELS);
        ports = ATA_MAX_CHANNELS;
    }
    for (unsigned long i = 0; i < ports; ++i) fxo_create(static_cast<int32_t>(i));
    return 0;
}

gsm_module* create_gsm_module() {
    for (int32_t i = 0; i < ATA_MAX_CHANNELS; ++i) {
        fxo_channel* line = get_channel_by_id(i);
        if (line != nullptr) return gsm_init(line, line->audio.ctl_fd, app_gsm_services());
    }
    return nullptr;
}

// A stop during a call releases it first: the media process and the module must not hold a
// call that nobody serves any more.
void release_calls(gsm_module* module) {
    for (int32_t i = 0; i < ATA_MAX_CHANNELS; ++i) {
        fxo_channel* ch = get_channel_by_id(i);
        if (ch == nullptr || ch->state_name == nullptr || std::strcmp(ch->state_name, FXO_IDLE) == 0 ||
            std::strcmp(ch->state_name, FXO_NO_SERVICE) == 0)
            continue;
        MAIN_LOG("channel %d released before the daemon ends", i);
        // The daemon is the VoIP side of the call: it is the one that ends it.
        fxo_call_end(ch, ata::call_end::released_voip);
        fxo_send_text(ch, "hu");
    }
    gsm_shutdown(module);
}

int ata_main(int argc, char** argv) {
    // Children (the reboot command) are not waited for; a write to a closed peer returns an
    // error instead of ending the process.
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // Large passing buffers (SQLite's for a write transaction) are mapped for their use and
    // given back, instead of leaving resident pages in the heap after the first call.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024);
    install_all_settings();
    app_init(argc, argv, 0, "ata");
    if (ata::call_log_open() < 0) MAIN_LOG("call records: no timer");
    ata::call_log_prepare();
    app_wire_hooks();
    ata::events::start();
    coordinator_init();
    audio_dev_init();
    ata_auto_reboot_init();
    // The GPIO device may come after the daemon (units started in any order): it is waited
    // for, and later requests reach it once it answers.
    if (gpio_init() < 0) MAIN_LOG("gpio init failed! waiting for /dev/gpio");
    if (create_channels() < 0) {
        MAIN_LOG("create channels failed!");
        std::exit(-1);
    }
    // The one module: made here, given to those who use it, and ours until the end.
    gsm_module* module = create_gsm_module();
    ata::app::give_module(module);
    if (module != nullptr) ata::gsm::start(*module);
    if (ipin_callback_init() < 0) {
        MAIN_LOG("create ipin callback fail!");
        MAIN_LOG("control pipe %s: %m", ata::root_path("/etc/ipin").c_str());
    }
    gpio_monitor_create();
    load_digit_map();
    svr_create();
    app_run_daemon();
    release_calls(module);
    ata::call_log_close();
    return 0;
}
