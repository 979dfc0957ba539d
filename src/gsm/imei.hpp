// The module's identity for the event stream: with the stream on, "AT+CGSN" follows the model
// reply at each bring-up (the command reads its own answer), and the serial number it gives is kept in "GSM_IMEI" and told as a
// "module" event. With the stream off nothing is asked: the serial line carries what it always
// did. A service of the module (gsm_service), given to it at its creation.
#pragma once

#include <string_view>

struct gsm_module;

// The model reply: asks the module for its serial number once per bring-up, only with the
// stream on.
void imei_model_known(gsm_module& module);
// A power pulse: the next model reply asks again.
void imei_power_pulse(gsm_module& module);
// A serial number as the module prints it: 14 to 17 digits, nothing else. Pure.
bool imei_line(std::string_view line);

// For tests only: nothing asked.
void imei_reset_for_tests();
