// The module's voice port: 8 kHz 16-bit little-endian mono PCM in frames of 20 ms, both ways,
// while the module's PCM is switched on. "serial": a serial port (raw, no flow control).
#pragma once

#include <cstdint>
#include <string>

#include "mg/media.hpp"

namespace ata::mg {

// Each whole frame the module sends.
using frame_hook = void (*)(void* ctx, const int16_t* frame);

// Opens path (under the root) and watches it; while it cannot be opened, or after it hung up,
// it is tried again every second. 0, or -1 when it cannot be opened now (logged; retried).
int voice_port_open(const std::string& path, frame_hook hook, void* ctx);
void voice_port_close();
// One frame to the module; dropped when the port is not open or full.
void voice_port_write(const int16_t* frame);
bool voice_port_up();

constexpr int kVoiceRetryMs = 1000;

}  // namespace ata::mg
