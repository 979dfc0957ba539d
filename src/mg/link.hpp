// atamg's side of the lines' links: per line a datagram socket bound at "/tmp/.ippui_cli%d"
// (under the root) that takes the daemon's messages and sends report lines to "/tmp/.ippui%d".
// It notices a daemon that started afresh (its socket is a new file), so that the lines can
// tell it again what it has to know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr_un;

namespace ata::mg {

constexpr int kMaxLines = 8;

// Each datagram of the daemon on a line, without its final newline; fresh is true for the first
// datagram of a daemon not heard before on that line.
using link_hook = void (*)(void* ctx, int line, std::string_view text, bool fresh);

// Binds and watches the sockets of lines 0..count-1. 0, or -1 when one could not be bound
// (logged; those bound stay).
int link_open(int count, link_hook hook, void* ctx);
void link_close();
// Sends text and a newline to the daemon on line. False when it did not go (no daemon there,
// or its socket full), logged at level 4 once per run of failures.
bool link_send(int line, std::string_view text);
// True when a daemon has its socket for the line bound (a file left by a killed one is not).
bool link_daemon_present(int line);
// A daemon that goes away (killed: its socket file stays, unbound) or comes back, told per
// line within kDaemonWatchMs. A line's first look only records what it finds.
using presence_hook = void (*)(void* ctx, int line, bool present);
constexpr int kDaemonWatchMs = 500;
void link_watch(presence_hook hook, void* ctx);
// A Unix socket address of path; false when path does not fit.
bool fill_unix_addr(sockaddr_un* a, const std::string& path);

}  // namespace ata::mg
