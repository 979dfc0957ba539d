// How the loop wakes for timers on the real clock (at their instant, never before, one pass per
// wake-up), how that wake-up keeps out of the manual clock, and when a watched descriptor that
// its owner closed is let go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/framework.hpp"
#include "sandbox.hpp"

namespace {

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct fired {
    std::vector<int64_t> at_ns;
};
int note(void* arg) {
    static_cast<fired*>(arg)->at_ns.push_back(mono_ns());
    return 0;
}
int note_tick(void* arg) {
    auto* f = static_cast<fired*>(arg);
    f->at_ns.push_back(mono_ns());
    if (f->at_ns.size() == 5) stop_itimer();
    return 0;
}

// No sandbox here: the real clock.
TEST(wake, real_clock_timers_fire_at_their_instant_and_each_wake_up_runs_one) {
    fired a, b, ticks;
    timer_handle ta = create_timer(3, &a, note);
    timer_handle tb = create_timer(7, &b, note);
    register_itimer(&ticks, note_tick);
    const int64_t start = ata::now_ms();
    start_timer(ta, 1);
    start_timer(tb, 2);
    const int64_t it_start = ata::now_ms();
    ASSERT_EQ(start_itimer(5, 5), 0);
    int passes = 0, idle = 0;
    const int64_t give_up = mono_ns() + 5'000'000'000;
    while ((a.at_ns.size() < 1 || b.at_ns.size() < 2 || ticks.at_ns.size() < 5) && mono_ns() < give_up) {
        if (app_poll(-1) == 0) ++idle;
        ++passes;
    }
    ASSERT_EQ(a.at_ns.size(), 1u);
    ASSERT_EQ(b.at_ns.size(), 2u);
    ASSERT_EQ(ticks.at_ns.size(), 5u);
    // Never before the millisecond they are due in.
    EXPECT_GE(a.at_ns[0], (start + 3) * 1000000);
    EXPECT_GE(b.at_ns[0], (start + 7) * 1000000);
    EXPECT_GE(b.at_ns[1], (start + 14) * 1000000);
    for (size_t n = 0; n < ticks.at_ns.size(); ++n)
        EXPECT_GE(ticks.at_ns[n], (it_start + 5 + 5 * static_cast<int64_t>(n)) * 1000000) << n;
    // The loop slept until something was due: no pass woke up to nothing.
    EXPECT_EQ(idle, 0) << passes << " passes";
    destroy_timer(ta);
    destroy_timer(tb);
}

TEST(wake, the_real_wake_up_never_reaches_into_the_manual_clock) {
    fired a;
    timer_handle t = create_timer(50, &a, note);
    start_timer(t, 1);
    app_poll(0);  // sets the wake-up for the real clock
    ata::test::sandbox box;  // the timer keeps what is left of its 50 ms, in manual time
    usleep(80000);  // the real instant passes
    const int64_t before = mono_ns();
    EXPECT_EQ(box.poll(30), 0);  // waits its 30 ms for descriptors, not woken by the old instant
    EXPECT_GE(mono_ns() - before, 29'000'000);
    EXPECT_TRUE(a.at_ns.empty());
    box.advance(50);
    EXPECT_EQ(a.at_ns.size(), 1u);
    destroy_timer(t);
}

struct reads {
    int calls = 0;
    std::string data;
};
void read_some(void* arg, int, int fd) {
    auto* r = static_cast<reads*>(arg);
    ++r->calls;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) r->data.append(buf, static_cast<size_t>(n));
}

// The kernel goes on reporting a descriptor whose owner closed it while a duplicate keeps the
// file open. Its callback then fails with EBADF, once, and the watch is dropped.
TEST(wake, a_closed_descriptor_kept_open_by_a_duplicate_is_dropped_once_its_read_fails) {
    ata::test::sandbox box;
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    reads r;
    ASSERT_EQ(register_sock(p[0], 1, &r, read_some), 0);
    ASSERT_EQ(write(p[1], "ab", 2), 2);
    EXPECT_EQ(box.poll(0), 1);
    EXPECT_EQ(r.data, "ab");
    const int dup_fd = fcntl(p[0], F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(dup_fd, 0);
    close(p[0]);
    ASSERT_EQ(write(p[1], "cd", 2), 2);
    box.poll(0);
    const int calls = r.calls;
    EXPECT_LE(calls, 2);  // at most the one call that met EBADF
    for (int i = 0; i < 3; ++i) EXPECT_EQ(box.poll(0), 0);
    EXPECT_EQ(r.calls, calls);
    EXPECT_EQ(r.data, "ab");
    close(dup_fd);
    close(p[1]);
}

}  // namespace
