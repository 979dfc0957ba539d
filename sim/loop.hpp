// The simulator's own event loop: poll(2) over watched descriptors plus one-shot timers on the
// monotonic clock. atasim runs everything (stand-ins, control socket, scenario runner) on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace sim {

int64_t mono_ms();

class loop {
public:
    using fd_callback = std::function<void(int fd, short revents)>;
    using timer_callback = std::function<void()>;

    void watch(int fd, fd_callback cb);
    void unwatch(int fd);
    bool watching(int fd) const;
    // One-shot timer, ms from now; returns its id (never 0).
    int after(int64_t ms, timer_callback cb);
    void cancel(int id);
    // Hooks run after every iteration (pollers: store, reboot marker, scenario steps).
    void on_idle(std::function<void()> cb) { idle_.push_back(std::move(cb)); }

    // Waits at most max_wait_ms for descriptors or the next timer, dispatches, runs idle hooks.
    void run_once(int max_wait_ms);
    void run_until(const std::function<bool()>& done, int64_t timeout_ms);

private:
    struct watch_entry {
        int fd;
        fd_callback cb;
        bool live;
    };
    struct timer_entry {
        int64_t due;
        int id;
        timer_callback cb;
    };
    std::vector<watch_entry> watches_;
    std::multimap<int64_t, timer_entry> timers_;
    std::vector<std::function<void()>> idle_;
    int next_id_ = 1;
};

}  // namespace sim
