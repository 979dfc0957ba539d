// The line channel's record: the daemon's object for one telephone port, joining the GSM side and
// the VoIP side (the media process, reached through the channel's link), the names of its call
// states and whether the keys it hears now are a password's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/state_machine.hpp"
#include "dialplan/dial_plan.hpp"
#include "media/audio.hpp"
#include "platform/call_log.hpp"
#include "util/text.hpp"

struct ipp_link;     // link/callback.hpp
struct status_led;   // device/led.hpp
struct group_cli;    // group/cli.hpp
struct gsm_module;   // gsm/gsm.hpp

struct fxo_channel : ata_state_machine, dial_match {
    ipp_link* link;            // owned; set by callback_create
    status_led* led;           // owned; may be null
    audio_device audio;        // its ctl_fd is the DSP control device
    int32_t id;                // channel index 0..7; settings use id + 1
    int32_t login;             // 1 while registered to the VoIP server
    ata::text<128> gw_fw_num;  // number of a "fw" request, to be dialled on GSM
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
    ata::call_record call;     // the call in progress while call_open (channel/call_rec.hpp)
    int64_t call_start_ms = 0; // monotonic start, for the duration
    bool call_open = false;
    bool ctl_up = false;                  // the DSP control device answers (channel/line_nodes)
    timer_handle nodes_timer = nullptr;   // tries the nodes again while the line waits
    gsm_module* gsm = nullptr;  // the module its GSM side goes through; not owned, given by
                                // the start-up (null: no module)
};

// State names as loaded; two pairs of tables share one name.
inline constexpr const char FXO_IDLE[] = "FXO IDLE STATE";
inline constexpr const char FXO_WAITING_ANSWER[] = "FXO WAITING ANSWER STATE";
inline constexpr const char FXO_PREPARE_OUTGOING[] = "PREPARE OUTGOING CALL STATE";
inline constexpr const char FXO_VOIP_AUTH[] = "VOIP AUTH STATE";
inline constexpr const char FXO_USER_DIALING[] = "FXO USER DIALING STATE";
inline constexpr const char FXO_CALLING[] = "FXO CALLING STATE";
inline constexpr const char FXO_DIAL[] = "FXO DIAL STATE";
inline constexpr const char FXO_PSTN_AUTH[] = "PSTN AUTH STATE";
inline constexpr const char FXO_STAR_CMD[] = "STAR CMD STATE";
inline constexpr const char FXO_NO_SERVICE[] = "FXO NO SERVICE STATE";

// Keys are secrets while the line collects a password (the GSM caller's in "PSTN AUTH STATE",
// the VoIP caller's while voip_auth is set). Every log line that would show a key asks this
// first and prints fxo_shown_key() instead of the key.
bool fxo_keys_secret(const fxo_channel* channel);
inline constexpr char FXO_KEY_MASK = 'x';
inline char fxo_shown_key(const fxo_channel* channel, char key) {
    return fxo_keys_secret(channel) ? FXO_KEY_MASK : key;
}
