// The line channel: the daemon's object for one telephone port, joining the GSM side and the
// VoIP side (the media process, reached through the channel's link).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/state_machine.hpp"
#include "media/audio.hpp"
#include "util/text.hpp"

struct ipp_link;     // link/callback.hpp
struct status_led;   // device/led.hpp
struct group_cli;    // group/cli.hpp

struct fxo_channel : ata_state_machine {
    ipp_link* link;            // owned; set by callback_create
    status_led* led;           // owned; may be null
    audio_device audio;        // its ctl_fd is the DSP control device
    int32_t id;                // channel index 0..7; settings use id + 1
    int32_t login;             // 1 while registered to the VoIP server
    ata::text<128> match_prefix;
    ata::text<128> match_rule;
    ata::text<128> match_plan;
    ata::text<128> gw_fw_num;  // number of a "fw" request, to be dialled on GSM
    int32_t match_exact;
    int32_t voip_auth;         // 1 while a VoIP caller is asked for the line password
    int32_t ipp_keys;          // 1 once a key came from the media process during that entry
    int32_t user_dialing;      // counts dial-tone repetitions while a VoIP caller keys a number
    uint8_t vacant;            // 1 after "display VACANT NUMBER"
    group_cli* cli;            // may be null
    uint8_t led_gpio;          // from "O_L%d_LED"
    int32_t in_use;            // 0 idle, 1 hooked up, 2 hooked up by a predefined forward
    int32_t forwarding;        // 1 while a GSM call is forwarded to the predefined VoIP number
    std::optional<std::string> caller_id;  // calling GSM party, consumed when sent
    std::optional<std::string> pdial_num;  // number from a "PDIAL" line
};

fxo_channel* fxo_create(int32_t id);
void fxo_callback(void* channel, int events, int fd);
void fxo_channel_processKey(fxo_channel* channel, uint32_t key);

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
constexpr int FXO_READ_FAILURES_MAX = 128; // the process ends when more fail in a row

// The key code of a record of len bytes, or -1 when it is no key report. Pure.
int fxo_key_of_report(const uint8_t* record, std::size_t len);
// Consecutive read failures of the control devices so far (all channels).
int fxo_read_failures();

// For tests only: the read-failure count back to 0.
void fxo_reset_for_tests();
// For tests only: releases a channel that fxo_create made (its devices closed, its link, LED
// and timer freed, its registry and audio slots emptied). The group client is the group
// unit's to free.
void fxo_destroy_for_tests(fxo_channel* channel);
