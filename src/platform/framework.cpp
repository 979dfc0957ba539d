#include "platform/framework.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/path_root.hpp"
#include "util/log.hpp"

struct ata_timer {
    int interval_ms = 0;
    void* arg = nullptr;
    timer_callback callback = nullptr;
    int count = 0;          // expiries left; -1 forever
    int64_t due = 0;        // loop time of the next expiry
    uint64_t seq = 0;       // start order; 0 while not armed
    bool dead = false;      // destroyed while the loop still holds it
    bool itimer = false;
    int64_t it_origin = 0;  // interval timer: start + first_ms
    int64_t it_period = 0;
    int64_t it_ticks = 0;   // ticks fired since the start
};

namespace {

// Longest interval a timer may have: about 24 days; longer requests are clamped, not overflowed.
constexpr int64_t kMaxIntervalMs = INT_MAX;
// The interval timer catches up at most this many missed ticks; beyond that (the process was
// stopped, the clock jumped) it skips whole periods, staying on its schedule.
constexpr int64_t kMaxItimerCatchUp = 50;

constexpr int64_t kWakeUnknown = INT64_MIN;
constexpr unsigned long kTimerSlackNs = 1000;

struct timer_key {
    int64_t due;
    uint64_t seq;
    bool operator<(const timer_key& o) const {
        return due != o.due ? due < o.due : seq < o.seq;
    }
};

struct sock_watch {
    void* arg;
    sock_callback callback;
};

// The armed timers in (due, start order), a vector kept sorted: a few dozen are armed at most,
// so a start or stop moves a few hundred bytes and allocates nothing once the vector has grown.
using armed_timer = std::pair<timer_key, ata_timer*>;

struct loop_state {
    std::vector<armed_timer> armed;
    uint64_t next_seq = 1;
    int pass_depth = 0;                  // > 0 while timers or sockets are being dispatched
    std::vector<ata_timer*> graveyard;   // destroyed during a pass, freed after it
    ata_timer* itimer = nullptr;

    int epfd = -1;
    // Wakes the real-clock loop at the next timer's due instant to the nanosecond; an epoll
    // time-out in whole milliseconds would wake up to a millisecond late. -1: not available.
    int wake_fd = -1;
    int64_t wake_at = kWakeUnknown;      // due the wake timer is set to; INT64_MAX: disarmed
    std::unordered_map<int, sock_watch> socks;
    int signal_pipe[2] = {-1, -1};
    volatile sig_atomic_t stop = 0;

