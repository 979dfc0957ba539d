// The "usb-audio" kind of the voice port: the module's USB sound card through ALSA, capture and
// playback of one device ("plughw:CARD=Android,DEV=0"), 8 kHz 16-bit mono, non-blocking. A 20 ms
// timer of the loop reads the whole frames the card has captured and hands each to the hook; the
// frame written back for each goes out on the card's own clock, a short lead of it kept queued.
// Overruns and underruns are recovered at once and logged once per burst; a card that goes away
// is tried again every second. mg/voice_port is its only user.
#pragma once

#include <cstdint>
#include <string>

#include "mg/media.hpp"

namespace ata::mg {

int alsa_port_open(const std::string& device, frame_hook hook, void* ctx);
void alsa_port_close();
void alsa_port_write(const int16_t* frame);
bool alsa_port_up();

struct alsa_port_stats {
    uint64_t captured = 0, played = 0;  // frames
    uint64_t xruns = 0;                 // overruns and underruns recovered
    uint64_t skipped = 0;               // captured frames left out to catch up
    uint64_t full = 0;                  // frames not written: the card's buffer was full
};
alsa_port_stats alsa_port_get_stats();

// Xruns closer together than this are one burst, logged once.
constexpr int64_t kXrunBurstGapMs = 1000;
// True when an xrun at now begins a new burst; last: when the one before it came (< 0 none yet).
bool xrun_starts_burst(int64_t* last, int64_t now);

constexpr int kCardRetryMs = 1000;       // a missing or lost card is tried again
constexpr int kAlsaBufferFrames = 8;      // the card's buffer each way: 160 ms
constexpr int kPlaybackLeadFrames = 2;    // queued to the card before it plays: 40 ms
// More captured frames waiting than this (a loop that was held up, or a device without a clock
// of its own) are skipped down to the newest: the delay to the peer stays short.
constexpr int kCaptureBacklogFrames = 4;

}  // namespace ata::mg
