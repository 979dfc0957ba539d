// What the line does with a short message that is no command: dial-through ("SMS_MODE"
// "DIAL") or relay to the media process ("RELAY").
#pragma once

#include "gsm/sms_parse.hpp"

// Either action by "SMS_MODE", on line 0. A message that came incomplete is relayed marked,
// never dialled.
void sms_line_action(const sms_received& m);
void handle_sms_dial(const sms_received& m);
void handle_sms_relay(const sms_received& m);
