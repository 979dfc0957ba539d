// The one logging call of the daemon and its macro.
// Levels: SYS_ERROR (1) a system-call failure ("SYS ERROR: %m"), FAILED (2) a failed step
// ("FAILED: " and what failed), TRACE (3) a trace point ("CHECK POINT"), INFO (4) information.
// "%m" is the text of errno at the call.
#pragma once

#include <cstdint>

__attribute__((format(printf, 5, 6))) void __debug_log(int level, const char* function,
                                                  const char* unit, int line,
                                                                    const char* format, ...);

namespace ata {

// The levels of a log line, most urgent first; `log_set_level` keeps those up to a level.
enum class level : int { SYS_ERROR = 1, FAILED = 2, TRACE = 3, INFO = 4 };

}  // namespace ata

// Every log line of the daemon goes through these macros: they fill in function, unit and line.
// ATA_LOG(INFO, ...) names its level; ATA_LOG_AT takes one chosen at run time.
#define ATA_LOG(name, ...) ATA_LOG_AT(::ata::level::name, __VA_ARGS__)
#define ATA_LOG_AT(lv, ...) \
    __debug_log(static_cast<int>(lv), __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)

namespace ata {

enum class log_target { stderr_stream, syslog_daemon };

// Lines above this level are dropped (default 4: everything).
void log_set_level(int level);
int log_level();
void log_set_target(log_target target, const char* ident);

// Tests and the simulator's transcript capture formatted lines here, in addition to the target.
// The text is the whole formatted line, without a trailing newline.
using log_sink = void (*)(void* ctx, int level, const char* line);
void log_set_sink(log_sink sink, void* ctx);

}  // namespace ata
