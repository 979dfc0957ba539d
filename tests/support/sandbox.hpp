// Test fixture support: a fresh temporary root with its own store, the manual clock and
// captured log lines. Each test runs in its own process, so process-wide state starts clean.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ata::test {

struct sandbox {
    // Makes /tmp/ata-XXXXXX, sets it as path root, opens ROOT/etc/syscfg.db (factory settings),
    // switches to the manual clock at wall time 2026-01-01 00:00:00 UTC and captures logs.
    sandbox();
    ~sandbox();  // removes the root
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    std::string root;                   // without trailing '/'
    std::vector<std::string> logs;      // every formatted log line since construction
    std::string path(std::string_view abs) const;  // root + abs
    void mkdirs(std::string_view abs) const;       // mkdir -p under the root
    void write_file(std::string_view abs, std::string_view bytes) const;

    bool logged(std::string_view needle) const;    // some line contains needle
    int count_logged(std::string_view needle) const;
    void advance(int64_t ms);                      // manual clock forward, timers run
    int poll(int timeout_ms = 0);                  // one loop iteration for real descriptors
};

}  // namespace ata::test
