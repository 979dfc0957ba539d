// Short-message texts read as remote commands, and their log form. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class sms_word : uint8_t { info, reset, reboot, other };

struct sms_command {
    sms_word word = sms_word::other;
    std::string_view password;  // reset/reboot: the text after the word and one separator,
                                // its carriage return removed; empty when the text ends earlier
};

// Reads a received message text (its final carriage return included). Pure.
sms_command parse_sms(std::string_view text);
// The log form of a received message text: "RESET"/"REBOOT" keep their word, the rest is masked.
std::string sms_log_form(std::string_view text);
