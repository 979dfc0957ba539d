// Timer and interval-timer semantics, always on the manual clock.
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/framework.hpp"
#include "sandbox.hpp"

namespace {

struct recorder {
    std::vector<std::string> fired;  // "name@ms" relative to the start of the test
    int64_t t0 = ata::now_ms();
    void note(const std::string& name) {
        fired.push_back(name + "@" + std::to_string(ata::now_ms() - t0));
    }
};

struct named {
    recorder* rec;
    std::string name;
    timer_handle self = nullptr;
    int runs = 0;
};

int note_cb(void* arg) {
    auto* n = static_cast<named*>(arg);
    ++n->runs;
    n->rec->note(n->name);
    return 0;
}

class timers : public ::testing::Test {
protected:
    ata::test::sandbox box;
    recorder rec;
};

TEST_F(timers, one_shot_fires_once_at_its_interval_and_repeat_keeps_its_period) {
    named a{&rec, "a"}, b{&rec, "b"};
    timer_handle ta = create_timer(100, &a, note_cb);
    timer_handle tb = create_timer(30, &b, note_cb);
    start_timer(ta, 1);
    start_timer(tb, -1);
    EXPECT_TRUE(timer_is_running(ta));
    box.advance(99);
    EXPECT_EQ(a.runs, 0);
    box.advance(1);
    EXPECT_EQ(a.runs, 1);
    EXPECT_FALSE(timer_is_running(ta));
    box.advance(1000);
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 1100 / 30);
    EXPECT_TRUE(timer_is_running(tb));
    // Each expiry at its own instant, even inside one long advance.
    EXPECT_EQ(rec.fired[0], "b@30");
    EXPECT_EQ(rec.fired[1], "b@60");
    EXPECT_EQ(rec.fired[2], "b@90");
    EXPECT_EQ(rec.fired[3], "a@100");
    EXPECT_EQ(rec.fired[4], "b@120");
    destroy_timer(ta);
    destroy_timer(tb);
}

TEST_F(timers, start_of_a_running_timer_restarts_it_from_now) {
    named a{&rec, "a"};
    timer_handle t = create_timer(1000, &a, note_cb);
    start_timer(t, 1);
    for (int i = 0; i < 5; ++i) {
        box.advance(900);
        start_timer(t, 1);  // a keep-alive pushing the expiry back
    }
    EXPECT_EQ(a.runs, 0);
    box.advance(1000);
    ASSERT_EQ(rec.fired, std::vector<std::string>{"a@5500"});
    destroy_timer(t);
}

TEST_F(timers, stop_disarms_is_harmless_twice_and_interval_applies_at_next_start) {
    named a{&rec, "a"};
    timer_handle t = create_timer(0, &a, note_cb);
    stop_timer(t);  // never started
    set_timer_interval(t, 200);
    start_timer(t, -1);
    box.advance(450);
    EXPECT_EQ(a.runs, 2);
    stop_timer(t);
    stop_timer(t);
    EXPECT_FALSE(timer_is_running(t));
    box.advance(10000);
    EXPECT_EQ(a.runs, 2);
    set_timer_interval(t, 50);
    box.advance(10);
    start_timer(t, 1);
    box.advance(50);
    EXPECT_EQ(a.runs, 3);
    EXPECT_EQ(rec.fired.back(), "a@10510");
    destroy_timer(t);
}

// A member-expiry timer that frees itself, and one that frees another due at the same instant.
struct killer {
    timer_handle self = nullptr;
    timer_handle victim = nullptr;
    int runs = 0;
};
int destroy_self_cb(void* arg) {
    auto* k = static_cast<killer*>(arg);
    ++k->runs;
    destroy_timer(k->self);
    if (k->victim != nullptr) destroy_timer(k->victim);
    return 0;
}

TEST_F(timers, destroy_inside_callbacks_of_itself_and_of_a_timer_due_in_the_same_pass) {
    killer k;
    named v{&rec, "victim"};
    k.self = create_timer(100, &k, destroy_self_cb);
    k.victim = create_timer(100, &v, note_cb);
    start_timer(k.self, -1);
    start_timer(k.victim, -1);  // same instant, started later: would run after k
    box.advance(1000);
    EXPECT_EQ(k.runs, 1);
    EXPECT_EQ(v.runs, 0);  // destroyed before its turn in the same wake-up
    // The loop keeps working after the frees (ASan reports any use after them).
    named after{&rec, "after"};
    timer_handle t = create_timer(10, &after, note_cb);
    start_timer(t, 1);
    box.advance(10);
    EXPECT_EQ(after.runs, 1);
    destroy_timer(t);
}

struct restarter {
    timer_handle self = nullptr;
    int runs = 0;
    int limit = 3;
};
int restart_self_cb(void* arg) {
    auto* r = static_cast<restarter*>(arg);
    if (++r->runs < r->limit) start_timer(r->self, 1);
    return 0;
}

TEST_F(timers, callback_may_restart_its_own_one_shot_timer) {
    restarter r;
    r.self = create_timer(40, &r, restart_self_cb);
    start_timer(r.self, 1);
    box.advance(40);
    EXPECT_EQ(r.runs, 1);
    EXPECT_TRUE(timer_is_running(r.self));
    box.advance(1000);
    EXPECT_EQ(r.runs, 3);
    EXPECT_FALSE(timer_is_running(r.self));
    destroy_timer(r.self);
}

