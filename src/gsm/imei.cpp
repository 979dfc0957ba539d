/*
 * Asks the module for its serial number once per bring-up: the model reply queues the query with a
 * reader, whose line callback stores the number and raises the event, while its done callback only
 * logs an error result. The flag asked is set when the query is queued and cleared by a power
 * pulse.
 */
#include "gsm/imei.hpp"

#include <cstring>
#include <string>

#include "gsm/console.hpp"
#include "gsm/gsm.hpp"
#include "events/events.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"
#include "util/text_view.hpp"

namespace {

bool asked = false;  // "AT+CGSN" queued in this bring-up

// A line while "AT+CGSN" is out at the module: the serial number is the command's own.
bool serial_line(void*, std::string_view line) {
    std::string_view v = ata::trim_end(line, "\r\n ");
    if (!imei_line(v)) return false;
    const std::string imei(v);
    const char* old = getsyscfg("GSM_IMEI");
    // The null test comes first, as a string must not be compared with a null pointer; an
    // unchanged number is not written again.
    if (old == nullptr || imei != old) setsyscfg("GSM_IMEI", imei.c_str());
    ATA_LOG(INFO, "module serial number %s", imei.c_str());
    ata::events::module_identity(imei);
    return true;
}

void serial_done(void*, ata::gsm::at_final result, std::string_view) {
    using ata::gsm::at_final;
    if (result == at_final::error || result == at_final::cme_error || result == at_final::cms_error)
        ATA_LOG(FAILED, "FAILED: the module gives no serial number");
}

}  // namespace

bool imei_line(std::string_view line) {
    line = ata::trim_end(line, "\r\n ");
    if (line.size() < 14 || line.size() > 17) return false;
    for (char c : line)
        if (c < '0' || c > '9') return false;
    return true;
}

void imei_model_known(gsm_module& module) {
    // With the stream off the flag stays clear.
    if (asked || !ata::events::enabled()) return;
    asked = true;
    gsm_reader r;
    r.line = serial_line;
    r.done = serial_done;
    r.answer_ends_pause = true;
    gsm_push_cmd(&module, "AT+CGSN", -1, &r);
}

void imei_power_pulse(gsm_module&) { asked = false; }

void imei_reset_for_tests() { asked = false; }
