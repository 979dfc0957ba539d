// Line option functions: small readers of the line's settings used by the call states.
// Settings are read at every call.
#pragma once

#include <cstdint>

struct fxo_channel;

// 1 when the caller's number is to be sent to the media process ("RPID").
int32_t cid_fw_mode();
// 1 when "ENDPOINT_TYPE" is "SIP" and "SIP_183" is not "1".
int32_t have_183();
// 1 when "DIAL_AT_FWFAIL" is "1".
int32_t dial_at_fwfail();
// "L1_DISABLE_OUT" / "L1_DISABLE_IN" as numbers, 0 when missing.
int32_t disable_out();
// "L1_FW_TO_PSTN_PASSWD" / "L1_FW_TO_VOIP_PASSWD" in a 32-byte buffer of each function's own
// (cut to 31 characters, rewritten at every call), or null when missing or empty.
const char* voip_auth_passwd();
const char* pstn_auth_passwd();
// What a GSM call on the line meets while the line is not registered ("L%d_UNREG_CALL"):
// answered with the "login_fail" prompt, refused at once, or left to ring.
enum class unreg_call : uint8_t { prompt, refuse, ring };
unreg_call unreg_call_mode(const fxo_channel* channel);
// Reads "O_L%d_LED" (id + 1) into the channel's led_gpio.
void get_fxo_io_params(fxo_channel* channel);
