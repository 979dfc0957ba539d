// The serial console: owns the GSM module's port, cuts its output into lines, turns each line
// into events, settings and the start of short-message handling, and frames the commands that
// the command queue writes. Two timers of its own: the ring announcement and the silence watch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/framework.hpp"

#include "core/state_machine.hpp"
#include "gsm/at_parse.hpp"

constexpr int GSM_CALL_IN_MS = 200;     // ring -> announcement, lets "+CLIP" arrive first
constexpr int GSM_NO_RESPONSE_MS = 15000;
constexpr std::size_t GSM_CMD_MAX = 125;  // characters of one command frame before CR LF
constexpr int TTY_REOPEN_FIRST_MS = 1000;  // back-off after the port hung up, doubling
constexpr int TTY_REOPEN_MAX_MS = 30000;

extern int32_t tty_fd;
extern int32_t gsm_debug;   // 1 from the start: log every line read and every command written
extern int32_t gsm_login;   // 1 while the module is taken to be registered
// Number of the ringing caller from the latest "+CLIP" (cleared by each ring), handed to the
// GSM line as the argument of "GSMIncoming"; null text while unknown.
extern std::optional<std::string> gsm_caller;

// Opens "/dev/ttyS0" (under the root), 9600 8N1 raw, watched with channel as context.
// Returns the descriptor, 0 when already open, -1 when it cannot be opened.
int32_t tty_init(ata_state_machine* line);
// End of file, a hang-up or a read error closes the port (logged once) and reopens it with a
// back-off; once it is back the module is brought up again as after a power pulse.
void tty_callback(void* channel, int events, int fd);
// True while a port that hung up is being reopened.
bool tty_down();
// Handles one received line, its carriage return included: logged (masked), read, and handed
// with its reading to the module machine.
void parse_tty_info(ata_state_machine* channel, std::string_view line);
// The module machine's side of the port: every line with its reading, and the port lost
// (up false) or back (up true). Set by the module machine at its creation.
using tty_reply_fn = void (*)(ata_state_machine* line, std::string_view text,
                              const ata::gsm::at_reply& reply);
using tty_port_fn = void (*)(ata_state_machine* line, bool up);
void tty_set_hooks(tty_reply_fn on_reply, tty_port_fn on_port);
// Frames (cut to 125 characters, then CR LF) and writes one command. Only the queue calls it.
// A PDU message body (hex digits and a final Ctrl-Z) may be up to GSM_PDU_BODY_MAX.
void gsm_write(const char* text);
constexpr std::size_t GSM_PDU_BODY_MAX = 351;  // the longest PDU in hex and its Ctrl-Z
// True when text is a PDU message body: hex digits only, then one Ctrl-Z, at most
// GSM_PDU_BODY_MAX characters.
bool gsm_pdu_body(const char* text);
// The module is in PDU mode (on) or text mode: long hex lines read whole, or cut as always.
void tty_set_pdu_lines(bool on);


// "L1_DISABLE_IN": non-zero ignores rings, so incoming calls are not announced.
int32_t disable_in();

// For tests only: closes the port, destroys the console's timers and puts every flag back to
// its start value.
void console_reset_for_tests();
