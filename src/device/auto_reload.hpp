// Automatic restart, daily at a time of day or once a period has passed since start-up, never
// while a line is in use; and the watchdog setting written for the VoIP login and status input.
#pragma once

#include <cstdint>

// Reads "AUTO_REBOOT" and "REBOOT_TIME" and starts the schedule; called once at start-up.
void ata_auto_reboot_init();
// Whether every line is idle, asked before a scheduled restart; wired once at start-up. Without
// it the lines count as idle.
using lines_idle_hook = int32_t (*)();
void ata_auto_reboot_set_idle_check(lines_idle_hook hook);
// Writes value to "WD_TIMER".
void set_watchdog_state(const char* value);

// Schedule timer callback, wait-for-idle timer callback, and the restart itself.
int ata_rebooting(void* arg);
int reboot_ata(void* arg);
void ata_reboot();

namespace ata::reboot {

constexpr int kFirstDailyCheckMs = 70000;   // first look at the clock after start-up
constexpr int kRecheckMs = 25000;           // then every 25 s: twice within any minute
constexpr int kIdleCheckMs = 10000;         // wait for idle lines
constexpr int kMinPeriodMs = 3600000;       // one hour

struct schedule {
    bool enabled;
    uint8_t mode;   // 0 daily at hour:minute, 1 after period_ms
    uint8_t hour;
    uint8_t minute;
    int64_t period_ms;  // at least one hour
};
// Parses the two settings (null for a missing one). Pure.
schedule parse_schedule(const char* auto_reboot, const char* reboot_time);

// Test access.
const schedule& current();
bool schedule_timer_running();
bool idle_timer_running();

}  // namespace ata::reboot
