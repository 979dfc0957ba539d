// The module's voice port: 8 kHz 16-bit little-endian mono PCM in frames of 20 ms, both ways,
// while the module's PCM is switched on. Two kinds behind this one contract: "serial", a serial
// port (raw, no flow control) whose frames come on the module's clock; "usb-audio", the module's
// USB sound card through ALSA (mg/alsa_port), read and written on a 20 ms clock of the loop.
#pragma once

#include <cstdint>
#include <string>

#include "mg/media.hpp"

namespace ata::mg {

enum class port_kind : uint8_t { serial, alsa };
// Each whole frame the module sends goes to a frame_hook (mg/media).

// Opens the port named (serial: a path under the root; alsa: an ALSA device name) and watches it;
// while it cannot be opened, or after it was lost, it is tried again every second. 0, or -1 when
// it cannot be opened now (logged; retried).
int voice_port_open(port_kind kind, const std::string& name, frame_hook hook, void* ctx);
void voice_port_close();
// One frame to the module; dropped when the port is not open or full.
void voice_port_write(const int16_t* frame);
bool voice_port_up();

constexpr int kVoiceRetryMs = 1000;

}  // namespace ata::mg
