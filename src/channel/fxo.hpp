// The line channel: the daemon's object for one telephone port, joining the GSM side and the
// VoIP side (the media process, reached through the channel's link).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "channel/line.hpp"

void fxo_callback(void* channel, int events, int fd);
void fxo_channel_processKey(fxo_channel* channel, uint32_t key);
// A key the software detector heard on line (an fxo_channel): logged (masked while a password is
// keyed) and handled as a key of the line.
void fxo_detected_key(void* line, char key, int32_t len);

void fxo_hook_up(fxo_channel* channel, int send);
void fxo_hook_down(fxo_channel* channel);
int32_t fxo_mode_predefined_dial(fxo_channel* channel);
int32_t fxo_dial_out(fxo_channel* channel, char* number);  // number: writable, 128 bytes
void send_call_party_id(fxo_channel* channel);

// A record of the DSP control device: a key report when kind is 0xEA and bit 4 of flags is
// clear; the key code is code_lo (0-9 digits, 10 star, 11 pound). Same bytes on every target.
struct dsp_key_report {
    uint8_t kind;
    uint8_t flags;
    uint8_t reserved[4];
    uint8_t code_lo;
    uint8_t code_hi;
    uint8_t rest[120];
};
static_assert(sizeof(dsp_key_report) == 128, "control records are 128 bytes");
static_assert(offsetof(dsp_key_report, code_lo) == 6, "the key code is byte 6");

constexpr uint8_t DSP_KEY_REPORT = 0xEA;
constexpr uint8_t DSP_KEY_RELEASE = 0x10;  // flags bit: a release, not a press

// The key code of a record of len bytes, or -1 when it is no key report. Pure.
int fxo_key_of_report(const uint8_t* record, std::size_t len);
// Consecutive read failures of the control devices so far (all channels). None ends the
// process: a node that failed puts its line out of service until it answers (line_nodes).
int fxo_read_failures();

// Where a control device that failed is reported (the line then waits for it: line_nodes);
// wired once at start-up.
using fxo_node_lost_hook = void (*)(fxo_channel* channel, const char* what);
void fxo_set_node_lost_hook(fxo_node_lost_hook hook);

// For tests only: the read-failure count back to 0.
void fxo_reset_for_tests();
