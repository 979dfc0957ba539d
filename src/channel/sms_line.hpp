// What the line does with a short message that is no command: dial-through ("SMS_MODE"
// "DIAL") or relay to the media process ("RELAY").
#pragma once

#include <string_view>

// Either action by "SMS_MODE", on line 0.
void sms_line_action(std::string_view text);
void handle_sms_dial(std::string_view text);
void handle_sms_relay(std::string_view text);
