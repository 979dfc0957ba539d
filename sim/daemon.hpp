// The daemon under test as a child process in its own process group, its standard output and
// error captured line by line into the journal as log lines.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "journal.hpp"
#include "loop.hpp"

namespace sim {

class daemon_proc {
public:
    daemon_proc(loop& l, journal& j);
    ~daemon_proc();
    bool start(const std::string& path, const std::vector<std::string>& args, std::string* error);
    // SIGTERM to the group; SIGKILL when it has not ended after grace_ms. Returns the status.
    int stop(int grace_ms);
    // SIGKILL to the group, as a crash or a power cut would end it. Returns the status.
    int kill();
    bool running();               // reaps it when it ended
    int status() const { return status_; }  // exit status, 128+signal, or -1 while running
    pid_t pid() const { return pid_; }

private:
    void on_output();
    void flush_partial();
    loop& loop_;
    journal& journal_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int status_ = -1;
    std::string partial_;
};

// The ata binary next to the running executable, or "" when there is none.
std::string find_ata_next_to_self();

}  // namespace sim
