// Test fixture support: a fresh temporary root with its own store, the manual clock and
// captured log lines. A test binary may run many tests in one process, in any order: the end of
// a sandbox puts the process-wide state of every unit back to its start (reset_units).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ata_state_machine;
struct gsm_module;

// The module a test made, held by the test as the start-up holds the daemon's (null: none).
// reset_units frees it.
extern gsm_module* gsm;

namespace ata::test {

struct sandbox {
    // Makes /tmp/ata-XXXXXX, sets it as path root, opens ROOT/etc/syscfg.db (factory settings),
    // switches to the manual clock at wall time 2026-01-01 00:00:00 UTC and captures logs.
    sandbox();
    ~sandbox();  // timers disarmed, reset_units(), store closed, doubles removed, root removed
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

// Puts the process-wide state of the units back to how a fresh process has it: the GSM module,
// console and SMS timers, the group client and server, GPIO and LED levels, the DTMF detector,
// the line read-failure count, the channel registry, the audio table, the digit map and the log
// input allowances. Objects the fixture made itself (line channels from fxo_create) are the
// fixture's to free first (fxo_destroy_for_tests); the registry is only emptied here.
void reset_units();

// As the start-up does: the module for line made with the daemon's services and given out
// (ata::app::give_module), kept in gsm. When the test holds one already, that one is returned.
gsm_module* make_module(ata_state_machine* line, int32_t mic_fd);

}  // namespace ata::test

// Running programs from tests: the built tools, the daemon, or the test binary itself in a
// helper role. Programs start through the emulator when the tests are cross-built.
namespace ata::test {

struct run_result {
    int status = -1;  // exit code, or -1 when the program did not exit normally
    std::string out, err;
};

// Starts argv (argv[0] is the program's path) with extra "NAME=value" entries added to the
// environment; out_fd/err_fd become its stdout/stderr (-1: inherited). Returns its pid or -1.
int spawn(const std::vector<std::string>& argv, int out_fd = -1, int err_fd = -1,
          const std::vector<std::string>& extra_env = {});
// Runs argv to its end and returns its status and output.
run_result run(const std::vector<std::string>& argv,
               const std::vector<std::string>& extra_env = {});
// The path of the running test executable.
std::string self_exe();

// A page of docs/ generated from the code: with ATA_UPDATE_DOCS=1 in the environment it is
// rewritten as `want` first. Returns the page as committed; nothing when it cannot be read.
std::optional<std::string> committed_doc(const std::string& path, const std::string& want);

}  // namespace ata::test
