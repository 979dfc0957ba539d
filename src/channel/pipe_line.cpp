#include "channel/pipe_line.hpp"

#include <cstdlib>

#include "channel/coordinator.hpp"
#include "channel/fxo.hpp"
#include "device/auto_reload.hpp"
#include "device/led.hpp"
#include "platform/log_input.hpp"
#include "platform/syscfg.hpp"
#include "util/text.hpp"
#include "channel/line_events.hpp"
#include "device/led_events.hpp"
#include "util/log.hpp"

namespace {

unsigned long telport() {
    // Base 0 lets the setting be decimal, hex or octal: "0x4" gives 4 and "010" gives 8. Text
    // without a number gives 0, so no line is touched.
    const char* v = getsyscfg("TELPORT");
    unsigned long n = v != nullptr ? std::strtoul(v, nullptr, 0) : 8;
    return n < ATA_MAX_CHANNELS ? n : ATA_MAX_CHANNELS;
}

void network_down() {
    set_watchdog_state("100");
    unsigned long n = telport();
    for (unsigned long i = 0; i < n; ++i) {
        fxo_channel* ch = get_channel_by_id(static_cast<int32_t>(i));
        if (ch == nullptr) continue;
        ata_emit_event(ch, line_event::UNPLUG, nullptr);
        ch->login = 0;
        if (status_led* led = ch->led) {
            led->period = LED_FAST_MS;
            // The new period reaches a blinking LED only by loading its state again; otherwise it
            // is just stored.
            if (led->blink_mode > 0)
                _ata_load_state(led, LED_BLINKING, led_blinking_state, LED_FAST_MS | ATA_MS, 0,
                                nullptr);
            emit_event_to_all_leds(led_event::SYNC, nullptr);
        }
        ata::text<32> key;
        key.format("STATUS_LINE%lu", i);
        setsyscfg(key.c_str(), "DOWN");
    }
}

void network_up() {
    set_watchdog_state("100");
    unsigned long n = telport();
    for (unsigned long i = 0; i < n; ++i) {
        fxo_channel* ch = get_channel_by_id(static_cast<int32_t>(i));
        if (ch != nullptr) ata_emit_event(ch, line_event::PLUG, nullptr);
    }
}

}  // namespace

void pipe_line_action(ata::ipin::command cmd) {
    switch (cmd) {
        case ata::ipin::command::netdown:
            network_down();
            return;
        case ata::ipin::command::plug:
            network_up();
            return;
        case ata::ipin::command::state:
            if (fxo_channel* ch = get_channel_by_id(0))
                ATA_LOG_INPUT(ata::log_input::pipe, INFO, "ata state=%s",
                              ch->state_name != nullptr ? ch->state_name : "");
            return;
        case ata::ipin::command::at:
        case ata::ipin::command::gsm_debug:
        case ata::ipin::command::ussd:
        case ata::ipin::command::sms:
        case ata::ipin::command::none:
            return;
    }
}
