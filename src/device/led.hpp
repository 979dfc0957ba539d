// Status LEDs: one small machine per line, steady or blinking (100 ms while the line is not
// registered, 1000 ms while it is), held at one level while the line is in use. All blinking
// LEDs restart in step on "SYNC".
#pragma once

#include <cstdint>

#include "core/state_machine.hpp"

struct status_led : ata_state_machine {
    int32_t gpio;        // LED number handed to LIGHT
    int32_t phase;       // 0 or 1
    int32_t period;      // ms
    int32_t blink_mode;  // 0 never, 1 while not in use, 2 as 1 but steady while registered
};

inline constexpr const char LED_BLINKING[] = "LED BLINKING STATE";
inline constexpr const char LED_ON[] = "LED ON STATE";
inline constexpr const char LED_NO_BLINKING[] = "LED NO BLINKING STATE";
constexpr int32_t LED_FAST_MS = 100;
constexpr int32_t LED_SLOW_MS = 1000;

extern const state_entry led_blinking_state[];
extern const state_entry led_on_state[];
extern const state_entry led_no_blinking_state[];

constexpr int LED_MAX = 8;  // one per line

// Makes an LED and keeps it in the list that "SYNC" and emit_event_to_all_leds reach.
status_led* create_led(int32_t gpio);
// Takes an LED out of that list before it is freed.
void forget_led(status_led* led);
void emit_event_to_all_leds(const char* event, void* arg);
// For tests only: the list of LEDs emptied (the LEDs themselves are their makers' to free).
void led_reset_for_tests();
void make_led_blinking(status_led* led, int32_t period);
void stop_led_blinking(status_led* led);
// Loads "LED BLINKING STATE" with the LED's period as time-out.
void led_load_blinking(status_led* led);

int led_sync(status_led* led, const char* event, void* arg);
int led_blink_timeout(status_led* led, const char* event, void* arg);
int led_hook_up(status_led* led, const char* event, void* arg);
int led_hook_down(status_led* led, const char* event, void* arg);
int led_hook_up_steady(status_led* led, const char* event, void* arg);
int led_hook_down_steady(status_led* led, const char* event, void* arg);
