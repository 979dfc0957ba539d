// The control socket ROOT/run/atasim.ctl: one command line in, answer lines out, ended by
// "OK" or "ERR reason". The server runs inside atasim; the client is `atasim ctl`.
#pragma once

#include <string>
#include <vector>

#include "sim.hpp"

namespace sim {

std::string ctl_path(const std::string& root);

class ctl_server {
public:
    explicit ctl_server(simulator& s);
    ~ctl_server();
    bool start(std::string* error);

private:
    struct client {
        int fd;
        std::string in;
    };
    void on_accept();
    void on_client(int fd);
    simulator& sim_;
    int listen_fd_ = -1;
    std::vector<client> clients_;
};

// Sends one command and prints the answer to out; returns 0 OK, 1 ERR, 2 no simulator.
int ctl_send(const std::string& root, const std::string& line, std::string* answer);
// `atasim ctl`: words given: one command; none: the interactive prompt on stdin.
int ctl_main(const std::string& root, const std::vector<std::string>& words);

}  // namespace sim
