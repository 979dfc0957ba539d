#include "platform/log.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "platform/framework.hpp"

namespace ata {
namespace {

int g_level = 4;
log_target g_target = log_target::stderr_stream;
char g_ident[32] = "ata";
log_sink g_sink = nullptr;
void* g_sink_ctx = nullptr;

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

// One token bucket per kind of input, in thousandths of a line so that the refill needs no
// fractions.
struct input_allowance {
    bool started = false;
    int64_t milli = 0;
    int64_t last_ms = 0;
    unsigned suppressed = 0;
    int level = 0;                       // most important level among the suppressed lines
    int64_t reported_ms = INT64_MIN / 2;  // when the last report line was written
};

constexpr int64_t kFull = int64_t{kLogInputBurst} * 1000;

input_allowance g_inputs[kLogInputKinds];
timer_handle g_report_timer = nullptr;

void refill(input_allowance& a, int64_t now) {
    if (!a.started) {
        a.started = true;
        a.milli = kFull;
        a.last_ms = now;
        return;
    }
    const int64_t dt = now - a.last_ms;
    a.last_ms = now;
    // A clock that went back (a test switching to the manual clock) gives nothing.
    if (dt <= 0) return;
    a.milli = dt >= kFull ? kFull : a.milli + dt * kLogInputPerSecond;
    if (a.milli > kFull) a.milli = kFull;
}

void report(size_t i, int64_t now) {
    input_allowance& a = g_inputs[i];
    const unsigned n = a.suppressed;
    const int level = a.level;
    a.suppressed = 0;
    a.level = 0;
    a.reported_ms = now;
    // The level may have been lowered since: those lines would not show now either.
    if (n == 0 || level > g_level) return;
    ATA_LOG(level, "%u lines of %s input suppressed", n,
            log_input_name(static_cast<log_input>(i)));
}

int64_t report_wait(const input_allowance& a, int64_t now) {
    const int64_t since = now - a.reported_ms;
    return since >= kLogInputReportMs ? 0 : kLogInputReportMs - since;
}

int on_report_timer(void*) {
    const int64_t now = now_ms();
    int64_t next = INT64_MAX;
    for (size_t i = 0; i < kLogInputKinds; ++i) {
        if (g_inputs[i].suppressed == 0) continue;
        const int64_t wait = report_wait(g_inputs[i], now);
        if (wait == 0) {
            report(i, now);
        } else if (wait < next) {
            next = wait;
        }
    }
    if (next != INT64_MAX) {
        set_timer_interval(g_report_timer, static_cast<int>(next));
        start_timer(g_report_timer, 1);
    }
    return 0;
}

// A second after the first suppressed line, unless a line that passes reports it sooner.
void arm_report() {
    if (g_report_timer == nullptr)
        g_report_timer = create_timer(kLogInputReportMs, nullptr, on_report_timer);
    if (timer_is_running(g_report_timer)) return;
    set_timer_interval(g_report_timer, kLogInputReportMs);
    start_timer(g_report_timer, 1);
}

}  // namespace

const char* log_input_name(log_input kind) {
    switch (kind) {
    case log_input::datagram: return "datagram";
    case log_input::pipe: return "pipe";
    case log_input::module: return "module";
    case log_input::sms: return "sms";
    case log_input::media: return "media";
    }
    return "other";
}

bool log_input_admit(log_input kind, int level) {
    if (level > g_level) return false;
    const auto i = static_cast<size_t>(kind);
    if (i >= kLogInputKinds) return true;
    input_allowance& a = g_inputs[i];
    const int64_t now = now_ms();
    refill(a, now);
    if (a.milli >= 1000) {
        // The gap is reported before the line that ends it, unless a report went out just now.
        if (a.suppressed != 0 && report_wait(a, now) == 0) report(i, now);
        a.milli -= 1000;
        return true;
    }
    if (a.suppressed != UINT_MAX) ++a.suppressed;
    if (a.level == 0 || level < a.level) a.level = level;
    arm_report();
    return false;
}

unsigned log_input_pending(log_input kind) {
    const auto i = static_cast<size_t>(kind);
    return i < kLogInputKinds ? g_inputs[i].suppressed : 0;
}

void log_input_reset() {
    for (input_allowance& a : g_inputs) a = input_allowance{};
    if (g_report_timer != nullptr) stop_timer(g_report_timer);
}

void log_set_level(int level) { g_level = level; }
int log_level() { return g_level; }

void log_set_target(log_target target, const char* ident) {
    if (ident != nullptr && *ident != '\0') std::snprintf(g_ident, sizeof g_ident, "%s", ident);
    if (g_target == log_target::syslog_daemon) closelog();
    g_target = target;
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
                                        static_cast<int>(getpid()), ata::level_name(level)));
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
