// The voice DSP's device nodes, served for the daemon on a PC whose module carries the voice
// (docs/device-protocol.md): per line "/dev/vpdspctl%d" (tone words, key-detection modes, pins)
// and "/dev/vpdsp%d" (prompt playback in, the caller's audio out to readers such as the
// daemon's DTMF detector); and, when nothing else serves it, a "/dev/gpio" without pins.
#pragma once

#include <cstdint>

namespace ata::mg {

struct dsp_hooks {
    void* ctx = nullptr;
    void (*tone)(void* ctx, int line, uint32_t word) = nullptr;
    // Prompt samples the daemon plays on the line (linear, 8 kHz), in order.
    void (*prompt)(void* ctx, int line, const int16_t* samples, int n) = nullptr;
};

// Serves the nodes of lines 0..lines-1 (and at least /dev/vpdsp1, which the detector reads)
// under the root. 0, or -1 when one could not be served (logged).
int dsp_serve(int lines, const dsp_hooks& hooks);
// Serves /dev/gpio unless something answers there already: every pin reads 0, writes and
// interrupt set-ups are taken, no interrupt ever comes. 1 served, 0 served by another, -1 failed.
int gpio_serve();
void dsp_stop();
// 20 ms of the caller's audio (160 samples): two 10 ms blocks to every reader of an audio node.
void dsp_stream(const int16_t* frame);

// The bytes of one audio block of a node.
constexpr uint32_t kBlockBytes = 128;

}  // namespace ata::mg
