// Pure readers of what a port answers while it is probed: whether it answered like a modem,
// and the module's identity, SIM, registration and signal from the replies to the probe's
// questions. Lines are taken as the console's splitter hands them (CR kept); nothing is
// touched but the values returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gsm/at_parse.hpp"

namespace ata::probe {

// One command's answer: the lines before its final result (echo and empty lines left out) and
// the final result (none: the port said no final result within the time).
struct reply {
    std::vector<std::string> lines;
    gsm::at_final final = gsm::at_final::none;
    std::string final_line;  // the final result as it came ("+CME ERROR: 10")
    bool ok() const { return final == gsm::at_final::ok; }
};

// Adds one line the port sent after cmd was written: an echo of cmd and empty lines are left
// out, a final result ends the reply. Returns true once the reply is complete.
bool reply_add(reply& r, std::string_view cmd, std::string_view line);

// The port answered "AT" like a modem: "OK" after nothing but the echo and empty lines.
bool answered_like_modem(const reply& r);

// The first text line of an identity answer ("AT+CGMM", "AT+CGMI"), blanks trimmed; "" when
// the command failed or gave none.
std::string identity_of(const reply& r);

// The SIM's state from the answer to "AT+CPIN?": "READY", "PIN", "PUK", "ABSENT", "LOCKED",
// "FAILURE" (the daemon's words for GSM_SIM), "not ready" while the SIM is busy, "unknown".
std::string sim_of(const reply& r);

// The serial number ("AT+CGSN"): a line of 14 to 17 digits (a "+CGSN: " prefix allowed);
// "" without one.
std::string imei_of(const reply& r);

// The registration of one domain ("+CREG: n,stat", "+CGREG: ...", "+CEREG: ..."): the status
// number, or -1 when the reply has no such line (the module does not know the domain).
int32_t registration_of(const reply& r, std::string_view prefix);
// "not registered", "registered (home)", "searching", "denied", "unknown",
// "registered (roaming)", other codes "status N"; -1 "not supported".
std::string registration_text(int32_t status);
// Registered at home or roaming.
constexpr bool registered(int32_t status) { return status == 1 || status == 5; }

// The signal ("+CSQ: rssi,ber"): rssi 0..31, 99 unknown; -1 without a "+CSQ" line.
int32_t signal_of(const reply& r);
// "20 (-73 dBm)", "99 (unknown)", "none" for -1.
std::string signal_text(int32_t rssi);

// A sound card of /proc/asound/cards: its number, its id (in brackets) and its description.
struct sound_card {
    int number = -1;
    std::string id;
    std::string driver;  // the word after "]: " ("USB-Audio", "HDA-Intel")
    std::string name;    // the rest of the line, after " - "
};
// Reads the whole text of /proc/asound/cards (" 1 [Android        ]: USB-Audio - ...").
std::vector<sound_card> parse_sound_cards(std::string_view text);

}  // namespace ata::probe
