// Short messages as remote commands ("INFO", "RESET", "REBOOT", dial-through, relay to the
// media process) and the sending of short messages through the command queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gsm/sms_parse.hpp"
#include "util/secret.hpp"

struct gsm_module;

// Handles one received message of the module (its replies go back through it; none: they are
// dropped). One without a sender is dropped; one that came incomplete is only passed on as text.
void handle_sms(gsm_module* module, const sms_received& m);
// Queues "AT+CMGS" and the body ending in Ctrl-Z on the module (none: nothing queued, as for
// any command without a module). quoted: put number between double quotes
// (a number passed unquoted must carry its own quotes). A number that is not dialable is
// refused; a body is shortened, between two characters, so that it and its Ctrl-Z fit one
// command frame; in PDU mode one that needs more than four parts ends in SMS_CUT_MARK. Any
// stored password in it is masked.
// Returns 0 when queued, -1 when refused.
int send_sms(gsm_module* module, const char* number, const char* text, int quoted);
inline constexpr const char SMS_CUT_MARK[] = " [cut]";

int sms_mode();     // 1 "DIAL", 2 "RELAY", 0 otherwise
int is_sms_dial();  // "SMS_DIAL_ENABLE", 0 when missing or empty
// Removes every '+', '(' and ')' in place.
void filt_plus(char* text);
// Where a message that is no command goes (dial-through or relay on the line); wired once at
// start-up.
using sms_text_hook = void (*)(const sms_received& m);
void sms_set_other_hook(sms_text_hook hook);
// Put before the text of a message relayed without all its parts.
inline constexpr const char SMS_INCOMPLETE_MARK[] = "[incomplete] ";

// For tests only: destroys the timer of a pending restart after "RESET".
void sms_reset_for_tests();
