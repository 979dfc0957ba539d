// The daemon ends its media process by the program name "mg" in /proc when a registered line's
// link fails. atamg answers to that name: under a root whose /proc is no process file system (the
// simulator's), by an entry ROOT/proc/PID/cmdline of its own; on the real /proc, by its command
// line, whose first word it makes "mg".
#pragma once

namespace ata::mg {
// Returns true when the daemon's search finds this process by the name "mg" afterwards.
bool answer_to_name(int argc, char** argv);
// Removes the entry made under a root (nothing on the real /proc).
void forget_name();
}  // namespace ata::mg