    bool manual = false;
    int64_t manual_now = 0;
    int64_t wall_offset_ms = 0;          // manual: wall ms = manual_now + offset; real: adjustment
};

loop_state& L() {
    static loop_state s;
    return s;
}

int64_t real_mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t clamp_interval(int64_t ms) {
    if (ms < 1) return 1;  // a zero interval fires on the next pass, never in a busy loop
    return ms > kMaxIntervalMs ? kMaxIntervalMs : ms;
}

bool earlier(const armed_timer& a, const armed_timer& b) { return a.first < b.first; }

void armed_insert(ata_timer* t) {
    std::vector<armed_timer>& armed = L().armed;
    const armed_timer entry{timer_key{t->due, t->seq}, t};
    armed.insert(std::upper_bound(armed.begin(), armed.end(), entry, earlier), entry);
}

// (due, seq) names one armed timer: seq is never given twice.
void armed_erase(ata_timer* t, uint64_t seq) {
    std::vector<armed_timer>& armed = L().armed;
    const armed_timer entry{timer_key{t->due, seq}, t};
    const auto at = std::lower_bound(armed.begin(), armed.end(), entry, earlier);
    if (at != armed.end() && at->second == t) armed.erase(at);
}

void disarm(ata_timer* t) {
    if (t->seq == 0) return;
    armed_erase(t, t->seq);
    t->seq = 0;
}

void arm_at(ata_timer* t, int64_t due) {
    disarm(t);
    t->due = due;
    t->seq = L().next_seq++;
    armed_insert(t);
}

void free_dead() {
    if (L().pass_depth > 0) return;
    for (ata_timer* t : L().graveyard) delete t;
    L().graveyard.clear();
}

// Runs every timer due at or before now, in (due, start order). Timers armed during the pass
// (restarted, or due "now") wait for the next pass, so a callback cannot spin the loop.
int run_due_timers(int64_t now) {
    loop_state& s = L();
    std::vector<std::pair<ata_timer*, uint64_t>> batch;
    for (const auto& [key, t] : s.armed) {
        if (key.due > now) break;
        batch.emplace_back(t, key.seq);
    }
    if (batch.empty()) return 0;
    int ran = 0;
    ++s.pass_depth;
    for (auto [t, seq] : batch) {
        if (t->dead || t->seq != seq) continue;  // stopped, restarted or destroyed meanwhile
        const int64_t fired_due = t->due;
        disarm(t);
        if (t->itimer) {
            ++t->it_ticks;
            int64_t next = t->it_origin + t->it_ticks * t->it_period;
            if (now - next > kMaxItimerCatchUp * t->it_period) {
                const int64_t skip = (now - next) / t->it_period;
                t->it_ticks += skip;
                next = t->it_origin + t->it_ticks * t->it_period;
            }
            arm_at(t, next);
        } else if (t->count != 1) {
            if (t->count > 1) --t->count;
            // Re-armed from its own due time; a loop that fell a whole interval behind
            // starts afresh from now instead of firing a burst.
            int64_t next = fired_due + clamp_interval(t->interval_ms);
            if (next <= now && !s.manual) next = now + clamp_interval(t->interval_ms);
            arm_at(t, next);
        } else {
            t->count = 0;
        }
        if (t->callback != nullptr) t->callback(t->arg);
        ++ran;
    }
    --s.pass_depth;
    free_dead();
    return ran;
}

int64_t next_due() {
    const auto& armed = L().armed;
    return armed.empty() ? INT64_MAX : armed.begin()->first.due;
}

bool ensure_epoll() {
    loop_state& s = L();
    if (s.epfd >= 0) return true;
    s.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (s.epfd < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return false;
    }
    if (s.wake_fd < 0) {
        s.wake_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        // The kernel may defer a sleeper's wake-up by the timer slack (50 us by default) to
        // batch wake-ups; the tick wants it on time.
        prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    }
    if (s.wake_fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = s.wake_fd;
        if (epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.wake_fd, &ev) < 0) {
            close(s.wake_fd);
            s.wake_fd = -1;
        }
    }
    s.wake_at = kWakeUnknown;
    return true;
}

// Sets the wake timer to the absolute instant due (monotonic ms), or disarms it; a call with
// the instant it already holds costs nothing. Setting it also clears an expiry not yet read.
void set_wake(int64_t due) {
    loop_state& s = L();
    if (s.wake_fd < 0 || due == s.wake_at) return;
    itimerspec its{};
    if (due != INT64_MAX) {
        // 0 would disarm: an instant at or before the clock's origin is simply due now.
        const int64_t at = due > 0 ? due : 1;
        its.it_value.tv_sec = static_cast<time_t>(at / 1000);
        its.it_value.tv_nsec = static_cast<long>(at % 1000) * 1000000;
    }
    if (timerfd_settime(s.wake_fd, TFD_TIMER_ABSTIME, &its, nullptr) < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        s.wake_at = kWakeUnknown;
        return;
    }
    s.wake_at = due;
}

int dispatch_fds(int timeout_ms) {
    loop_state& s = L();
    if (!ensure_epoll()) return 0;
    epoll_event evs[64];
    int n = epoll_wait(s.epfd, evs, 64, timeout_ms);
    if (n < 0) {
        if (errno != EINTR) ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return 0;
    }
    int ran = 0;
    ++s.pass_depth;
    for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == s.wake_fd) {
            // Expired: the next pass sets it again, which clears it.
            s.wake_at = kWakeUnknown;
            if (s.manual) set_wake(INT64_MAX);
            continue;
        }
        auto it = s.socks.find(fd);
        if (it == s.socks.end()) continue;
        int events = 0;
        if (evs[i].events & EPOLLIN) events |= ATA_EV_READ;
        if (evs[i].events & EPOLLOUT) events |= ATA_EV_WRITE;
        if (evs[i].events & (EPOLLERR | EPOLLHUP)) events |= ATA_EV_ERROR;
        sock_watch w = it->second;
        errno = 0;
        if (w.callback != nullptr) w.callback(w.arg, events, fd);
        ++ran;
        // A descriptor its owner closed while a duplicate elsewhere keeps it reported: the
        // callback's own read says so, and only then is the descriptor asked about.
        if (errno == EBADF && fcntl(fd, F_GETFD) < 0 && errno == EBADF) s.socks.erase(fd);
    }
    --s.pass_depth;
    free_dead();
    return ran;
}

