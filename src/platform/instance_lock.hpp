// One daemon per root: an exclusive flock(2) on a pid file (ROOT/var/run/ata.pid). The kernel
// drops the lock when its holder ends however it ends, so a file left by a dead process is
// simply taken over; the pid in the file only serves the messages.
#pragma once

#include <string>

namespace ata {

struct instance_lock_result {
    bool taken = false;
    int holder = 0;     // refused: the pid the holder wrote into the file (0: not readable)
    int previous = 0;   // taken: the pid a process that has ended left in the file (0: none)
    std::string error;  // not taken: why, naming the file
};

// Takes the lock on path for this process (making its folder when missing) and writes the
// process's pid into the file. The lock is held until the process ends; its descriptor is
// close-on-exec, so programs the daemon starts do not hold it. At a normal exit the file is
// emptied (not removed, so that no second starter can lock a file that is about to vanish).
// Taking it again in the same process is a no-op that succeeds.
instance_lock_result take_instance_lock(const std::string& path);

// Tests: lets the lock go now, as the end of the process would.
void release_instance_lock();

}  // namespace ata
