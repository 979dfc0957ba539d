#include "platform/log_input.hpp"

#include <climits>
#include <cstddef>

#include "platform/framework.hpp"

namespace ata {
namespace {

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
    // dt is capped first: a long quiet spell must not overflow the product.
    const int64_t gained = (dt < kFull ? dt : kFull) * kLogInputPerSecond;
    a.milli = a.milli + gained < kFull ? a.milli + gained : kFull;
}

void report(size_t i, int64_t now) {
    input_allowance& a = g_inputs[i];
    const unsigned n = a.suppressed;
    const int level = a.level;
    a.suppressed = 0;
    a.level = 0;
    a.reported_ms = now;
    // The level may have been lowered since: those lines would not show now either.
    if (n == 0 || level > log_level()) return;
    ATA_LOG_AT(level, "%u lines of %s input suppressed", n,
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
    if (level > log_level()) return false;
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

}  // namespace ata
