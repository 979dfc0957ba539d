#include "device/auto_reload.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

namespace ata::reboot {
namespace {

schedule g_schedule{};
timer_handle g_timer = nullptr;    // the schedule check
timer_handle g_r_timer = nullptr;  // the wait for idle lines
int64_t g_start_ms = 0;

// A timer interval can hold at most INT_MAX ms (24.8 days); longer periods are waited for in
// several laps.
int lap_ms(int64_t remaining) {
    return remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
}

bool due_today(const schedule& s) {
    time_t now = static_cast<time_t>(ata::wall_time());
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return false;
    if (local.tm_year + 1900 <= 1970) return false;  // clock not set yet
    return local.tm_hour == s.hour && local.tm_min == s.minute;
}

void recheck_later() {
    set_timer_interval(g_timer, kRecheckMs);
    start_timer(g_timer, -1);
}

}  // namespace

schedule parse_schedule(const char* auto_reboot, const char* reboot_time) {
    schedule s{};
    s.hour = 4;
    s.minute = 0;
    if (auto_reboot == nullptr || std::strcmp(auto_reboot, "0") == 0) return s;
    s.enabled = true;
    if (reboot_time != nullptr && reboot_time[0] != '\0') {
        const char* colon = std::strchr(reboot_time, ':');
        if (colon != nullptr) {
            // Kept in 8 bits, as the stored numbers wrap. Read in 64 bits: a 32-bit long
            // would saturate first and keep other bits on the board than on a 64-bit host.
            s.hour = static_cast<uint8_t>(std::strtoll(reboot_time, nullptr, 10));
            s.minute = static_cast<uint8_t>(std::strtoll(colon + 1, nullptr, 10));
        } else {
            s.mode = 1;
            long long minutes = std::strtoll(reboot_time, nullptr, 10);
            constexpr long long kMaxMinutes = LLONG_MAX / 60000;
            if (minutes > kMaxMinutes) minutes = kMaxMinutes;
            s.period_ms = minutes < 0 ? 0 : minutes * 60000;
            if (s.period_ms < kMinPeriodMs) s.period_ms = kMinPeriodMs;
        }
    }
    if (s.mode == 0) {
        if (s.hour > 23) s.hour = 4;
        if (s.minute > 59) s.minute = 0;
    }
    return s;
}

const schedule& current() { return g_schedule; }
bool schedule_timer_running() { return g_timer != nullptr && timer_is_running(g_timer); }
bool idle_timer_running() { return g_r_timer != nullptr && timer_is_running(g_r_timer); }

}  // namespace ata::reboot

using namespace ata::reboot;

namespace {
lines_idle_hook idle_check = nullptr;
bool lines_idle() { return idle_check == nullptr || idle_check() != 0; }
}  // namespace

void ata_auto_reboot_set_idle_check(lines_idle_hook hook) { idle_check = hook; }

void ata_auto_reboot_init() {
    // A store text lives only until the next store call: keep the first one.
    const char* on = getsyscfg("AUTO_REBOOT");
    std::string auto_reboot = on != nullptr ? on : "";
    const char* reboot_time = getsyscfg("REBOOT_TIME");
    g_schedule = parse_schedule(on != nullptr ? auto_reboot.c_str() : nullptr, reboot_time);
    // Called again (tests), the schedule starts over.
    if (g_timer != nullptr) destroy_timer(g_timer);
    if (g_r_timer != nullptr) destroy_timer(g_r_timer);
    g_timer = nullptr;
    g_r_timer = nullptr;
    if (!g_schedule.enabled) return;
    g_start_ms = ata::now_ms();
    int first = g_schedule.mode == 0 ? kFirstDailyCheckMs : lap_ms(g_schedule.period_ms);
    g_timer = create_timer(first, nullptr, ata_rebooting);
    g_r_timer = create_timer(kIdleCheckMs, nullptr, reboot_ata);
    start_timer(g_timer, -1);
}

int ata_rebooting(void*) {
    stop_timer(g_timer);
    bool due = true;
    if (g_schedule.mode == 0) {
        due = due_today(g_schedule);
    } else if (int64_t remaining = g_start_ms + g_schedule.period_ms - ata::now_ms();
               remaining > 0) {
        set_timer_interval(g_timer, lap_ms(remaining));
        start_timer(g_timer, -1);
        return 0;
    }
    if (due) {
        if (lines_idle()) {
            ata_reboot();
            return 0;
        }
        start_timer(g_r_timer, -1);
    }
    recheck_later();
    return 0;
}

int reboot_ata(void*) {
    stop_timer(g_r_timer);
    if (lines_idle()) ata_reboot();
    start_timer(g_r_timer, -1);
    return 0;
}

void ata_reboot() {
    ATA_LOG(INFO, "It is time to reboot!");
    // Not waited for: the system stops the daemon, and SIGCHLD is ignored.
    dev_reboot();
}

void set_watchdog_state(const char* value) {
    if (value == nullptr) return;
    setsyscfg("WD_TIMER", value);
}
