// Log lines that outside input can cause, limited per kind of input so that a flood cannot fill
// the log.
#pragma once

#include <cstdint>

#include "util/log.hpp"

// A line that outside input can cause (a datagram, a pipe line, a module line, a message, the
// media process): as ATA_LOG, but limited per kind of input so that a flood cannot fill the
// log. The arguments are not evaluated when the line is dropped.
#define ATA_LOG_INPUT(kind, name, ...) ATA_LOG_INPUT_AT((kind), ::ata::level::name, __VA_ARGS__)
// The same with a level chosen at run time.
#define ATA_LOG_INPUT_AT(kind, lv, ...)                                                         \
    (::ata::log_input_admit((kind), static_cast<int>(lv)) ? ATA_LOG_AT((lv), __VA_ARGS__) \
                                                           : (void)0)

namespace ata {

// Where a rate-limited line comes from; each kind has its own allowance.
enum class log_input : uint8_t { datagram, pipe, module, sms, media };
constexpr int kLogInputKinds = 5;

// Per kind: a burst of kLogInputBurst lines, then kLogInputPerSecond lines a second on the
// framework's clock. Lines beyond are counted, and one line "<n> lines of <kind> input
// suppressed" reports them, at most once a second per kind: before the next line that passes,
// or from a timer when none comes.
constexpr int kLogInputBurst = 20;
constexpr int kLogInputPerSecond = 5;
constexpr int kLogInputReportMs = 1000;

// True when a line of this kind and level is to be written now (ATA_LOG_INPUT calls it).
// Levels that are filtered out neither use the allowance nor count as suppressed.
bool log_input_admit(log_input kind, int level);
// The name used in the report line: "datagram", "pipe", "module", "sms", "media".
const char* log_input_name(log_input kind);
// Lines of this kind suppressed and not yet reported.
unsigned log_input_pending(log_input kind);
// Tests: every allowance full again, counts dropped, the report timer stopped.
void log_input_reset();

}  // namespace ata
