/*
 * Plays the media process towards the daemon with one datagram socket per line and a forked child
 * that exists to be signalled. Incoming messages arrive through loop watches and go to received
 * and the journal; send goes out from the same sockets. The idle hook reap notices the child's
 * death and closes the lines, which restart brings back. In socks_, -1 means a stopped line, and a
 * proc_ above 0 means the child has not been reaped yet.
 */
#include "mg.hpp"
#include "layout.hpp"

#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sim {

mg_sim::mg_sim(loop& l, journal& j, const std::string& root, int lines)
    : received(static_cast<size_t>(lines)), loop_(l), journal_(j), root_(root),
      socks_(static_cast<size_t>(lines), -1) {}

mg_sim::~mg_sim() {
    std::string ignored;
    for (size_t i = 0; i < socks_.size(); ++i)
        if (socks_[i] >= 0) stop_line(static_cast<int>(i), &ignored);
    // The child must be waited for after the kill, or it would remain as a zombie. Its directory
    // goes last, so that no entry keeps naming a pid the system can hand out again.
    if (proc_ > 0) {
        ::kill(proc_, SIGKILL);
        ::waitpid(proc_, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(root_ + "/proc/" + std::to_string(proc_), ec);
    }
}

bool mg_sim::start(std::string* error) {
    // Entries left by an atasim that was killed name pids that may now be anybody's; the
    // daemon would signal them. ROOT/proc is ours unless it is the real one mounted there.
    std::string proc = root_ + "/proc";
    struct statfs fs{};
    // A failed statfs, as when the directory does not exist yet, skips the sweep.
    if (::statfs(proc.c_str(), &fs) == 0 && fs.f_type != PROC_SUPER_MAGIC) {
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(proc, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            // Takes all-digit names alone: "1234" is removed, while "self" or "12a" stays. This
            // has to happen before spawn_process adds the entry for the new child.
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
                std::filesystem::remove_all(it->path(), ec);
        }
    }
    for (size_t i = 0; i < socks_.size(); ++i)
        if (!start_line(static_cast<int>(i), error)) return false;
    if (!spawn_process(error)) return false;
    // The hook captures this and the loop has no call to remove it, so the loop must not run once
    // this object is gone. Call start once, or reap is hooked twice.
    loop_.on_idle([this] { reap(); });
    return true;
}

bool mg_sim::start_line(int line, std::string* error) {
    if (line < 0 || line >= lines()) {
        *error = "no line " + std::to_string(line);
        return false;
    }
    // A line that is already up counts as success, which lets restart call this for all lines.
    if (socks_[static_cast<size_t>(line)] >= 0) return true;
    std::string path = root_ + "/tmp/.ippui_cli" + std::to_string(line);
    sockaddr_un a;
    if (!fill_unix_addr(&a, path)) {
        *error = "path too long: " + path;
        return false;
    }
    // Non-blocking, because on_read drains the socket until recv fails. The unlink that follows
    // clears a leftover socket file, since bind refuses a path that exists.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        *error = "cannot bind " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    socks_[static_cast<size_t>(line)] = fd;
    loop_.watch(fd, [this, line](int, short) { on_read(line); });
    return true;
}

bool mg_sim::stop_line(int line, std::string* error) {
    if (line < 0 || line >= lines()) {
        *error = "no line " + std::to_string(line);
        return false;
    }
    int& fd = socks_[static_cast<size_t>(line)];
    if (fd < 0) return true;
    // Unwatch comes before close: once closed, the number can be given to another descriptor, and
    // the old callback must not be live for it.
    loop_.unwatch(fd);
    ::close(fd);
    // fd is a reference into socks_, so this is what marks the line as stopped for send and
    // line_up.
    fd = -1;
    ::unlink((root_ + "/tmp/.ippui_cli" + std::to_string(line)).c_str());
    return true;
}

bool mg_sim::spawn_process(std::string* error) {
    if (proc_ > 0) return true;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never come; a changed
        // parent pid reveals that. _exit leaves without running the parent's exit handlers in the
        // copy.
        if (::getppid() != parent) ::_exit(0);
        // Dies of the signal the daemon sends, whatever atasim itself catches.
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        // Holds none of atasim's sockets: it only waits to be signalled.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        for (;;) ::pause();
    }
    proc_ = pid;
    std::string dir = root_ + "/proc/" + std::to_string(pid);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream f(dir + "/cmdline", std::ios::binary);
    // The length is given because the text includes its terminating NUL, as arguments in a real
    // cmdline do: 11 characters plus 1 makes 12.
    f.write("/usr/bin/mg\0", 12);
    return true;
}

