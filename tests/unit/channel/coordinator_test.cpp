/*
 * Tests the channel registry: its slot rules, its scans over all lines and the sending of an event
 * to all channels. The fixture empties the registry before and after each test, because it holds
 * plain pointers to channels owned by the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "channel/fxo.hpp"
#include "channel/coordinator.hpp"
#include "sandbox.hpp"

namespace {

// b and c share id 3 so that they compete for one slot.
struct Registry : ::testing::Test {
    fxo_channel a{}, b{}, c{};
    void SetUp() override {
        coordinator_init();
        a.id = 0;
        b.id = 3;
        c.id = 3;
    }
    // The registry is process-wide and the channels die with the fixture.
    void TearDown() override { coordinator_init(); }
};

TEST_F(Registry, RegisterLookupAndConflicts) {
    EXPECT_EQ(register_channel(0, 1, &a), 0);
    EXPECT_EQ(register_channel(3, 1, &b), 3);
    EXPECT_EQ(register_channel(3, 1, &c), -1);  // a different channel never replaces b
    EXPECT_EQ(register_channel(3, 1, &b), 3);   // the same one again just rewrites
    EXPECT_EQ(get_channel_by_id(3), &b);
    EXPECT_EQ(get_channel_by_id(1), nullptr);
    // Valid ids end at 7: 8 is the first one past the end.
    for (int32_t id : {-1, 8, 100}) {
        EXPECT_EQ(register_channel(id, 1, &a), -1);
        EXPECT_EQ(get_channel_by_id(id), nullptr);
        EXPECT_EQ(unregister_channel(id), -1);
    }
    EXPECT_EQ(unregister_channel(1), -1);
    EXPECT_EQ(unregister_channel(3), 0);
    EXPECT_EQ(get_channel_by_id(3), nullptr);
}

TEST_F(Registry, IdleAndLoginScans) {
    EXPECT_EQ(all_lines_idle(), 1);  // empty registry counts as idle
    register_channel(0, 1, &a);
    register_channel(3, 1, &b);
    // Both non-zero values of in_use make the line count as busy.
    for (int32_t use : {1, 2}) {
        b.in_use = use;
        EXPECT_EQ(all_lines_idle(), 0);
    }
    b.in_use = 0;
    EXPECT_EQ(all_lines_idle(), 1);

    EXPECT_EQ(has_login_line(), 0);
    b.login = 1;
    // Log capture begins here, so the line checked below comes from the second scan, not from the
    // first one.
    ata::test::sandbox box;
    EXPECT_EQ(has_login_line(), 1);
    EXPECT_TRUE(box.logged("channel3 login"));
    EXPECT_EQ(get_login_state_by_line(3), 1);
    EXPECT_EQ(get_login_state_by_line(0), 0);
    // Slot 5 is empty and reads as not logged in.
    EXPECT_EQ(get_login_state_by_line(5), 0);
}

}  // namespace

namespace {

// Counts by channel id, so a test can see which channels an event reached.
int hits[8];
int count_hit(fxo_channel* ch, const char*, void*) { return ++hits[ch->id]; }
state_entry counting_state[] = {ATA_ROW(fxo_channel, "Ping", count_hit), ATA_END};

TEST_F(Registry, BroadcastToChannelsHonoursExclude) {
    ata::test::sandbox box;
    std::fill(std::begin(hits), std::end(hits), 0);
    fxo_channel d{};
    d.id = 2;
    for (fxo_channel* ch : {&a, &d}) {
        ata_state_machine_init(ch);
        // Both channels get the same one-row state, so only the exclusion can make their counts
        // differ.
        _ata_load_state(ch, "COUNT", counting_state, -1, 1, nullptr);
        register_channel(ch->id, 1, ch);
    }
    // Excludes id 2: channel 0 goes to 1 and channel 2 stays at 0.
    emit_event_to_all_channels(2, "Ping", nullptr);
    EXPECT_EQ(hits[0], 1);
    EXPECT_EQ(hits[2], 0);
    // -1 excludes nobody, and the lower-case name still finds the "Ping" row.
    emit_event_to_all_channels(-1, "ping", nullptr);
    EXPECT_EQ(hits[0], 2);
    EXPECT_EQ(hits[2], 1);
    // The timers are destroyed while the channels holding them still exist.
    destroy_timer(a.timer);
    destroy_timer(d.timer);
}

}  // namespace
