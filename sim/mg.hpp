// The media process stand-in: per line a datagram socket bound at ROOT/tmp/.ippui_cli%d that
// records every message of the daemon and sends report lines to ROOT/tmp/.ippui%d. Also the
// writer of the control pipe ROOT/etc/ipin.
#pragma once

#include <string>
#include <vector>

#include "journal.hpp"
#include "loop.hpp"

namespace sim {

class mg_sim {
public:
    mg_sim(loop& l, journal& j, const std::string& root, int lines);
    ~mg_sim();
    bool start(std::string* error);
    int lines() const { return static_cast<int>(socks_.size()); }
    // Sends text as one datagram (a newline added when missing).
    bool send(int line, std::string text, std::string* error);
    std::vector<std::vector<std::string>> received;  // per line, in order

private:
    void on_read(int line);
    loop& loop_;
    journal& journal_;
    std::string root_;
    std::vector<int> socks_;
};

// Writes one line (newline added) into ROOT/etc/ipin without blocking; false when no reader
// has the pipe open or it is full.
bool pipe_write(journal& j, const std::string& root, std::string text, std::string* error);

}  // namespace sim
