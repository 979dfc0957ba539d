// One serial port being probed: opened raw without becoming its controlling terminal, asked a
// command, its answer read line by line until the final result or the time is up.
#pragma once

#include <string>
#include <string_view>

#include "gsm/at_parse.hpp"
#include "probe/reply.hpp"

namespace ata::probe {

class serial_port {
public:
    serial_port() = default;
    ~serial_port();
    serial_port(const serial_port&) = delete;
    serial_port& operator=(const serial_port&) = delete;

    // Opens path (already under the root) at 115200 8N1, raw; what was waiting is dropped.
    // False with why set when it cannot be opened or is no terminal.
    bool open(const std::string& path, std::string* why);
    // Writes cmd and CR, then reads until the final result or timeout_ms. False (why set)
    // when the write fails or the port hangs up; a silent port gives a reply without final.
    bool ask(std::string_view cmd, int timeout_ms, reply* out, std::string* why);
    void close();

private:
    int fd_ = -1;
    gsm::tty_splitter split_;
};

}  // namespace ata::probe
