/*
 * Holds an exclusive, non-blocking flock on a pid file through a descriptor kept open in a global.
 * Taking it makes the folder, opens, locks, reads the old pid, writes the new one, and only then
 * records descriptor, owner and path. Repeated calls, the exit handler and the release all work
 * from that record.
 */
#include "platform/instance_lock.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ata {
namespace {

int g_fd = -1;
pid_t g_owner = 0;
std::string g_path;

// mkdir -p of the folder holding path.
bool make_folder_of(const std::string& path) {
    // The search starts at 1 to skip the root slash: "/a/b/x.pid" makes "/a", then "/a/b", never
    // the last part.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

int pid_in(int fd) {
    char buf[32] = "";
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    // Only a whole number ended by a newline or the end of the text counts: "12x" gives 0.
    return pid > 0 && pid < 0x7fffffff && (*end == '\n' || *end == '\0') ? static_cast<int>(pid) : 0;
}

void empty_at_exit() {
    // A child that was forked without exec and then exits must not empty its parent's file.
    if (g_fd < 0 || getpid() != g_owner) return;
    if (ftruncate(g_fd, 0) != 0) {
        // Nothing to do about it: the next start takes the lock all the same.
    }
}

}  // namespace

instance_lock_result take_instance_lock(const std::string& path) {
    instance_lock_result r;
    if (g_fd >= 0 && g_owner == getpid() && g_path == path) {
        r.taken = true;
        return r;
    }
    if (!make_folder_of(path)) {
        r.error = "cannot make the folder of the lock file " + path + ": " + std::strerror(errno);
        return r;
    }
    // No O_TRUNC: a refused starter must still find the holder's pid in the file.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        r.error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return r;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because pid_in and the string building may change errno.
        const int e = errno;
        if (e == EWOULDBLOCK) {
            r.holder = pid_in(fd);
            r.error = "another ata (" +
                      (r.holder > 0 ? "pid " + std::to_string(r.holder) : std::string("pid unknown")) +
                      ") holds the lock file " + path;
        } else {
            r.error = "cannot lock " + path + ": " + std::strerror(e);
        }
        close(fd);
        return r;
    }
    // Must come before the truncation below, which erases the old pid.
    const int before = pid_in(fd);
    if (before > 0 && before != getpid()) r.previous = before;
    const std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        r.error = "cannot write the lock file " + path + ": " + std::strerror(errno);
        close(fd);
        return r;
    }
    // An earlier path's lock is dropped only once the new one is held and written.
    if (g_fd >= 0) close(g_fd);
    static const bool registered = std::atexit(empty_at_exit) == 0;
    (void)registered;
    g_fd = fd;
    g_owner = getpid();
    g_path = path;
    r.taken = true;
    return r;
}

void release_instance_lock() {
    if (g_fd < 0) return;
    // Emptied while still locked; after the close this could wipe a new holder's pid.
    empty_at_exit();
    close(g_fd);
    g_fd = -1;
    g_owner = 0;
    g_path.clear();
}

}  // namespace ata
