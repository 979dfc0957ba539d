// The module families as data: one row per family of modules, naming the model replies it
// claims, the commands that bring it up, the network domains it registers in, how it reports
// a call's state, its voice commands and whether its new messages wait in the SIM's store.
// The machine reads the row of the module it found; it never names a vendor. Adding a family
// is adding a row (docs/modules.md).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "gsm/at_parse.hpp"

// How a family's calls are watched while they last.
enum class gsm_call_watch : uint8_t {
    cpas,  // "AT+CPAS": the activity (4 in a call) until the call is up
    clcc,  // "AT+CLCC": the list of calls, all the call long; a call that leaves it has ended
};

struct gsm_voice_cmds {
    const char* on;
    const char* off;
};

constexpr int GSM_FAMILY_MODELS = 8;
constexpr int GSM_FAMILY_SETUP = 8;

struct gsm_family {
    const char* name;  // the value of "GSM_FAMILY" that forces it
    // Prefixes of the "AT+CGMM" reply it claims, case ignored; a row without any claims
    // every reply no row before it claims.
    const char* models[GSM_FAMILY_MODELS];
    // The board's module: its bring-up is today's, byte for byte, and a model line of its
    // own ("SIMCOM...", "GTM900...") moves the machine on.
    bool board;
    // Queued once the model is known, in order: caller identity, ring reports, call waiting,
    // registration reports of each domain, IMS where a call needs it.
    const char* bring_up[GSM_FAMILY_SETUP];
    // The domains it registers in (1 << at_domain), each asked by the registration poll.
    uint8_t domains;
    gsm_call_watch watch;
    bool sms_store;  // "SMS_STORE" unset: new messages to the SIM's store with "+CMTI"
    const char* rat;  // the technology when its replies name none ("2G"), or null
    gsm_voice_cmds serial, usb_audio;  // PCM voice on the module's serial or USB sound port
};

constexpr uint8_t gsm_domain_bit(ata::gsm::at_domain d) {
    return static_cast<uint8_t>(1u << static_cast<unsigned>(d));
}

// Every row, in the order replies are matched.
std::span<const gsm_family> gsm_families();
// The row for a model reply (blanks and line end around it ignored): the first row that
// claims it; the last row (any module of 27.007) when none does.
const gsm_family& gsm_family_for_model(std::string_view model);
// The row named name, or null.
const gsm_family* gsm_family_named(std::string_view name);
// The module's row now: "GSM_FAMILY" when it names one, else the row of "GSM_MODEL"; the
// board's family while no model is known.
const gsm_family& gsm_family_now();
// The registration query of a domain: "AT+CREG?", "AT+CGREG?", "AT+CEREG?", "AT+C5GREG?".
const char* gsm_domain_query(ata::gsm::at_domain d);
// The model reply without what is not part of it: blanks and the line end around it.
std::string_view gsm_model_text(std::string_view line);
