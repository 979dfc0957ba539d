// The SIM at bring-up: with a PIN set, the module is asked for its SIM state after its model
// reply, and a SIM waiting for its PIN gets it once. A PIN the SIM refused is remembered (as a
// salted fingerprint, never the PIN) and not sent again, across restarts, until the setting
// changes: a daily restart must not walk the SIM into its PUK lock. "GSM_SIM" tells the state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct gsm_module;

constexpr int GSM_SIM_RETRIES = 10;      // "not ready yet" answers before we stop asking
constexpr int GSM_SIM_RETRY_MS = 2000;   // pause after a query that found the SIM not ready
constexpr int GSM_SIM_PIN_MS = 3000;     // pause after the PIN, while the SIM checks it

// The module was powered up: the next model reply asks again, and the PIN may go once more.
void gsm_sim_reset();
// The model reply: queues "AT+CPIN?" on the module when "SIM_PIN" is set; nothing at all
// without it.
void gsm_sim_start(gsm_module& module);
// A line of the module; true when it was a SIM answer taken here.
bool gsm_sim_reply(gsm_module& module, std::string_view line);
// The lines it reads begin with this (its query's answer comes to its command's reader).
namespace ata::gsm {
inline constexpr std::string_view SIM_PREFIXES[] = {"+CPIN:"};
}  // namespace ata::gsm

// The fingerprint stored for a refused PIN: "<salt>:<hash>", 16 hex digits each.
std::string gsm_sim_fingerprint(std::string_view pin, uint64_t salt);
// True when fingerprint is that of pin.
bool gsm_sim_fingerprint_matches(std::string_view fingerprint, std::string_view pin);
