/*
 * Runs callbacks on one thread from three sources: readable descriptors, due timers and idle
 * hooks. A pass of run_once drops entries marked dead, polls for no longer than the next timer
 * allows, then dispatches in that order. Callbacks may call back into the loop, so entries are
 * marked, copied or moved out before user code runs.
 */
#include "loop.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>

namespace sim {

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void loop::watch(int fd, fd_callback cb) {
    // Retires an earlier entry for the same fd, so at most one is live per descriptor.
    unwatch(fd);
    watches_.push_back({fd, std::move(cb), true});
}

void loop::unwatch(int fd) {
    // Entries are only marked here: a callback may unwatch while the list is being walked.
    for (auto& w : watches_)
        if (w.fd == fd) w.live = false;
}

bool loop::watching(int fd) const {
    return std::any_of(watches_.begin(), watches_.end(),
                       [fd](const watch_entry& w) { return w.live && w.fd == fd; });
}

int loop::after(int64_t ms, timer_callback cb) {
    int id = next_id_++;
    timers_.emplace(mono_ms() + ms, timer_entry{mono_ms() + ms, id, std::move(cb)});
    return id;
}

void loop::cancel(int id) {
    // The map is ordered by due time, so an id needs a linear search; an unknown or already fired
    // id changes nothing.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.id == id) {
            timers_.erase(it);
            return;
        }
    }
}

void loop::run_once(int max_wait_ms) {
    std::erase_if(watches_, [](const watch_entry& w) { return !w.live; });
    int64_t now = mono_ms();
    int wait = max_wait_ms;
    if (!timers_.empty()) {
        int64_t until = timers_.begin()->first - now;
        if (until < 0) until = 0;
        // A negative wait would block without limit, so a timer replaces it. With max_wait_ms 20,
        // a timer due in 5 ms gives 5 and an overdue one gives 0.
        if (wait < 0 || until < wait) wait = static_cast<int>(until);
    }
    std::vector<pollfd> fds;
    fds.reserve(watches_.size());
    for (const auto& w : watches_) fds.push_back({w.fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n > 0) {
        // Callbacks may add watches; walk by index over the set that was polled.
        size_t count = fds.size();
        for (size_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            for (size_t j = 0; j < watches_.size(); ++j) {
                if (watches_[j].fd != fds[i].fd || !watches_[j].live) continue;
                fd_callback cb = watches_[j].cb;  // copy: the entry may go away inside
                cb(fds[i].fd, fds[i].revents);
                break;
            }
        }
    }
    now = mono_ms();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        timer_entry t = std::move(timers_.begin()->second);
        // Erased before the call, so the callback can add or cancel timers freely.
        timers_.erase(timers_.begin());
        t.cb();
    }
    for (size_t i = 0; i < idle_.size(); ++i) idle_[i]();
}

void loop::run_until(const std::function<bool()>& done, int64_t timeout_ms) {
    int64_t end = mono_ms() + timeout_ms;
    while (!done()) {
        int64_t left = end - mono_ms();
        if (left <= 0) return;
        // Slices of at most 20 ms get done() checked again even when nothing happens.
        run_once(static_cast<int>(std::min<int64_t>(left, 20)));
    }
}

}  // namespace sim
