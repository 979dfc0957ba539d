// The control pipe "/etc/ipin": one-line commands from other programs of the device (network
// down and up, raw AT commands, GSM debugging, a state report). Nothing is written back.
#pragma once

#include <cstdint>
#include <string_view>

// Opens the pipe (it must exist) and watches it. 0, or -1 when it cannot be opened.
int ipin_callback_init();
// Framework callback of the pipe (context null).
void ipin_info_callback(void* context, int events, int fd);
// Cuts bytes read from the pipe into lines and carries each out.
void ipin_dispatch(std::string_view bytes);
// Carries out one command line (not trimmed).
void process_ipin_info(const char* line);

namespace ata::ipin {

enum class command : uint8_t { netdown, plug, at, gsm_debug, state, ussd, sms, none };
// Which command a line is, by the first test that succeeds. Pure.
command classify(std::string_view line);
// An AT line that may go to the module: no control character other than carriage returns at
// its end, so it cannot end one command and start another.
bool at_line_safe(std::string_view line);
// "SMS <number> <text>": a number that may stand in a command, one blank, then a text of at
// least one character without control characters (a trailing carriage return is not text), so
// that it can end neither the command nor its body. Pure.
bool sms_line(std::string_view line, std::string_view* number, std::string_view* text);

}  // namespace ata::ipin

// What the lines do for "NETDOWN"/"UNPLUG", "PLUG" and "STATE" (the module's state is logged
// here after the line's); wired once at start-up.
using line_action_hook = void (*)(ata::ipin::command cmd);
void ipin_set_line_hook(line_action_hook hook);
// The module the pipe's AT, USSD and SMS lines go to, given by the start-up (null: none).
struct gsm_module;
namespace ata::ipin {
void set_module(gsm_module* module);
}  // namespace ata::ipin
