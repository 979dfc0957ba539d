// Software DTMF detector on the audio stream of "/dev/vpdsp1": A-law in, a bank of eight integer
// resonators, a key table over the mask of active resonators, and a gap timer that hands a key
// that lasted long enough to the channel. One process-wide detector; every channel that opens
// the device feeds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/dtmf_bank.hpp"
#include "media/dtmf_keys.hpp"

// Where a detected key goes: the line it was heard on (the context given at set-up), the key
// ('0'-'9', '*', '#', 'A'-'D', or '?' for a key the table does not know) and its length in
// samples. Wired once at start-up.
using dtmf_key_hook = void (*)(void* line, char key, int32_t len);
void dtmf_set_key_hook(dtmf_key_hook hook);

// Opens "/dev/vpdsp1", watches it with line as context, (re)creates the gap timer from
// "DTMF_MIN_T_GAP" and picks the detector from "DTMF_DETECTOR" ("board", the default, or
// "standard", see dtmf_std.hpp). 0, or -1 when the device cannot be opened (the line goes on
// without it). A node that was read and hangs up is tried again every second until it answers.
int dtmf_detect_init(void* line);
// Opens the line's detector node again when it went away (its reader closed); 0 when it reads.
int dtmf_detect_reopen(void* line);
// Opens an audio device read-only and starts its stream codec; descriptor or -1 (message on
// standard error).
int open_dsp(const char* path);
// One linear sample through the process-wide detector.
void dtmf_decode(void* line, int16_t sample);
// Delivers the key being timed, if it lasted long enough, and returns to idle. Also the gap
// timer's callback (arg is the channel).
int dtmf_emit(void* channel);
// '#' 11, '*' 10, any other character its value minus '0', in 8 bits ('A'..'D' give 17..20).
uint8_t keycode_conver(char key);

namespace ata::dtmf {

constexpr int kGapDefaultMs = 60;
constexpr int kGapMinMs = 20;
constexpr int kGapMaxMs = 100;

// Test access to the process-wide detector.
enum class detector_kind : uint8_t { board, standard };
struct std_state;
detector_kind detector_in_use();
std_state& detector_std();
bank_state& detector_bank();
key_timer& detector_keys();
int gap_ms();  // gap of the current timer; 0 before dtmf_detect_init

}  // namespace ata::dtmf

// For tests only: the process-wide detector back to its start (filters, key timing, no gap
// timer).
void dtmf_detect_reset_for_tests();
