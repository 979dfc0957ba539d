#include "gsm/voice.hpp"

#include <cctype>
#include <string>

#include "platform/syscfg.hpp"
#include "util/log.hpp"

namespace {

uint32_t on_for = 0;       // the call the PCM was switched on for; 0 off
const char* off_cmd = nullptr;
std::string unknown_logged;

}  // namespace

bool gsm_voice_commands(std::string_view model, bool usb_audio, gsm_voice_cmds* out) {
    const gsm_family& f = gsm_family_for_model(model);
    const gsm_voice_cmds& cmds = usb_audio ? f.usb_audio : f.serial;
    if (cmds.on == nullptr) return false;
    *out = cmds;
    return true;
}

const char* gsm_voice_on(uint32_t call_id) {
    const char* mode = getsyscfg("GSM_VOICE");
    const std::string voice = mode != nullptr ? mode : "";
    if (voice != "serial" && voice != "usb-audio") return nullptr;
    if (on_for == call_id) return nullptr;
    const char* m = getsyscfg("GSM_MODEL");
    const std::string model = m != nullptr ? m : "";
    // The family's commands: the model's, or those of the family "GSM_FAMILY" forces.
    const gsm_family& family = gsm_family_now();
    const gsm_voice_cmds cmds = voice == "usb-audio" ? family.usb_audio : family.serial;
    if (cmds.on == nullptr) {
        if (unknown_logged != model) ATA_LOG(FAILED, "FAILED: GSM_VOICE %s: no PCM command known for the model \"%s\"", voice.c_str(), model.c_str());
        unknown_logged = model;
        return nullptr;
    }
    on_for = call_id;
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
