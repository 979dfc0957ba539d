// The one logging call of the daemon and its macro.
// Levels: 1 system-call failure ("SYS ERROR: %m"), 2 failed step ("FAILED: " and what failed),
// 3 trace point ("CHECK POINT"), 4 information. "%m" is the text of errno at the call.
#pragma once

#include <cstdint>

__attribute__((format(printf, 5, 6))) void __debug_log(int level, const char* function,
                                                  const char* unit, int line,
                                                                    const char* format, ...);

// Every log line of the daemon goes through this macro: it fills in function, unit and line.
#define ATA_LOG(level, ...) __debug_log((level), __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)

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
