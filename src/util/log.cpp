#include "util/log.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>


namespace ata {
namespace {

int g_level = 4;
log_target g_target = log_target::stderr_stream;
char g_ident[32] = "ata";
log_sink g_sink = nullptr;
void* g_sink_ctx = nullptr;
int g_pid = 0;  // read once: a line costs one write, no more system calls

void forget_pid() { g_pid = 0; }

int own_pid() {
    static const bool watched = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    (void)watched;  // a forked child reads its own
    if (g_pid == 0) g_pid = static_cast<int>(getpid());
    return g_pid;
}

const char* level_name(int level) {
    switch (level) {
    case 1: return "error";
    case 2: return "fail";
    case 3: return "trace";
    case 4: return "info";
    }
    return "debug";
}

int syslog_priority(int level) {
    switch (level) {
    case 1: return LOG_ERR;
    case 2: return LOG_WARNING;
    case 3: return LOG_DEBUG;
    }
    return LOG_INFO;
}

// Appends with cut at the buffer's end; returns the new length.
size_t append_cut(size_t cap, size_t len, int n) {
    if (n < 0) return len;
    size_t add = static_cast<size_t>(n);
    return len + add < cap ? len + add : cap - 1;
}

}  // namespace

void log_set_level(int level) { g_level = level; }
int log_level() { return g_level; }

void log_set_target(log_target target, const char* ident) {
    if (ident != nullptr && *ident != '\0') std::snprintf(g_ident, sizeof g_ident, "%s", ident);
    if (g_target == log_target::syslog_daemon) closelog();
    g_target = target;
    g_pid = 0;
    if (target == log_target::syslog_daemon) openlog(g_ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void log_set_sink(log_sink sink, void* ctx) {
    g_sink = sink;
    g_sink_ctx = ctx;
}

}  // namespace ata

void __debug_log(int level, const char* function, const char* unit, int line, const char* format,
                 ...) {
    // "%m" must show the errno of the caller, not one left by our own calls.
    const int saved_errno = errno;
    if (level > ata::g_level) return;

    // Room for the daemon's largest work buffer plus the line's prefix.
    static char buf[8192 + 512];
    size_t len = 0;
    const size_t cap = sizeof buf - 1;  // one byte kept for the newline
    len = ata::append_cut(cap, len,
                          std::snprintf(buf, cap, "%s[%d] %s ", ata::g_ident,
                                        ata::own_pid(), ata::level_name(level)));
    const size_t body = len;
    len = ata::append_cut(cap, len,
                          std::snprintf(buf + len, cap - len, "%s(%s:%d): ",
                                        function != nullptr ? function : "?",
                                        unit != nullptr ? unit : "?", line));
    va_list ap;
    va_start(ap, format);
    errno = saved_errno;
    len = ata::append_cut(cap, len, std::vsnprintf(buf + len, cap - len, format, ap));
    va_end(ap);
    // One line per call: a newline inside the text would forge a second log line.
    for (size_t i = body; i < len; ++i)
        if (buf[i] == '\n' || buf[i] == '\r') buf[i] = ' ';

    if (ata::g_target == ata::log_target::syslog_daemon) {
        syslog(ata::syslog_priority(level), "%s", buf + body);
    } else {
        buf[len] = '\n';
        // One write per line keeps lines whole when several processes share stderr.
        ssize_t w = write(STDERR_FILENO, buf, len + 1);
        (void)w;
    }
    buf[len] = '\0';
    if (ata::g_sink != nullptr) ata::g_sink(ata::g_sink_ctx, level, buf);
    errno = saved_errno;
}
