// The media process stand-in: per line a datagram socket bound at ROOT/tmp/.ippui_cli%d that
// records every message of the daemon and sends report lines to ROOT/tmp/.ippui%d. Also the
// writer of the control pipe ROOT/etc/ipin.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "journal.hpp"
#include "loop.hpp"

namespace sim {

class mg_sim {
public:
    mg_sim(loop& l, journal& j, const std::string& root, int lines);
    ~mg_sim();
    // Binds every line's socket and starts the stand-in process (see below).
    bool start(std::string* error);
    int lines() const { return static_cast<int>(socks_.size()); }
    // Sends text as one datagram (a newline added when missing).
    bool send(int line, std::string text, std::string* error);
    // A line's media process goes away (socket closed and removed) or comes back.
    bool stop_line(int line, std::string* error);
    bool start_line(int line, std::string* error);
    // Every line back, and the process if it was killed.
    bool restart(std::string* error);
    bool line_up(int line) const { return socks_[static_cast<size_t>(line)] >= 0; }
    pid_t process() const { return proc_; }
    std::vector<std::vector<std::string>> received;  // per line, in order

private:
    void on_read(int line);
    // The daemon ends the media process by name through /proc: ROOT/proc/PID/cmdline names a
    // child of ours "mg", so that its SIGTERM reaches that child and nothing else; when the
    // child dies every line's socket goes, as with a real media process.
    bool spawn_process(std::string* error);
    void reap();
    loop& loop_;
    journal& journal_;
    std::string root_;
    std::vector<int> socks_;
    pid_t proc_ = -1;
};

// Writes one line (newline added) into ROOT/etc/ipin without blocking; false when no reader
// has the pipe open or it is full.
bool pipe_write(journal& j, const std::string& root, std::string text, std::string* error);

}  // namespace sim
