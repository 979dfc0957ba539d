/*
 * Runs a program as a child process, turns its output into journal lines and collects its exit
 * status. start() forks and gives the read end of a pipe to the loop, which calls on_output() when
 * bytes arrive. The child's end is noticed when running() is called, directly or through start(),
 * stop() or kill(). pid_ stays set after that, so a status_ of 0 or more is what marks a reaped
 * child.
 */
#include "daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

daemon_proc::daemon_proc(loop& l, journal& j) : loop_(l), journal_(j) {}

daemon_proc::~daemon_proc() {
    if (pid_ > 0 && status_ < 0) stop(2000);
    if (out_fd_ >= 0) {
        loop_.unwatch(out_fd_);
        ::close(out_fd_);
    }
}

bool daemon_proc::start(const std::string& path, const std::vector<std::string>& args,
                        std::string* error) {
    if (pid_ > 0 && running()) {
        *error = "the daemon runs already";
        return false;
    }
    // The pipe of the last run can still be open, for instance when another process holds its
    // write end. The unfinished line is logged now, or it would be glued to the first line of the
    // new run.
    if (out_fd_ >= 0) {
        flush_partial();
        loop_.unwatch(out_fd_);
        ::close(out_fd_);
        out_fd_ = -1;
    }
    if (::access(path.c_str(), X_OK) != 0) {
        *error = "cannot run " + path + ": " + std::strerror(errno);
        return false;
    }
    int p[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the new program; the copies that dup2()
    // puts on 1 and 2 do not carry the flag.
    if (::pipe2(p, O_CLOEXEC) < 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv_s{"ata"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_s, which must stay unchanged until execv().
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    if (pid == 0) {
        // Its own group, so that stopping it also ends whatever it started; and it dies with
        // atasim, whatever ends atasim (a test runner's SIGKILL included).
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent ended before prctl() took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(p[1], 1);
        ::dup2(p[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(p[1]);
    // A failed execv() is no error of start(): it shows up later as exit status 127.
    pid_ = pid;
    out_fd_ = p[0];
    status_ = -1;
    // on_output() reads until EAGAIN, so a blocking descriptor would halt the whole loop there.
    int fl = ::fcntl(out_fd_, F_GETFL);
    ::fcntl(out_fd_, F_SETFL, fl | O_NONBLOCK);
    loop_.watch(out_fd_, [this](int, short) { on_output(); });
    std::string cmd = path;
    for (const auto& a : args) cmd += " " + a;
    journal_.add("ata", dir::note, "start", std::to_string(pid),
                 "started " + cmd + " (pid " + std::to_string(pid) + ")");
    return true;
}

void daemon_proc::on_output() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            flush_partial();
            loop_.unwatch(out_fd_);
            ::close(out_fd_);
            out_fd_ = -1;
            return;
        }
        partial_.append(buf, static_cast<size_t>(n));
        // With "ab\ncd" in partial_, "ab" is logged and "cd" waits for the next read.
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            std::string line = partial_.substr(0, nl);
            partial_.erase(0, nl + 1);
            journal_.add("log", dir::to_sim, "log", line, line, false);
        }
    }
}

void daemon_proc::flush_partial() {
    if (partial_.empty()) return;
    journal_.add("log", dir::to_sim, "log", partial_, partial_, false);
    partial_.clear();
}

bool daemon_proc::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Drains the pipe first, so that the last log lines stand before the exit note.
    if (out_fd_ >= 0) on_output();
    journal_.add("ata", dir::note, "exit", std::to_string(status_),
                 WIFEXITED(st) ? "exited with status " + std::to_string(status_)
                               : "killed by signal " + std::to_string(WTERMSIG(st)));
    // Whatever it left in its group goes too.
    ::kill(-pid_, SIGKILL);
    return false;
}

int daemon_proc::stop(int grace_ms) {
    if (pid_ <= 0) return -1;
    if (running()) {
        ::kill(-pid_, SIGTERM);
        // The loop keeps turning during the wait, so a daemon blocked on a full output pipe can
        // still finish its shutdown.
        int64_t end = mono_ms() + grace_ms;
        while (running() && mono_ms() < end) loop_.run_once(10);
        if (running()) {
            journal_.add("ata", dir::note, "kill", "", "did not end on SIGTERM: SIGKILL");
            ::kill(-pid_, SIGKILL);
            while (running()) loop_.run_once(10);
        }
    }
    return status_;
}

int daemon_proc::kill() {
    if (pid_ <= 0) return -1;
    if (running()) {
        journal_.add("ata", dir::note, "kill", "", "SIGKILL");
        ::kill(-pid_, SIGKILL);
        while (running()) loop_.run_once(10);
    }
    return status_;
}

std::string find_ata_next_to_self() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string self(buf, static_cast<size_t>(n));
    size_t slash = self.rfind('/');
    // "/opt/bin/atasim" is cut after its last slash and becomes "/opt/bin/ata".
    std::string cand = self.substr(0, slash + 1) + "ata";
    return ::access(cand.c_str(), X_OK) == 0 ? cand : "";
}

}  // namespace sim
