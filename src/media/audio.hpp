// Tones, prompts and music on the voice DSP: one audio_device per line, streamed in 128-byte
// blocks on the process-wide 40 ms interval timer.
#pragma once

#include <cstdint>

#include "util/text.hpp"

struct audio_device {
    uint8_t* prompt;       // heap, owned: the prompt being played, or null
    int32_t prompt_len;
    int32_t prompt_pos;    // offset of the next block's data
    ata::text<128> digits; // digit string being read out
    int32_t digit_mode;    // 1 while a digit string is read out
    int32_t digit_pos;
    int32_t playing;       // 1 while the streaming timer writes blocks for this device
    int32_t play_fd;       // "/dev/vpdsp%d" opened for playback; -1 when none
    int32_t ctl_fd;        // "/dev/vpdspctl%d"
    int32_t tone;          // last tone word the DSP accepted
    int32_t index;         // line index, 0-based
    int32_t repeat;        // 1 = start the prompt again when it ends
    uint16_t block_time;   // +40 per block, wrapping
    uint8_t block_seq;     // +1 per block, wrapping
    ata::text<64> lang;    // language suffix for digit prompts; empty = setting "LANG"
};
