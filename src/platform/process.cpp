/*
 * Scans ROOT/proc to signal the processes whose program name matches, and starts ROOT/sbin/reboot.
 * killall passes each directory entry through entry_pid, reads the start of its cmdline and
 * compares what program_name cuts out of it. Nothing is kept between calls.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "platform/path_root.hpp"
#include "util/log.hpp"

namespace ata::proc {

int entry_pid(std::string_view name) {
    // Nine digits at most keep the sum within an int. A first digit of 1 to 9 refuses "0", signs
    // and names such as "self".
    if (name.empty() || name.size() > 9 || name[0] < '1' || name[0] > '9') return -1;
    int pid = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return -1;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

std::string_view program_name(std::string_view cmdline) {
    std::string_view word = cmdline.substr(0, cmdline.find('\0'));
    std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace ata::proc

void killall(const char* name, int signal) {
    std::string proc = ata::root_path("/proc");
    DIR* dir = ::opendir(proc.c_str());
    if (dir == nullptr) {
        ATA_LOG(INFO, "cannot open /proc");
        return;
    }
    while (dirent* e = ::readdir(dir)) {
        int pid = ata::proc::entry_pid(e->d_name);
        if (pid < 0) continue;
        std::string path = proc + "/" + e->d_name + "/cmdline";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char cmd[128];
        ssize_t n = ::read(fd, cmd, sizeof cmd - 1);
        ::close(fd);
        // A kernel thread has an empty cmdline, and a process may end between open and read.
        if (n <= 0) continue;
        std::string_view line(cmd, static_cast<std::size_t>(n));
        if (ata::proc::program_name(line) == name) ::kill(static_cast<pid_t>(pid), signal);
    }
    ::closedir(dir);
}

int dev_reboot() {
    std::string path = ata::root_path("/sbin/reboot");
    char arg0[] = "reboot";
    char* argv[] = {arg0, nullptr};
    pid_t pid = ::vfork();
    // After vfork the child borrows the parent's memory, so path and argv are built beforehand and
    // it calls nothing but execv and _exit.
    if (pid == 0) {
        ::execv(path.c_str(), argv);
        ::_exit(0);
    }
    if (pid < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    return static_cast<int>(pid);
}
