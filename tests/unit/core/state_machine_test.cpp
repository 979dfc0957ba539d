/*
 * Runs the event-driven state machine against a simulated clock and checks its table helpers.
 * Loading a state installs a name, a table of handlers and an optional timeout; events, including
 * the timeout, are then looked up in that table. The probe's handlers record what reaches them, so
 * most tests load a state, move the clock and compare the record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/state_machine.hpp"
#include "sandbox.hpp"

namespace {

struct probe : ata_state_machine {
    std::vector<std::string> seen;  // "event:arg" per handler call
};

int record(probe* p, const char* event, void* arg) {
    p->seen.push_back(std::string(event) + ":" + (arg ? static_cast<const char*>(arg) : "-"));
    // An unusual value, so a test can tell that the handler's own result came back through
    // ata_emit_event.
    return 7;
}

// Declared ahead because the table names this handler and the handler loads the table.
int reload_self(probe* p, const char* event, void* arg);

state_entry idle_rows[] = {
    ATA_ROW(probe, "DTMFKeyPress", record),
    ATA_ROW(probe, "OnTimedOut", record),
    ATA_ROW(probe, "DIAL_TONE", record),
    ATA_ROW(probe, "Again", reload_self),
    ATA_END,
};

int reload_self(probe* p, const char* event, void* arg) {
    record(p, event, arg);
    // Loading the state from inside its own timeout handler arms the next two-second timeout.
    _ata_load_state(p, "IDLE", idle_rows, 2, 0, "Again");
    return 0;
}

struct StateMachine : ::testing::Test {
    ata::test::sandbox box;
    probe m;
    void SetUp() override { ata_state_machine_init(&m); }
    void TearDown() override { destroy_timer(m.timer); }  // machines of the daemon never end
};

TEST_F(StateMachine, NoStateLoadedIgnoresEvents) {
    // With no table to search, the result is -1, the same as for an event the table does not list.
    EXPECT_EQ(ata_emit_event(&m, "DTMFKeyPress", nullptr), -1);
    EXPECT_TRUE(m.seen.empty());
}

TEST_F(StateMachine, MatchIgnoresCaseAndPassesEventAsDelivered) {
    _ata_load_state(&m, "IDLE", idle_rows, -1, 1, nullptr);
    char key[] = "5";
    EXPECT_EQ(ata_emit_event(&m, "dtmfkeypress", key), 7);
    EXPECT_EQ(ata_emit_event(&m, "NotListed", nullptr), -1);
    ASSERT_EQ(m.seen.size(), 1u);
    // The handler gets the spelling of the sender, not that of the table row.
    EXPECT_EQ(m.seen[0], "dtmfkeypress:5");
    EXPECT_STREQ(m.state_name, "IDLE");
}

TEST_F(StateMachine, TimeoutCodes) {
    struct row { int32_t code; int64_t fires_after_ms; };  // -1: never
    // Plain positive codes are seconds, so 15 fires after 15000 ms. With 0x40000000 added the rest
    // is milliseconds: 0x64 is 100 and 0xDAC is 3500. Zero and -1 set no timeout.
    const row cases[] = {{15, 15000}, {0x40000064, 100}, {0x40000DAC, 3500}, {0, -1}, {-1, -1}};
    for (const row& c : cases) {
        SCOPED_TRACE(c.code);
        m.seen.clear();
        _ata_load_state(&m, "IDLE", idle_rows, c.code, 1, nullptr);
        if (c.fires_after_ms < 0) {
            box.advance(24 * 3600 * 1000);
            EXPECT_TRUE(m.seen.empty());
            continue;
        }
        box.advance(c.fires_after_ms - 1);
        EXPECT_TRUE(m.seen.empty());
        box.advance(1);
        ASSERT_EQ(m.seen.size(), 1u);
        EXPECT_EQ(m.seen[0], "OnTimedOut:-");
        box.advance(100000);  // one-shot
        EXPECT_EQ(m.seen.size(), 1u);
    }
}

TEST_F(StateMachine, LoadWithoutTimeoutCancelsPreviousTimer) {
    _ata_load_state(&m, "IDLE", idle_rows, 5, 1, nullptr);
    box.advance(4000);
    // The first timer had one second left; if it survived this load, it would fire within the next
    // ten.
    _ata_load_state(&m, "IDLE", idle_rows, -1, 1, nullptr);
    box.advance(10000);
    EXPECT_TRUE(m.seen.empty());
}

TEST_F(StateMachine, NamedTimeoutEventAndRestoreOnNull) {
    _ata_load_state(&m, "IDLE", idle_rows, 1, 1, "DIAL_TONE");
    box.advance(1000);
    // A null name brings back OnTimedOut instead of keeping the DIAL_TONE of the load before.
    _ata_load_state(&m, "IDLE", idle_rows, 1, 1, nullptr);
    box.advance(1000);
    EXPECT_EQ(m.seen, (std::vector<std::string>{"DIAL_TONE:-", "OnTimedOut:-"}));
}

TEST_F(StateMachine, ReloadingFromOwnTimeoutRepeats) {
    _ata_load_state(&m, "IDLE", idle_rows, 2, 0, "Again");
    box.advance(6000);
    // Timeouts at 2, 4 and 6 s, the last falling exactly on the end of the advance.
    EXPECT_EQ(m.seen.size(), 3u);
}

TEST_F(StateMachine, ClearFlagAndLongTimeoutName) {
    _ata_load_state(&m, "IDLE", idle_rows, -1, 1, nullptr);
    m.digit_buf.assign("123");
    _ata_load_state(&m, "IDLE", idle_rows, -1, 0, nullptr);
    EXPECT_EQ(m.digit_buf, "123");
    // The flag 1 clears the digits that 0 kept in the load before. The 200-character event name is
    // cut to 127.
    _ata_load_state(&m, "IDLE", idle_rows, -1, 1, std::string(200, 'x').c_str());
    EXPECT_TRUE(m.digit_buf.empty());
    EXPECT_EQ(m.timeout_event.size(), 127u);
}

int other(ata_state_machine*, const char*, void*) { return 42; }

// "a" matches the row "A" regardless of case: the handler changes and the row keeps its spelling.
// "B" has no match and is added, with the end marker after it.
TEST(StateTables, ReplaceChangesHandlerOrAppends) {
    state_entry dst[4] = {ATA_ROW(probe, "A", record), ATA_END, ATA_END, ATA_END};
    const state_entry src[] = {{"a", other}, {"B", other}, ATA_END};
    ASSERT_EQ(replace_state(dst, 4, src), 0);
    EXPECT_STREQ(dst[0].event, "A");
    EXPECT_EQ(dst[0].handler, other);
    EXPECT_STREQ(dst[1].event, "B");
    EXPECT_EQ(dst[2].event, nullptr);
}

TEST(StateTables, CopiesThatDoNotFitWriteNothing) {
    state_entry dst[2] = {ATA_ROW(probe, "A", record), ATA_END};
    const state_entry src[] = {{"B", other}, ATA_END};
    // A, B and the end marker need three entries and there are two. The reload below needs two and
    // has one. Both must fail before touching the table.
    EXPECT_EQ(replace_state(dst, 2, src), -1);
    EXPECT_EQ(reload_state(dst, 1, src), -1);
    EXPECT_STREQ(dst[0].event, "A");
    EXPECT_EQ(dst[1].event, nullptr);
}

TEST(StateTables, ResetAndReload) {
    state_entry empty[1] = {ATA_END};
    reset_state_entry(empty);  // already empty: nothing to do
    EXPECT_EQ(empty[0].event, nullptr);

    state_entry dst[4] = {ATA_ROW(probe, "X", record), ATA_ROW(probe, "Y", record), ATA_END, ATA_END};
    const state_entry src[] = {{"B", other}, ATA_END};
    ASSERT_EQ(reload_state(dst, 4, src), 0);
    EXPECT_STREQ(dst[0].event, "B");
    // The shorter table ends where Y was, and Y's handler must not stay behind in the end marker.
    EXPECT_EQ(dst[1].event, nullptr);
    EXPECT_EQ(dst[1].handler, nullptr);
}

// Global because the hook is a lambda without captures and cannot reach a local list.
std::vector<std::string> told;

TEST_F(StateMachine, TheHookHearsChangesOfTheStateNameOnly) {
    told.clear();
    ata_set_state_hook([](ata_state_machine*, const char* name) { told.emplace_back(name); });
    // Going from no state to the first one counts as a change.
    _ata_load_state(&m, "IDLE", idle_rows, 0, 1, nullptr);
    _ata_load_state(&m, "IDLE", idle_rows, 5, 1, nullptr);   // loaded again: no change
    static const char other_idle[] = "IDLE";                   // the same name, another text
    // Names are compared by their text, so a different address alone is no change.
    _ata_load_state(&m, other_idle, idle_rows, 0, 1, nullptr);
    _ata_load_state(&m, "BUSY", idle_rows, 0, 1, nullptr);
    _ata_load_state(&m, "IDLE", idle_rows, 0, 1, nullptr);
    // The hook is not tied to one machine, so it is removed here; the BUSY load after it must go
    // unheard.
    ata_set_state_hook(nullptr);
    _ata_load_state(&m, "BUSY", idle_rows, 0, 1, nullptr);
    EXPECT_EQ(told, (std::vector<std::string>{"IDLE", "BUSY", "IDLE"}));
}

}  // namespace
