// A command from the broker on "FLEET_TOPIC/FLEET_ID/cmd": one JSON object with a "cmd" word,
// an optional "token" handed back in the reply, an optional "id" that must be this gateway's,
// and the command's own members. Nothing of a payload ever becomes an AT command: a message
// goes to the daemon's "SMS" pipe line only with a dialable number and a text that cannot end
// the line (no C0 or C1 control, no U+2028 or U+2029), USSD only with a code of digits, '*' and '#'. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ata::fleet {

enum class command_kind : uint8_t { sms, ussd, reboot, set, status };

constexpr std::size_t TOKEN_MAX = 64;
constexpr std::size_t PIPE_LINE_MAX = 254;  // the daemon's pipe reads lines of up to 255 bytes

struct fleet_command {
    command_kind kind = command_kind::status;
    std::string cmd;            // the word as given (for the reply)
    std::string token;
    bool have_token = false;
    std::string id;             // "id" when given
    int64_t ts = -1;            // "ts": when it was sent (s since the epoch); -1 not given
    std::string to, text;       // sms
    std::string code;           // ussd
    std::string key, value;     // set
};

// Reads a command. False with the reason in *error; *out keeps the token and word read so far,
// so that even a refusal is answered with them.
bool parse_command(std::string_view payload, fleet_command* out, std::string* error);
// The control pipe line of an sms or ussd command (with its newline).
std::string pipe_line(const fleet_command& c);

}  // namespace ata::fleet
