#include "gsm/family.hpp"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/syscfg.hpp"
#include "util/text_view.hpp"

namespace {

using ata::gsm::at_domain;

constexpr uint8_t CS = gsm_domain_bit(at_domain::cs);
constexpr uint8_t PS = gsm_domain_bit(at_domain::ps);
constexpr uint8_t EPS = gsm_domain_bit(at_domain::eps);
constexpr uint8_t NR = gsm_domain_bit(at_domain::fiveg);

constexpr gsm_voice_cmds NO_VOICE = {nullptr, nullptr};
// SIMCOM switches PCM to its audio port with CPCMREG; Quectel names the port in QPCMV (0 the
// serial port, 2 the USB sound card).
constexpr gsm_voice_cmds CPCMREG = {"AT+CPCMREG=1", "AT+CPCMREG=0"};
constexpr gsm_voice_cmds QPCMV_SERIAL = {"AT+QPCMV=1,0", "AT+QPCMV=0"};
constexpr gsm_voice_cmds QPCMV_USB = {"AT+QPCMV=1,2", "AT+QPCMV=0"};

// The LTE families' bring-up: the caller's number with each ring, "+CRING: <type>" rings,
// "+CCWA" for a second caller, and registration reports with the access technology.
#define LTE_REPORTS "AT+CLIP=1", "AT+CRC=1", "AT+CCWA=1,1", "AT+CREG=2", "AT+CGREG=2", "AT+CEREG=2"

constexpr gsm_family FAMILIES[] = {
    // The board's 2G modules. "SIMCOM_SIM7..." is an LTE module of the next row; the board's
    // answers "SIMCOM" (or "SIMCOM_SIM800..."), the GTM900 "GTM900...".
    {"2g", {"GTM900"}, true, {}, CS, gsm_call_watch::cpas, false, "2G", NO_VOICE, NO_VOICE},
    {"simcom-lte",
     {"SIMCOM_SIM7", "SIMCOM_A7", "SIM7", "A76", "A78"},
     false,
     {LTE_REPORTS},
     CS | PS | EPS,
     gsm_call_watch::clcc,
     true,
     nullptr,
     CPCMREG,
     CPCMREG},
    {"2g", {"SIMCOM", "SIM8", "SIM5"}, true, {}, CS, gsm_call_watch::cpas, false, "2G", CPCMREG,
     CPCMREG},
    {"quectel-lte",
     {"QUECTEL", "EC2", "EG2", "EG9", "EC9", "BG9", "EM0", "EP0"},
     false,
     {LTE_REPORTS, "AT+QCFG=\"ims\",1"},
     CS | PS | EPS,
     gsm_call_watch::clcc,
     true,
     nullptr,
     QPCMV_SERIAL,
     QPCMV_USB},
    // Any other module: 27.007 alone, every domain asked.
    {"generic", {}, false, {LTE_REPORTS}, CS | PS | EPS | NR, gsm_call_watch::clcc, true, nullptr,
     NO_VOICE, NO_VOICE},
};
#undef LTE_REPORTS


bool claims(const gsm_family& f, std::string_view model) {
    if (f.models[0] == nullptr) return true;
    for (const char* p : f.models)
        if (p != nullptr && ata::starts_nocase(model, p)) return true;
    return false;
}

}  // namespace

std::span<const gsm_family> gsm_families() { return FAMILIES; }

std::string_view gsm_model_text(std::string_view line) {
    return ata::trim_space(line);
}

const gsm_family& gsm_family_for_model(std::string_view model) {
    model = gsm_model_text(model);
    for (const gsm_family& f : FAMILIES)
        if (claims(f, model)) return f;
    return FAMILIES[std::size(FAMILIES) - 1];
}

const gsm_family* gsm_family_named(std::string_view name) {
    for (const gsm_family& f : FAMILIES)
        if (name == f.name) return &f;
    return nullptr;
}

const gsm_family& gsm_family_now() {
    const char* forced = getsyscfg("GSM_FAMILY");
    if (forced != nullptr && forced[0] != '\0') {
        if (const gsm_family* f = gsm_family_named(forced)) return *f;
    }
    const char* model = getsyscfg("GSM_MODEL");
    if (model == nullptr || model[0] == '\0') return FAMILIES[0];
    return gsm_family_for_model(model);
}

const char* gsm_domain_query(at_domain d) {
    switch (d) {
        case at_domain::cs:
            return "AT+CREG?";
        case at_domain::ps:
            return "AT+CGREG?";
        case at_domain::eps:
            return "AT+CEREG?";
        case at_domain::fiveg:
            return "AT+C5GREG?";
    }
    return "AT+CREG?";
}
