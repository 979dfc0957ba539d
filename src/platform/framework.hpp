// The application framework: event loop, timers, the interval timer, descriptor watching,
// the clock source and the command line. Single-threaded; every callback runs on the loop.
#pragma once

#include <cstdint>

struct ata_timer;                       // opaque
using timer_handle = ata_timer*;
using timer_callback = int (*)(void* arg);  // result ignored by the framework
using sock_callback = void (*)(void* arg, int events, int fd);

// Event bits handed to sock callbacks.
constexpr int ATA_EV_READ = 1;   // readable
constexpr int ATA_EV_WRITE = 2;  // writable, while its owner asked for it (ata::watch_writable)
constexpr int ATA_EV_ERROR = 8;  // error or hang-up on the descriptor

// Runs the loop until app_stop() or SIGTERM/SIGINT. Returns 0 when it ends.
int app_run();
void app_stop();

// One loop iteration: waits up to timeout_ms (0: do not wait, -1: until something happens)
// for descriptors, dispatches them, then runs the timers that are due. Returns the number of
// callbacks run. Tests use it with the manual clock to let real sockets deliver.
int app_poll(int timeout_ms);

// Timers. A started timer expires after its interval; count -1 repeats, 1 fires once.
// Starting a running timer restarts it from now. Any call is allowed in any callback,
// destroy_timer of the running timer included. Timers due at the same instant fire in one
// wake-up, in the order in which they were started.
timer_handle create_timer(int interval_ms, void* arg, timer_callback callback);
void start_timer(timer_handle timer, int count);
void stop_timer(timer_handle timer);
void set_timer_interval(timer_handle timer, int interval_ms);
void destroy_timer(timer_handle timer);
bool timer_is_running(timer_handle timer);

// The one process-wide interval timer (prompt streaming). Absolute schedule: tick n is due at
// start + first_ms + n * period_ms, so no drift accumulates.
int register_itimer(void* arg, timer_callback callback);
int start_itimer(int first_ms, int period_ms);
int stop_itimer();

// Watches fd for input; mode 1 is the only mode. There is no unregister: a descriptor closed
// by its owner is dropped from the watch set when the kernel reports it.
int register_sock(int fd, int mode, void* arg, sock_callback callback);

namespace ata {

// The clock source: the real monotonic and wall clocks in the daemon, a manual clock in tests.
int64_t now_ms();       // monotonic milliseconds
int64_t wall_time();    // seconds since the epoch (64-bit on every target)

// Manual clock (tests, simulator-free unit runs). After use_manual_clock() time moves only
// through advance_ms(), which runs every timer that falls due, in order, each at its own instant.
void use_manual_clock(int64_t wall_start);
bool manual_clock_active();
void advance_ms(int64_t ms);
void set_wall_time(int64_t t);  // the time of day seen by wall_time(); moves with advance_ms

// While on, a descriptor watched with register_sock is also reported writable (ATA_EV_WRITE):
// a program with output waiting asks for it, and turns it off once all is written, so that
// nothing polls. 0, or -1 for a descriptor that is not watched.
int watch_writable(int fd, bool on);

// Makes the loop's epoll set and the SIGTERM/SIGINT handling; app_init calls it.
void framework_start();
// The loop's epoll set, readable whenever a watched descriptor or a due timer (real clock) wants
// service: a program whose event loop is another library's watches it and calls app_poll(0)
// until it returns 0, so that the next wake-up is set for the timers its callbacks started.
int framework_fd();

}  // namespace ata

namespace ata {
// Tests: disarms every timer (the interval timer too) and forgets every watched descriptor, so
// that a test's leftovers never fire into the next one. Handles stay valid.
void framework_reset();
// Tests: back to the real clock after a manual one (every timer disarmed first), so that a test
// that runs on real time after one that did not finds the clock it expects.
void use_real_clock();
}  // namespace ata
