#include "link/imei.hpp"

#include <cstring>
#include <string>

#include "gsm/console.hpp"
#include "gsm/gsm.hpp"
#include "link/events.hpp"
#include "platform/log.hpp"
#include "platform/syscfg.hpp"

namespace {

bool asked = false;    // "AT+CGSN" queued in this bring-up
bool waiting = false;  // its answer has not come yet

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    return line;
}

}  // namespace

bool imei_line(std::string_view line) {
    line = trimmed(line);
    if (line.size() < 14 || line.size() > 17) return false;
    for (char c : line)
        if (c < '0' || c > '9') return false;
    return true;
}

void imei_model_known() {
    if (asked || !ata::events::enabled()) return;
    asked = true;
    waiting = true;
    gsm_push_cmd("AT+CGSN", -1);
}

void imei_power_pulse() {
    asked = false;
    waiting = false;
}

bool imei_reply(std::string_view line) {
    // A message text that happens to be all digits is the message's, not ours.
    if (!waiting || sms_pending != 0) return false;
    std::string_view v = trimmed(line);
    if (v == "ERROR" || v.starts_with("+CME ERROR")) {
        waiting = false;
        ATA_LOG(2, "FAILED: the module gives no serial number");
        return false;
    }
    if (!imei_line(v)) return false;
    waiting = false;
    const std::string imei(v);
    const char* old = getsyscfg("GSM_IMEI");
    if (old == nullptr || imei != old) setsyscfg("GSM_IMEI", imei.c_str());
    ATA_LOG(4, "module serial number %s", imei.c_str());
    ata::events::module_identity(imei);
    return true;
}

void imei_reset_for_tests() {
    asked = false;
    waiting = false;
}
