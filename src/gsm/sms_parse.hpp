// Short-message texts read as remote commands, and the form of a text fit for a log line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A received message: who sent it (the number as the module gave it, without quotes; empty
// when it gave none) and its text (as received: in text mode the line with its final CR).
// complete is false when parts of a concatenated message never came: such a text is passed on
// marked, and is never taken as a command.
struct sms_received {
    std::string sender;
    std::string text;
    bool complete = true;
};

enum class sms_word : uint8_t { info, reset, reboot, ussd, other };

struct sms_command {
    sms_word word = sms_word::other;
    std::string_view password;  // reset/reboot: the text after the word and one separator,
                                // its carriage return removed; empty when the text ends earlier
                                // ussd: the text after the code and one blank
    std::string_view code;      // ussd: the word after "USSD " (not checked here)
};

// Reads a received message text (its final carriage return included). Blanks and control
// characters before the text do not count: " REBOOT pw" is the command. Pure.
sms_command parse_sms(std::string_view text);
// The form of a received text fit for a log line: a "RESET" or "REBOOT" command shows its word
// and "****" ("USSD" its code too), any other text has every stored password masked.
std::string sms_masked(std::string_view text);
// What a log line shows of a received text (a message, a USSD answer, a module line): masked
// as sms_masked, its final line end left out, and every other control character and backslash
// written as an escape ("\n", "\r", "\t", "\\", "\x1b"), so that one text is one log line.
std::string sms_log_form(std::string_view text);
