// Precision of the 40 ms interval timer on the real clock: how late each tick fires against its
// grid (start + n * 40 ms), as p50, p99 and the maximum over the run, beside the floor of the
// machine: a bare loop on an absolute timerfd, run right after for as many ticks. Run it on
// an idle machine.
// Usage: bench_tick [TICKS] (default 250, 10 s).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/framework.hpp"

namespace {

constexpr int kPeriodMs = 40;

struct run {
    std::vector<int64_t> at_ns;
    size_t want;
};

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int on_tick(void* arg) {
    auto* r = static_cast<run*>(arg);
    r->at_ns.push_back(mono_ns());
    if (r->at_ns.size() >= r->want) stop_itimer();
    return 0;
}

// The floor: the p99 of a bare timerfd loop on the same grid.
double bare_timerfd_p99(long ticks) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    if (fd < 0) return -1;
    const int64_t origin = mono_ns() + kPeriodMs * 1000000LL;
    std::vector<double> dev;
    for (long n = 0; n < ticks; ++n) {
        const int64_t due = origin + n * kPeriodMs * 1000000LL;
        itimerspec its{};
        its.it_value.tv_sec = due / 1000000000;
        its.it_value.tv_nsec = due % 1000000000;
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr);
        uint64_t expirations = 0;
        if (::read(fd, &expirations, sizeof expirations) < 0) break;
        const double late = static_cast<double>(mono_ns() - due) / 1e6;
        dev.push_back(late < 0 ? -late : late);
    }
    ::close(fd);
    if (dev.empty()) return -1;
    std::sort(dev.begin(), dev.end());
    return dev[std::min(dev.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(dev.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const long ticks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 250;
    if (ticks < 10) {
        std::fprintf(stderr, "usage: %s [TICKS >= 10]\n", argv[0]);
        return 2;
    }
    run r{{}, static_cast<size_t>(ticks)};
    r.at_ns.reserve(r.want);
    register_itimer(&r, on_tick);
    // The grid starts at the millisecond start_itimer reads; take it when no boundary passes.
    int64_t origin = 0;
    for (;;) {
        const int64_t before = ata::now_ms();
        start_itimer(kPeriodMs, kPeriodMs);
        if (ata::now_ms() == before) {
            origin = before + kPeriodMs;
            break;
        }
    }
    while (r.at_ns.size() < r.want) app_poll(-1);
    std::vector<double> late_ms;
    for (size_t n = 0; n < r.at_ns.size(); ++n) {
        const int64_t due_ns = (origin + static_cast<int64_t>(n) * kPeriodMs) * 1000000;
        late_ms.push_back(static_cast<double>(r.at_ns[n] - due_ns) / 1e6);
    }
    std::vector<double> dev = late_ms;
    for (double& d : dev) d = d < 0 ? -d : d;
    std::sort(dev.begin(), dev.end());
    auto pct = [&](double p) { return dev[std::min(dev.size() - 1, static_cast<size_t>(p * dev.size()))]; };
    const double early = *std::min_element(late_ms.begin(), late_ms.end());
    std::printf("interval timer, %ld ticks of %d ms: deviation from the grid p50 %.3f ms, p99 %.3f ms, "
                "max %.3f ms; earliest %+.3f ms (target: p99 < 0.1 ms)\n",
                ticks, kPeriodMs, pct(0.50), pct(0.99), dev.back(), early);
    const double floor = bare_timerfd_p99(ticks);
    std::printf("floor, a bare timerfd loop of %ld ticks: p99 %.3f ms; the loop's p99 %.2fx the floor "
                "(goal: at most 1.2x)\n",
                ticks, floor, floor > 0 ? pct(0.99) / floor : 0.0);
    return 0;
}
