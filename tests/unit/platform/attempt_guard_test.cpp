// The guard of passwords from outside: a sender's doubling wait, the cap over all senders, and
// what it takes to try again.
#include <gtest/gtest.h>

#include <string>

#include "platform/attempt_guard.hpp"

namespace {

using ata::attempt_guard;
using ata::attempt_verdict;

TEST(attempt_guard, a_senders_wait_doubles_with_each_wrong_password_and_ends_on_a_right_one) {
    attempt_guard g;
    int64_t now = 1000;
    EXPECT_EQ(g.check("+491", now), attempt_verdict::try_it);
    const int64_t waits[] = {5000, 10000, 20000, 40000};
    for (int64_t want : waits) {
        SCOPED_TRACE(want);
        ASSERT_EQ(g.check("+491", now), attempt_verdict::try_it);
        EXPECT_EQ(g.failed("+491", now), want);
        EXPECT_EQ(g.check("+491", now + want - 1), attempt_verdict::sender_waits);
        EXPECT_EQ(g.wait_left("+491", now + want - 1), 1);
        // Beyond the cap's window, so that only the sender's own wait counts here.
        now += std::max<int64_t>(want, ata::ATTEMPT_WINDOW_MS);
    }
    EXPECT_EQ(g.check("+491", now), attempt_verdict::try_it);
    g.passed("+491");
    EXPECT_EQ(g.failed("+491", now), ata::ATTEMPT_FIRST_WAIT_MS) << "a right password starts afresh";
    // The wait stops growing at its ceiling.
    for (int i = 0; i < 20; ++i) {
        now += ata::ATTEMPT_MAX_WAIT_MS;
        g.failed("+491", now);
    }
    EXPECT_EQ(g.wait_left("+491", now), ata::ATTEMPT_MAX_WAIT_MS);
}

// Thirty senders, thirty wrong passwords in 2.2 s: only the cap's few are tried in a minute,
// and thirty take many minutes, whoever sends them.
TEST(attempt_guard, all_senders_together_try_at_most_a_few_wrong_passwords_a_minute) {
    attempt_guard g;
    int tried = 0;
    int64_t now = 0;
    for (int i = 0; i < 30; ++i, now += 75) {
        const std::string who = "+49" + std::to_string(100 + i);
        if (g.check(who, now) != attempt_verdict::try_it) {
            EXPECT_EQ(g.check(who, now), attempt_verdict::too_many);
            continue;
        }
        ++tried;
        g.failed(who, now);
    }
    EXPECT_EQ(tried, ata::ATTEMPT_GLOBAL_MAX);
    // A right password now is not tried either: the guard cannot know it is right.
    EXPECT_EQ(g.check("+49999", now), attempt_verdict::too_many);
    EXPECT_EQ(g.wait_left("+49999", now), ata::ATTEMPT_WINDOW_MS - now);
    EXPECT_EQ(g.check("+49999", ata::ATTEMPT_WINDOW_MS + 1), attempt_verdict::try_it);

    // Thirty wrong ones tried, as fast as the guard lets them through: at least nine minutes.
    attempt_guard h;
    int64_t t = 0;
    int count = 0;
    int sender = 0;
    while (count < 30) {
        const std::string who = "+48" + std::to_string(sender++);
        if (h.check(who, t) == attempt_verdict::try_it) {
            h.failed(who, t);
            ++count;
        } else {
            t += 100;
        }
    }
    EXPECT_GE(t, 9 * ata::ATTEMPT_WINDOW_MS);
}

// Memory stays bounded under a flood of senders: beyond the bound one sender is forgotten,
// the one whose wait ends first, never the newest.
TEST(attempt_guard, forgets_one_sender_beyond_its_bound) {
    attempt_guard g;
    const std::size_t n = ata::ATTEMPT_SENDERS_MAX + 1;
    for (std::size_t i = 0; i < n; ++i) g.failed("+1" + std::to_string(i), static_cast<int64_t>(i));
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < n; ++i)
        waiting += g.check("+1" + std::to_string(i), 100) == attempt_verdict::sender_waits ? 1 : 0;
    EXPECT_EQ(waiting, ata::ATTEMPT_SENDERS_MAX);
    EXPECT_NE(g.check("+10", 100), attempt_verdict::sender_waits) << "the earliest wait is the one forgotten";
    EXPECT_EQ(g.check("+1" + std::to_string(n - 1), 100), attempt_verdict::sender_waits);
}

}  // namespace