void mg_sim::reap() {
    if (proc_ <= 0) return;
    int st = 0;
    // WNOHANG keeps the loop from blocking: the result is 0 while the child runs. Naming the pid
    // leaves other children of this program alone.
    if (::waitpid(proc_, &st, WNOHANG) != proc_) return;
    std::error_code ec;
    std::filesystem::remove_all(root_ + "/proc/" + std::to_string(proc_), ec);
    // Cleared so that spawn_process can fork again on restart.
    proc_ = -1;
    // A SIGTERM gives 15; a child that exited by itself gives 0, which the journal text shows as
    // "exit".
    int sig = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    journal_.add("mg", dir::to_sim, "killed", std::to_string(sig),
                 "media process ended by signal " + std::to_string(sig) + " (" +
                     (sig > 0 ? strsignal(sig) : "exit") + "): every line's socket closed");
    std::string ignored;
    for (int i = 0; i < lines(); ++i) stop_line(i, &ignored);
}

bool mg_sim::restart(std::string* error) {
    // Lines still open and a running child are left as they are, so a restart repairs what is down
    // and disturbs nothing else.
    for (int i = 0; i < lines(); ++i)
        if (!start_line(i, error)) return false;
    return spawn_process(error);
}

void mg_sim::on_read(int line) {
    char buf[4096];
    for (;;) {
        // One recv yields one whole message. A result of 0 is an empty datagram and is recorded,
        // not taken as the end; the loop stops on the error that an empty queue gives. Anything
        // beyond 4096 bytes of a datagram is cut off.
        ssize_t n = ::recv(socks_[static_cast<size_t>(line)], buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        std::string msg(buf, static_cast<size_t>(n));
        // Every message ends with one newline on the wire; the stand-in records the text.
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
        received[static_cast<size_t>(line)].push_back(msg);
        journal_.add("mg" + std::to_string(line), dir::to_sim, "msg", msg, printable(msg));
    }
}

bool mg_sim::send(int line, std::string text, std::string* error) {
    if (line < 0 || line >= lines()) {
        *error = "no line " + std::to_string(line);
        return false;
    }
    if (text.empty() || text.back() != '\n') text += '\n';
    std::string path = root_ + "/tmp/.ippui" + std::to_string(line);
    sockaddr_un a;
    if (!fill_unix_addr(&a, path)) {
        *error = "path too long";
        return false;
    }
    // The text ends in a newline by now, so this is safe for empty input too: "" is sent as "\n"
    // and shown as "".
    std::string shown = text.substr(0, text.size() - 1);
    if (socks_[static_cast<size_t>(line)] < 0) {
        *error = "the media process of line " + std::to_string(line) + " is stopped";
        return false;
    }
    // Sent from the line's bound socket, so the receiver sees that line's path as the sender.
    // MSG_DONTWAIT makes a full receive queue an error rather than a stall of the whole loop.
    ssize_t n = ::sendto(socks_[static_cast<size_t>(line)], text.data(), text.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n < 0) {
        *error = "send to " + path + ": " + std::strerror(errno);
        journal_.add("mg" + std::to_string(line), dir::note, "send-failed", shown,
                     "could not send " + printable(shown) + ": " + std::strerror(errno));
        return false;
    }
    journal_.add("mg" + std::to_string(line), dir::to_ata, "report", shown, printable(shown));
    return true;
}

bool pipe_write(journal& j, const std::string& root, std::string text, std::string* error) {
    if (text.empty() || text.back() != '\n') text += '\n';
    std::string path = root + "/etc/ipin";
    // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO when no reader has it open;
    // without the flag the open would wait for one.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "open " + path + ": " + std::strerror(errno) +
                 (errno == ENXIO ? " (nobody reads the pipe)" : "");
        return false;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    // Saved at once, since close may change errno before the message is built.
    int e = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        *error = "write " + path + ": " + std::strerror(e);
        return false;
    }
    std::string shown = text.substr(0, text.size() - 1);
    j.add("pipe", dir::to_ata, "pipe", shown, printable(shown));
    return true;
}

}  // namespace sim
