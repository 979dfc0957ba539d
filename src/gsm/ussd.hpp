// USSD requests, one at a time: "AT+CUSD=1,\"<code>\",15" through housekeeping, the network's
// answer (over several lines when it holds line breaks) kept in "GSM_USSD_LAST" and handed to
// whoever asked, "USSD: failed" at once when the module refuses the request, or "USSD: no
// answer" after USSD_ANSWER_MS. A network that wants more ("+CUSD: 1") gets its session closed
// ("AT+CUSD=2"); the network's end of a session ("+CUSD: 2") is the answer only when no other
// follows it within USSD_RELEASE_WAIT_MS.
#pragma once

#include <string_view>

struct gsm_module;

constexpr int USSD_ANSWER_MS = 30000;
constexpr int USSD_RELEASE_WAIT_MS = 2000;
inline constexpr const char USSD_NO_ANSWER[] = "USSD: no answer";
inline constexpr const char USSD_BUSY[] = "USSD: busy";
inline constexpr const char USSD_NOT_SUPPORTED[] = "USSD: not supported";
inline constexpr const char USSD_FAILED[] = "USSD: failed";

// Where an answer goes: the number (as the module gave it, quotes included) and the text, with
// the module the request went to.
using ussd_reply_fn = void (*)(gsm_module* module, const char* to, const char* text);

enum class ussd_result { queued, busy, invalid };

// reply_to: the number the answer goes to; empty (or no reply) for a request whose answer is
// only stored and logged.
// module: the module it goes to (none: nothing is queued, as for any command without one).
ussd_result ussd_request(gsm_module* module, std::string_view code, std::string_view reply_to,
                         ussd_reply_fn reply);
// A line of the module; true when it was (part of) a USSD answer taken here.
bool ussd_reply(gsm_module& module, std::string_view line);
// True while a request waits for its answer.
bool ussd_running();
// True while an answer over several lines is open: its next line is ours, whatever it says.
namespace ata::gsm {
bool ussd_joining();
// The lines it reads begin with this.
inline constexpr std::string_view USSD_PREFIXES[] = {"+CUSD"};
}  // namespace ata::gsm

// For tests only: no request running, the time-out timer destroyed.
void ussd_reset_for_tests();
