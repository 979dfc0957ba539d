// Messages as the module hands them over, a service of the module: a "+CMT" header and the
// line after it (the text, or in PDU mode the PDU, whose concatenated parts are joined); a
// "+CMTI" notice of a message the module stored, read with "AT+CMGR"; the sweep of the
// module's store at each message set-up ("AT+CMGL"). A stored message is deleted ("AT+CMGD")
// before it is used, so a full store never stops incoming commands and none is used twice.
// Status reports and messages for an application port (a WAP push) are dropped with a log
// line. Each message goes on as a value to the SMS commands (handle_sms).
#pragma once

#include <cstdint>
#include <string_view>

struct gsm_module;

// Parts of a concatenated message received that wait longer than this go on as they are,
// marked as incomplete.
constexpr int64_t GSM_SMS_JOIN_WAIT_MS = 60000;
// The longest waits for the module's answer (it ends them): reading one stored message, and
// listing the store, which may hold many.
constexpr int GSM_SMS_READ_MS = 3000;
constexpr int GSM_SMS_LIST_MS = 10000;

// A line of the module: true when it was taken here. Wired at start-up as a service of the
// module; the messages and the commands it reads go on with that module.
bool sms_in_reply(gsm_module& module, std::string_view line);
// True while a header waits for its line (the message's text or PDU).
bool sms_in_holds_next();
// The lines it reads begin with these ("+CMT" covers "+CMTI"), the line after a header aside.
namespace ata::gsm {
inline constexpr std::string_view SMS_IN_PREFIXES[] = {"+CMT", "+CDS"};
}  // namespace ata::gsm
// The message set-up was queued: the module's store is swept.
void sms_in_setup(gsm_module& module);
// The module was powered up: a header that waits for its line is forgotten.
void sms_in_power_pulse();

// For tests only: nothing pending, no parts kept, the timer destroyed.
void sms_in_reset_for_tests();