TEST_F(timers, timers_due_at_one_instant_fire_in_one_wake_up_in_start_order) {
    std::vector<named> ns;
    ns.reserve(5);
    std::vector<timer_handle> hs;
    // Created in one order, started in another, with different intervals ending together.
    const int intervals[] = {300, 200, 250, 100, 300};
    const char* names[] = {"e", "c", "d", "b", "a"};
    for (int i = 0; i < 5; ++i) {
        ns.push_back(named{&rec, names[i]});
        hs.push_back(create_timer(intervals[i], &ns.back(), note_cb));
    }
    // Start order: a (t=0), e (t=0), d (t=50), c (t=100), b (t=200); all are due at t=300.
    start_timer(hs[4], 1);
    start_timer(hs[0], 1);
    box.advance(50);
    start_timer(hs[2], 1);
    box.advance(50);
    start_timer(hs[1], 1);
    box.advance(100);
    start_timer(hs[3], 1);
    box.advance(99);
    EXPECT_TRUE(rec.fired.empty());
    // With the manual clock at the instant, one poll runs them all.
    box.advance(1);
    EXPECT_EQ(rec.fired, (std::vector<std::string>{"a@300", "e@300", "d@300", "c@300", "b@300"}));
    for (timer_handle h : hs) destroy_timer(h);
}

TEST_F(timers, app_poll_on_the_manual_clock_never_runs_timers_by_real_time) {
    named a{&rec, "a"};
    timer_handle t = create_timer(1, &a, note_cb);
    start_timer(t, 1);
    EXPECT_EQ(box.poll(20), 0);  // waits 20 real ms for descriptors only
    EXPECT_EQ(a.runs, 0);
    box.advance(1);
    EXPECT_EQ(a.runs, 1);
    destroy_timer(t);
}

TEST_F(timers, huge_and_zero_intervals_are_clamped_not_overflowed) {
    named huge{&rec, "huge"}, zero{&rec, "zero"};
    timer_handle th = create_timer(INT_MAX, &huge, note_cb);
    timer_handle tz = create_timer(0, &zero, note_cb);
    start_timer(th, 1);
    start_timer(tz, -1);  // a zero-interval repeat must not spin the loop
    box.advance(10);
    EXPECT_EQ(zero.runs, 10);
    stop_timer(tz);
    box.advance(INT_MAX - 11);
    EXPECT_EQ(huge.runs, 0);
    box.advance(1);
    EXPECT_EQ(huge.runs, 1);
    // A negative interval behaves as the shortest one.
    set_timer_interval(th, -5);
    start_timer(th, 1);
    box.advance(1);
    EXPECT_EQ(huge.runs, 2);
    destroy_timer(th);
    destroy_timer(tz);
}

struct tick_log {
    std::vector<int64_t> at;
};
int tick_cb(void* arg) {
    static_cast<tick_log*>(arg)->at.push_back(ata::now_ms());
    return 0;
}

TEST_F(timers, interval_timer_keeps_an_absolute_schedule_over_ten_thousand_ticks) {
    tick_log log;
    ASSERT_EQ(register_itimer(&log, tick_cb), 0);
    const int64_t start = ata::now_ms();
    ASSERT_EQ(start_itimer(40, 40), 0);
    // Uneven steps, and callbacks of other timers in between, must not shift the grid.
    named noise{&rec, "noise"};
    timer_handle tn = create_timer(7, &noise, note_cb);
    start_timer(tn, -1);
    int64_t advanced = 0;
    for (int step = 1; advanced < 400000; step = step % 97 + 13) {
        box.advance(step);
        advanced += step;
    }
    ASSERT_GE(log.at.size(), 10000u);
    for (size_t n = 0; n < log.at.size(); ++n)
        ASSERT_EQ(log.at[n], start + 40 + static_cast<int64_t>(n) * 40) << "tick " << n;
    EXPECT_EQ(log.at.size(), static_cast<size_t>((advanced - 40) / 40 + 1));
    EXPECT_EQ(stop_itimer(), 0);
    const size_t ticks = log.at.size();
    box.advance(1000);
    EXPECT_EQ(log.at.size(), ticks);
    // A restart begins a new schedule from the new start.
    const int64_t restart = ata::now_ms();
    ASSERT_EQ(start_itimer(5, 40), 0);
    box.advance(85);
    ASSERT_EQ(log.at.size(), ticks + 3);
    EXPECT_EQ(log.at[ticks], restart + 5);
    EXPECT_EQ(log.at[ticks + 2], restart + 85);
    stop_itimer();
    destroy_timer(tn);
}

TEST_F(timers, wall_time_starts_at_the_sandbox_date_and_moves_with_the_clock) {
    EXPECT_TRUE(ata::manual_clock_active());
    EXPECT_EQ(ata::wall_time(), 1767225600);
    box.advance(1999);
    EXPECT_EQ(ata::wall_time(), 1767225601);
    ata::set_wall_time(1767312000);  // next day
    EXPECT_EQ(ata::wall_time(), 1767312000);
    box.advance(3600 * 1000);
    EXPECT_EQ(ata::wall_time(), 1767312000 + 3600);
}

}  // namespace

namespace {

TEST(sandbox_reset, a_finished_sandbox_leaves_no_armed_timer_or_watch_behind) {
    int fired = 0;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    timer_handle t = nullptr;
    {
        ata::test::sandbox first;
        t = create_timer(100, &fired, [](void* arg) { return ++*static_cast<int*>(arg); });
        start_timer(t, -1);
        register_sock(p[0], 1, &fired, [](void* arg, int, int) { ++*static_cast<int*>(arg); });
    }
    ata::test::sandbox second;
    ASSERT_EQ(write(p[1], "x", 1), 1);
    second.advance(1000);
    second.poll(0);
    EXPECT_EQ(fired, 0);
    EXPECT_FALSE(timer_is_running(t));
    start_timer(t, 1);  // the handle is still usable
    second.advance(100);
    EXPECT_EQ(fired, 1);
    destroy_timer(t);
    close(p[0]);
    close(p[1]);
}

}  // namespace
