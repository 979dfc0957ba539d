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

constexpr int AUDIO_MAX_DEVICES = 8;
constexpr int AUDIO_TICK_MS = 40;           // streaming interval
constexpr int AUDIO_BLOCKS_PER_TICK = 4;    // 4 x 10 ms of sound per tick
constexpr int AUDIO_BLOCK_BYTES = 128;      // one write to "/dev/vpdsp%d"
constexpr int AUDIO_BLOCK_DATA = 80;        // prompt bytes per block (10 ms of A-law)
constexpr uint8_t ALAW_SILENCE = 0xD5;      // fills a last block past the prompt's end

// The eight registered records (by line index; null when absent) and whether the streaming
// interval timer runs.
struct audio_table {
    audio_device* dev[AUDIO_MAX_DEVICES];
    int32_t running;
};
extern audio_table audio_dev;

// Clears the table and registers the streaming callback (the timer is not started).
void audio_dev_init();
// Puts dev in the table at index (0..7); -1 for an index outside the table.
int register_audio(audio_device* dev, int32_t index);

int gen_tone(audio_device* dev, int32_t tone);
// Plays the prompt file path (without extension; language suffix first, then ".au").
int ivr(audio_device* dev, const char* path, int32_t repeat);
// Plays len bytes of data (from malloc, e.g. load_file); the device owns data on success.
int dsp_play_music(audio_device* dev, uint8_t* data, int32_t len, int32_t repeat);
// Reads out text (digits and dots) with the digit prompts; stops at any other character.
int dsp_play_digit(audio_device* dev, const char* text);
int dsp_stop_music(audio_device* dev);
// The interval-timer callback (arg: &audio_dev).
int dsp_play_audio(void* table);

// Loads a prompt into *data (malloc; the caller frees): "name.lang" (lang, else "LANG") when
// name has no ".", else or then "name.au". Bytes loaded, or -1.
int load_file(const char* name, uint8_t** data, const char* lang);
// Digit prompt path of a character, or null.
const char* get_file(char c);
int load_digit(audio_device* dev);

// Key detection mode of the DSP (three requests: 2, 0, then 1 or 3 / 7).
void dtmf_decode_detect(int32_t ctl_fd, int32_t flag);
int32_t inband_dtmf();

// Fills one 128-byte playback block from n (<= 80) prompt bytes; advances seq and time. Pure.
void audio_build_block(uint8_t* block, const uint8_t* data, int32_t n, uint8_t* seq,
                       uint16_t* time);