void on_signal(int) {
    const int saved = errno;
    L().stop = 1;
    if (L().signal_pipe[1] >= 0) {
        char c = 1;
        ssize_t w = write(L().signal_pipe[1], &c, 1);
        (void)w;
    }
    errno = saved;
}

void on_signal_pipe(void*, int events, int fd) {
    if (!(events & ATA_EV_READ)) return;
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

void install_signals() {
    loop_state& s = L();
    if (s.signal_pipe[0] < 0) {
        if (pipe2(s.signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            return;
        }
        register_sock(s.signal_pipe[0], 1, nullptr, on_signal_pipe);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int app_run() {
    loop_state& s = L();
    if (s.signal_pipe[0] < 0) install_signals();
    // A stop asked for before the loop started (a signal during start-up) still counts.
    while (!s.stop) app_poll(-1);
    s.stop = 0;
    ATA_LOG(INFO, "event loop ended");
    return 0;
}

void app_stop() {
    L().stop = 1;
    if (L().signal_pipe[1] >= 0) {
        char c = 0;
        ssize_t w = write(L().signal_pipe[1], &c, 1);
        (void)w;
    }
}

int app_poll(int timeout_ms) {
    loop_state& s = L();
    int ran = 0;
    if (s.manual) {
        ran += dispatch_fds(timeout_ms);
        ran += run_due_timers(s.manual_now);
        return ran;
    }
    const int64_t due = next_due();
    int wait = timeout_ms;
    if (ensure_epoll() && L().wake_fd >= 0) {
        set_wake(due);
    } else if (due != INT64_MAX) {
        int64_t until = due - real_mono_ms();
        if (until < 0) until = 0;
        if (until > INT_MAX) until = INT_MAX;
        if (wait < 0 || until < wait) wait = static_cast<int>(until);
    }
    ran += dispatch_fds(wait);
    ran += run_due_timers(real_mono_ms());  // loop time read once per pass
    return ran;
}

timer_handle create_timer(int interval_ms, void* arg, timer_callback callback) {
    auto* t = new ata_timer;
    t->interval_ms = interval_ms;
    t->arg = arg;
    t->callback = callback;
    return t;
}

void start_timer(timer_handle timer, int count) {
    if (timer == nullptr || timer->dead) return;
    timer->count = count;
    if (count == 0) {
        disarm(timer);
        return;
    }
    arm_at(timer, ata::now_ms() + clamp_interval(timer->interval_ms));
}

void stop_timer(timer_handle timer) {
    if (timer == nullptr) return;
    disarm(timer);
    timer->count = 0;
}

void set_timer_interval(timer_handle timer, int interval_ms) {
    if (timer == nullptr) return;
    timer->interval_ms = interval_ms;
}

void destroy_timer(timer_handle timer) {
    if (timer == nullptr || timer->dead) return;
    disarm(timer);
    timer->dead = true;
    timer->callback = nullptr;
    if (L().itimer == timer) L().itimer = nullptr;
    L().graveyard.push_back(timer);
    free_dead();
}

bool timer_is_running(timer_handle timer) {
    return timer != nullptr && !timer->dead && timer->seq != 0;
}

int register_itimer(void* arg, timer_callback callback) {
    loop_state& s = L();
    if (s.itimer == nullptr) {
        s.itimer = create_timer(0, arg, callback);
        s.itimer->itimer = true;
    }
    s.itimer->arg = arg;
    s.itimer->callback = callback;
    return 0;
}

int start_itimer(int first_ms, int period_ms) {
    ata_timer* t = L().itimer;
    if (t == nullptr) {
        ATA_LOG(FAILED, "FAILED: no interval timer registered");
        return -1;
    }
    t->it_period = clamp_interval(period_ms);
    t->it_origin = ata::now_ms() + (first_ms < 0 ? 0 : first_ms);
    t->it_ticks = 0;
    t->count = -1;
    arm_at(t, t->it_origin);
    return 0;
}

int stop_itimer() {
    if (L().itimer != nullptr) disarm(L().itimer);
    return 0;
}

int register_sock(int fd, int mode, void* arg, sock_callback callback) {
    if (fd < 0 || callback == nullptr) return -1;
    if (mode != 1) ATA_LOG(INFO, "register_sock: mode %d treated as input", mode);
    if (!ensure_epoll()) return -1;
    loop_state& s = L();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        if (errno != EEXIST || epoll_ctl(s.epfd, EPOLL_CTL_MOD, fd, &ev) < 0) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            return -1;
        }
    }
    s.socks[fd] = sock_watch{arg, callback};
    return 0;
}

namespace ata {

int watch_writable(int fd, bool on) {
    loop_state& s = L();
    if (fd < 0 || s.socks.find(fd) == s.socks.end()) return -1;
    epoll_event ev{};
    ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(s.epfd, EPOLL_CTL_MOD, fd, &ev) < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int64_t now_ms() { return L().manual ? L().manual_now : real_mono_ms(); }

int64_t wall_time() {
    const loop_state& s = L();
    if (s.manual) {
        const int64_t ms = s.manual_now + s.wall_offset_ms;
        return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    }
    return static_cast<int64_t>(time(nullptr)) + s.wall_offset_ms / 1000;
}

void use_manual_clock(int64_t wall_start) {
    loop_state& s = L();
    const int64_t real_now = real_mono_ms();
    const bool was_manual = s.manual;
    const int64_t old_now = was_manual ? s.manual_now : real_now;
    if (!was_manual) s.manual_now = 1000000;  // never 0: callers may treat 0 as "unset"
    s.manual = true;
    set_wake(INT64_MAX);  // the real clock's wake-up must not fire into manual time
    s.wall_offset_ms = wall_start * 1000 - s.manual_now;
    // Timers already armed keep their remaining time on the new clock.
    std::vector<std::pair<ata_timer*, int64_t>> moved;
    for (const auto& [key, t] : s.armed) moved.emplace_back(t, key.due - old_now);
    for (auto [t, left] : moved) {
        if (t->itimer) t->it_origin += s.manual_now - old_now;
        armed_erase(t, t->seq);
        t->due = s.manual_now + left;
        armed_insert(t);
    }
}

bool manual_clock_active() { return L().manual; }

void advance_ms(int64_t ms) {
    loop_state& s = L();
    if (!s.manual || ms < 0) return;
    const int64_t target = s.manual_now + ms;
    for (;;) {
        const int64_t due = next_due();
        if (due > target) break;
        if (due > s.manual_now) s.manual_now = due;
        run_due_timers(s.manual_now);
    }
    s.manual_now = target;
}

void set_wall_time(int64_t t) {
    loop_state& s = L();
    if (s.manual) s.wall_offset_ms = t * 1000 - s.manual_now;
    else s.wall_offset_ms = (t - static_cast<int64_t>(time(nullptr))) * 1000;
}

int framework_fd() {
    if (!ensure_epoll()) return -1;
    return L().epfd;
}

void framework_start() {
    ensure_epoll();
    install_signals();
}

void use_real_clock() {
    loop_state& s = L();
    while (!s.armed.empty()) disarm(s.armed.begin()->second);
    s.manual = false;
}

void framework_reset() {
    loop_state& s = L();
    while (!s.armed.empty()) disarm(s.armed.begin()->second);
    s.socks.clear();
    if (s.epfd >= 0) {
        close(s.epfd);
        s.epfd = -1;
    }
    // The signal pipe stays: its handlers may be installed; it is watched again on demand.
    if (s.signal_pipe[0] >= 0) register_sock(s.signal_pipe[0], 1, nullptr, on_signal_pipe);
    s.stop = 0;
}

}  // namespace ata
