/*
 * Drives each LED as a state machine whose three tables decide which hook, sync and time-out
 * events it reacts to. create_led picks blinking or steady from the settings; while blinking, each
 * time-out sets the level, reloads the state and flips the phase. Going off hook moves a blinking
 * LED to the held state, and going on hook brings it back and sends SYNC through the shared list.
 * That list does not own its LEDs.
 */
#include "device/led.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "device/gpio.hpp"
#include "platform/syscfg.hpp"
#include "device/led_events.hpp"

const state_entry led_blinking_state[] = {
    ATA_ROW(status_led, led_event::TIMED_OUT, led_blink_timeout),
    ATA_ROW(status_led, led_event::SYNC, led_sync),
    ATA_ROW(status_led, led_event::HOOK_UP, led_hook_up),
    ATA_ROW(status_led, led_event::HOOK_DOWN, led_hook_down),
    ATA_END,
};

// There is no SYNC or time-out row here, so an LED whose line is in use keeps its level while
// others restart.
const state_entry led_on_state[] = {
    ATA_ROW(status_led, led_event::HOOK_DOWN, led_hook_down),
    ATA_END,
};

const state_entry led_no_blinking_state[] = {
    ATA_ROW(status_led, led_event::HOOK_UP, led_hook_up_steady),
    ATA_ROW(status_led, led_event::HOOK_DOWN, led_hook_down_steady),
    ATA_END,
};

void led_load_blinking(status_led* led) {
    _ata_load_state(led, LED_BLINKING, led_blinking_state, led->period | ATA_MS, 0, nullptr);
}

namespace {
// Every LED made, so that "SYNC" reaches them all; the daemon makes one per line at most.
status_led* all_leds[LED_MAX] = {};
}  // namespace

void emit_event_to_all_leds(const char* event, void* arg) {
    for (status_led* led : all_leds)
        if (led != nullptr) ata_emit_event(led, event, arg);
}

void led_reset_for_tests() {
    for (status_led*& l : all_leds) l = nullptr;
}

void forget_led(status_led* led) {
    for (status_led*& l : all_leds)
        if (l == led) l = nullptr;
}

status_led* create_led(int32_t gpio) {
    auto* led = new (std::nothrow) status_led{};
    if (led == nullptr) return nullptr;
    led->gpio = gpio;
    ata_state_machine_init(led);
    led->period = LED_FAST_MS;

    const char* ports = getsyscfg("TELPORT");
    // A missing TELPORT counts as one port, and one port means no blinking whatever LED_BLINKING
    // says. Base 0 also takes hex and octal: "0x2" gives 2.
    unsigned long n = ports != nullptr ? std::strtoul(ports, nullptr, 0) : 1;
    const char* m = getsyscfg("LED_BLINKING");
    int mode = 0;
    if (n != 1 && m != nullptr && std::strcmp(m, "1") == 0) mode = 1;
    if (n != 1 && m != nullptr && std::strcmp(m, "2") == 0) mode = 2;

    if (mode != 0) {
        led_load_blinking(led);
        led->blink_mode = mode;
    } else {
        _ata_load_state(led, LED_NO_BLINKING, led_no_blinking_state, -1, 0, nullptr);
        led->blink_mode = 0;
        LIGHT(led->gpio, 1);
    }
    // The LEDs made so far restart in step; this one joins them after.
    emit_event_to_all_leds(led_event::SYNC, nullptr);
    // Takes the first free slot, which may be one that forget_led emptied. With all eight taken,
    // the LED is still returned but is not in the list.
    for (status_led*& l : all_leds) {
        if (l != nullptr) continue;
        l = led;
        break;
    }
    return led;
}

void make_led_blinking(status_led* led, int32_t period) {
    if (led == nullptr) return;
    led->period = period;
    led_load_blinking(led);
}

void stop_led_blinking(status_led* led) {
    if (led == nullptr) return;
    _ata_load_state(led, LED_NO_BLINKING, led_no_blinking_state, -1, 0, nullptr);
}

int led_sync(status_led* led, const char*, void*) {
    // With phase 1 the next time-out gives level 1 again and the one after gives 0: at 100 ms,
    // level 1 at 0 and 100, level 0 at 200.
    led->phase = 1;
    LIGHT(led->gpio, 1);
    led_load_blinking(led);
    return 0;
}

int led_blink_timeout(status_led* led, const char*, void*) {
    LIGHT(led->gpio, led->phase != 0 ? 1 : 0);
    led_load_blinking(led);
    led->phase = led->phase + 1 > 1 ? 0 : led->phase + 1;
    return 0;
}

int led_hook_up(status_led* led, const char*, void*) {
    LIGHT(led->gpio, 0);
    _ata_load_state(led, LED_ON, led_on_state, -1, 0, nullptr);
    return 0;
}

int led_hook_down(status_led* led, const char*, void*) {
    led->phase = 0;
    LIGHT(led->gpio, 1);
    led_load_blinking(led);
    // The blinking state is loaded first because only its table has a SYNC row; this LED, if
    // listed, is then restarted along with the others.
    emit_event_to_all_leds(led_event::SYNC, nullptr);
    return 0;
}

int led_hook_up_steady(status_led* led, const char*, void*) {
    LIGHT(led->gpio, 0);
    return 0;
}

int led_hook_down_steady(status_led* led, const char*, void*) {
    LIGHT(led->gpio, 1);
    return 0;
}
