// The module's voice on a PC: with "GSM_VOICE" "serial" or "usb-audio" the module carries the
// call's sound as PCM on a port of its own (the media process carries it on), switched on with
// the model's command once a call is up and off when it ends. With "none", the default, no
// command is sent: the board's analog path carries the voice.
#pragma once

#include <cstdint>
#include <string_view>

#include "gsm/family.hpp"

// The PCM commands of a model (its family's row) (the "AT+CGMM" reply, CR and all), for the serial port or the USB
// sound card; false for a model whose commands are not known.
bool gsm_voice_commands(std::string_view model, bool usb_audio, gsm_voice_cmds* out);

// The command that switches the PCM on for the call call_id, or null: no voice wanted, a model
// without commands (logged once), or on already for that call.
const char* gsm_voice_on(uint32_t call_id);
// The command that switches it off, or null when it is not on.
const char* gsm_voice_off();
void gsm_voice_reset_for_tests();
