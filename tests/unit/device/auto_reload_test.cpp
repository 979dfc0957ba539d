// Automatic restart on the manual clock: the time of day is set through the wall clock, lines
// are marked in use in the registry, and the restart is seen in the log (and, in one test, as
// the real start of ROOT/sbin/reboot).
#include "app/wiring.hpp"
#include "device/auto_reload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "channel/fxo.hpp"
#include "channel/coordinator.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata::reboot;

constexpr const char* kRebootLog = "It is time to reboot!";

// Epoch seconds of a local date and time.
int64_t local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

void configure(const char* auto_reboot, const char* reboot_time) {
    if (auto_reboot != nullptr) ASSERT_EQ(setsyscfg("AUTO_REBOOT", auto_reboot), 0);
    else unsetsyscfg("AUTO_REBOOT");
    if (reboot_time != nullptr) ASSERT_EQ(setsyscfg("REBOOT_TIME", reboot_time), 0);
    else unsetsyscfg("REBOOT_TIME");
}

TEST(RebootSchedule, SettingsGiveTheSchedule) {
    const struct {
        const char* auto_reboot;
        const char* reboot_time;
        bool enabled;
        int mode, hour, minute;
        int64_t period_ms;
    } cases[] = {
        {nullptr, "2:30", false, 0, 4, 0, 0},
        {"0", "2:30", false, 0, 4, 0, 0},
        {"1", nullptr, true, 0, 4, 0, 0},
        {"", "", true, 0, 4, 0, 0},
        {"yes", "2:30", true, 0, 2, 30, 0},
        {"1", "25:70", true, 0, 4, 0, 0},
        {"1", "23:59", true, 0, 23, 59, 0},
        {"1", "0:0", true, 0, 0, 0, 0},
        {"1", "7:75", true, 0, 7, 0, 0},
        {"1", "261:05", true, 0, 5, 5, 0},   // 261 kept in 8 bits is 5
        // Past 32 bits: the same 8 bits on the 32-bit board as on a 64-bit host.
        {"1", "4294967298:4294967301", true, 0, 2, 5, 0},
        {"1", "120", true, 1, 4, 0, 120 * 60000},
        {"1", "60", true, 1, 4, 0, 3600000},
        {"1", "30", true, 1, 4, 0, 3600000},
        {"1", "0", true, 1, 4, 0, 3600000},
        {"1", "-20", true, 1, 4, 0, 3600000},
        {"1", "abc", true, 1, 4, 0, 3600000},
        {"1", "40000", true, 1, 4, 0, int64_t{40000} * 60000},  // beyond a 32-bit count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.auto_reboot ? c.auto_reboot : "(missing)") + " / " +
                     (c.reboot_time ? c.reboot_time : "(missing)"));
        schedule s = parse_schedule(c.auto_reboot, c.reboot_time);
        EXPECT_EQ(s.enabled, c.enabled);
        if (!c.enabled) continue;
        EXPECT_EQ(s.mode, c.mode);
        if (c.mode == 0) {
            EXPECT_EQ(s.hour, c.hour);
            EXPECT_EQ(s.minute, c.minute);
        } else {
            EXPECT_EQ(s.period_ms, c.period_ms);
        }
    }
}

struct rig : ::testing::Test {
    ata::test::sandbox sb;
    fxo_channel line{};

    void SetUp() override {
        app_wire_hooks();
        coordinator_init();
        ASSERT_EQ(register_channel(0, 1, &line), 0);
    }
    void start_at(int64_t wall) {
        ata::set_wall_time(wall);
        ata_auto_reboot_init();
    }
    // Advances in 1 s steps and returns the seconds until the restart, or -1 within limit_s.
    int64_t seconds_to_reboot(int64_t limit_s) {
        for (int64_t s = 1; s <= limit_s; ++s) {
            sb.advance(1000);
            if (sb.logged(kRebootLog)) return s;
        }
        return -1;
    }
};

TEST_F(rig, OffMeansNoTimerAndNoRestart) {
    configure("0", "2:30");
    start_at(local_time(2026, 3, 1, 2, 29, 0));
    EXPECT_FALSE(schedule_timer_running());
    sb.advance(int64_t{48} * 3600 * 1000);
    EXPECT_FALSE(sb.logged(kRebootLog));
}

