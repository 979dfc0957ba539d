/*
 * Picks the AT command that starts or stops the module's PCM sound for a call and returns it;
 * sending it is left to the caller. gsm_voice_on finds the model in kFamilies and remembers the
 * call and the matching off command, which gsm_voice_off hands out once. on_for ties the two
 * together and uses 0 for off, so a call id must not be 0.
 */
#include "gsm/voice.hpp"

#include <cctype>
#include <string>

#include "platform/log.hpp"
#include "platform/syscfg.hpp"

namespace {

struct family {
    // Unused slots are null and skipped by the lookup. Entries must be upper case, since
    // starts_nocase folds only the model's letters.
    const char* prefixes[8];  // of the model reply, compared without regard to case
    gsm_voice_cmds serial;
    gsm_voice_cmds usb_audio;
};

// SIMCOM switches PCM to its audio port with CPCMREG; Quectel names the port in QPCMV (0 the
// serial port, 2 the USB sound card).
constexpr family kFamilies[] = {
    {{"SIMCOM", "SIM7", "SIM8", "SIM5"}, {"AT+CPCMREG=1", "AT+CPCMREG=0"}, {"AT+CPCMREG=1", "AT+CPCMREG=0"}},
    {{"QUECTEL", "EC2", "EG2", "EG9", "EC9", "BG9", "EM0", "EP0"},
     {"AT+QPCMV=1,0", "AT+QPCMV=0"},
     {"AT+QPCMV=1,2", "AT+QPCMV=0"}},
};

uint32_t on_for = 0;       // the call the PCM was switched on for; 0 off
const char* off_cmd = nullptr;
std::string unknown_logged;

bool starts_nocase(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != p[i]) return false;
    return true;
}

}  // namespace

bool gsm_voice_commands(std::string_view model, bool usb_audio, gsm_voice_cmds* out) {
    while (!model.empty() && std::isspace(static_cast<unsigned char>(model.front()))) model.remove_prefix(1);
    for (const family& f : kFamilies) {
        for (const char* p : f.prefixes) {
            if (p == nullptr || !starts_nocase(model, p)) continue;
            *out = usb_audio ? f.usb_audio : f.serial;
            return true;
        }
    }
    return false;
}

const char* gsm_voice_on(uint32_t call_id) {
    const char* mode = getsyscfg("GSM_VOICE");
    const std::string voice = mode != nullptr ? mode : "";
    if (voice != "serial" && voice != "usb-audio") return nullptr;
    // Asking again for the same call gives no second command; a different call id does.
    if (on_for == call_id) return nullptr;
    const char* m = getsyscfg("GSM_MODEL");
    const std::string model = m != nullptr ? m : "";
    gsm_voice_cmds cmds{};
    if (!gsm_voice_commands(model, voice == "usb-audio", &cmds)) {
        if (unknown_logged != model) ATA_LOG(2, "FAILED: GSM_VOICE %s: no PCM command known for the model \"%s\"", voice.c_str(), model.c_str());
        unknown_logged = model;
        return nullptr;
    }
    on_for = call_id;
    // Kept from the moment of switching on, so a later change of GSM_VOICE or GSM_MODEL cannot
    // alter the command that ends this PCM.
    off_cmd = cmds.off;
    return cmds.on;
}

const char* gsm_voice_off() {
    if (on_for == 0) return nullptr;
    on_for = 0;
    return off_cmd;
}

void gsm_voice_reset_for_tests() {
    on_for = 0;
    off_cmd = nullptr;
    unknown_logged.clear();
}
