// Process helpers: the scan of /proc for a program by name and the board's restart command,
// both under the path root.
#pragma once

#include <string_view>

namespace ata::proc {
// The id an entry of /proc names: whole positive decimal numbers only, else -1 (kill(0) or a
// negative id would signal whole process groups).
int entry_pid(std::string_view name);
// The program name in a command line: its first NUL-terminated word, after its last '/'.
std::string_view program_name(std::string_view cmdline);
}  // namespace ata::proc

// Sends signal to every process under ROOT/proc whose program name is name.
void killall(const char* name, int signal);
// Starts ROOT/sbin/reboot without waiting for it; its process id, or -1.
int dev_reboot();