TEST(RebootDaily, RestartHappensInTheChosenMinute) {
    const struct {
        const char* reboot_time;  // null: missing
        int hour, minute;
    } cases[] = {{nullptr, 4, 0}, {"2:30", 2, 30}, {"25:70", 4, 0}, {"23:59", 23, 59}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reboot_time ? c.reboot_time : "(missing)");
        ata::test::sandbox inner;  // fresh store, clock and log per case
        app_wire_hooks();
        coordinator_init();
        configure("1", c.reboot_time);
        // Start-up two hours before the restart time.
        int64_t start = local_time(2026, 3, 1, c.hour, c.minute, 0) - 2 * 3600;
        ata::set_wall_time(start);
        ata_auto_reboot_init();
        EXPECT_TRUE(schedule_timer_running());
        int64_t s = 0;
        while (!inner.logged(kRebootLog) && s < 3 * 3600) {
            inner.advance(1000);
            ++s;
        }
        ASSERT_TRUE(inner.logged(kRebootLog));
        time_t at = static_cast<time_t>(start + s);
        struct tm tm;
        localtime_r(&at, &tm);
        EXPECT_EQ(tm.tm_hour, c.hour);
        EXPECT_EQ(tm.tm_min, c.minute);
        EXPECT_EQ(inner.count_logged(kRebootLog), 1);
        EXPECT_FALSE(schedule_timer_running());  // not started again after the restart
    }
}

TEST_F(rig, FirstLookAtTheClockIs70SecondsAfterStartUp) {
    configure("1", "4:00");
    // Booted within the restart minute: the first check comes after it.
    start_at(local_time(2026, 3, 1, 4, 0, 5));
    sb.advance(int64_t{3600} * 1000);
    EXPECT_FALSE(sb.logged(kRebootLog));
}

TEST_F(rig, UnsetClockPostponesTheDailyRestart) {
    configure("1", nullptr);
    start_at(local_time(1970, 1, 1, 3, 59, 0));
    sb.advance(10 * 60 * 1000);  // through 4:00 of 1970
    EXPECT_FALSE(sb.logged(kRebootLog));
    // The clock gets set, to a day's 4:00.
    ata::set_wall_time(local_time(2026, 3, 1, 4, 0, 0));
    EXPECT_GT(seconds_to_reboot(30), 0);
}

TEST(RebootPeriod, RestartComesAfterThePeriodOrTheHour) {
    const struct {
        const char* reboot_time;
        int64_t minutes;
    } cases[] = {{"120", 120}, {"30", 60}, {"abc", 60}, {"40000", 40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reboot_time);
        ata::test::sandbox inner;
        app_wire_hooks();
        coordinator_init();
        configure("1", c.reboot_time);
        ata_auto_reboot_init();
        inner.advance(c.minutes * 60000 - 1);
        EXPECT_FALSE(inner.logged(kRebootLog));
        inner.advance(1);
        EXPECT_EQ(inner.count_logged(kRebootLog), 1);
    }
}

TEST_F(rig, CallAtTheDueMinuteDelaysTheRestartUntilTheLineIsIdle) {
    configure("1", "4:00");
    start_at(local_time(2026, 3, 1, 3, 59, 0));
    line.in_use = 1;
    sb.advance(10 * 60 * 1000);  // 4:00 passes during the call
    EXPECT_FALSE(sb.logged(kRebootLog));
    EXPECT_TRUE(idle_timer_running());
    sb.advance(3456);  // the call ends at an odd moment after 4:01
    line.in_use = 0;
    int64_t s = seconds_to_reboot(15);
    EXPECT_GE(s, 1);
    EXPECT_LE(s, 10);
}

TEST_F(rig, PeriodRestartAlsoWaitsForIdleLines) {
    configure("1", "60");
    ata_auto_reboot_init();
    line.in_use = 2;
    sb.advance(int64_t{2} * 3600 * 1000);
    EXPECT_FALSE(sb.logged(kRebootLog));
    line.in_use = 0;
    int64_t s = seconds_to_reboot(15);
    EXPECT_GE(s, 1);
    EXPECT_LE(s, 10);
}

TEST_F(rig, RestartRunsSbinRebootUnderTheRoot) {
    sb.mkdirs("/sbin");
    std::string marker = sb.path("/rebooted");
    sb.write_file("/sbin/reboot", "#!/bin/sh\necho \"$0 $#\" > '" + marker + "'\n");
    ASSERT_EQ(chmod(sb.path("/sbin/reboot").c_str(), 0755), 0);

    ata_reboot();
    EXPECT_TRUE(sb.logged(kRebootLog));
    // Wait for the child, not for a timer: poll for its file, bounded.
    std::string seen;
    for (int i = 0; i < 500 && seen.empty(); ++i) {
        std::ifstream in(marker);
        std::getline(in, seen);
        if (seen.empty()) usleep(10000);
    }
    EXPECT_NE(seen.find("/sbin/reboot 0"), std::string::npos) << seen;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST_F(rig, WatchdogStateIsWrittenToTheStore) {
    set_watchdog_state("1000");
    ASSERT_NE(getsyscfg("WD_TIMER"), nullptr);
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "1000");
    set_watchdog_state("100");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "100");
}

}  // namespace
