// The built programs: the syscfg tool's commands and exit codes, and the daemon's command line
// and its end on SIGTERM.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"

namespace {

using ata::test::run_result;

run_result run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return ata::test::run(argv);
}

const std::string kSyscfg = std::string(ATA_BINARY_DIR) + "/syscfg";
const std::string kAta = std::string(ATA_BINARY_DIR) + "/ata";

bool built(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

class tools : public ::testing::Test {
protected:
    ata::test::sandbox box;
};

TEST_F(tools, syscfg_commands_and_exit_codes) {
    ASSERT_TRUE(built(kSyscfg)) << kSyscfg << " is not built";
    const std::string r = box.path("/r");
    box.mkdirs("/r");
    const std::string db = box.path("/elsewhere/s.db");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;   // exact stdout
        const char* err;   // substring of stderr ("" = empty)
    } steps[] = {
        {{"--root", r, "get", "TELPORT"}, 0, "4\n", ""},
        {{"--root", r, "set", "GSM_NUMBER", "+49 170 1234567"}, 0, "", ""},
        {{"--root", r, "get", "GSM_NUMBER"}, 0, "+49 170 1234567\n", ""},
        {{"--root", r, "set", "EMPTY", ""}, 0, "", ""},
        {{"--root", r, "get", "EMPTY"}, 0, "\n", ""},
        {{"--root", r, "get", "MISSING"}, 1, "", "MISSING is not set"},
        {{"--root", r, "get", "@version"}, 0, ATA_VERSION "\n", ""},
        {{"--root", r, "list"}, 0, "EMPTY=\nGSM_NUMBER=+49 170 1234567\nTELPORT=4\n", ""},
        {{"--root", r, "unset", "GSM_NUMBER"}, 0, "", ""},
        {{"--root", r, "get", "GSM_NUMBER"}, 1, "", "is not set"},
        {{"--root", r, "reset"}, 0, "", ""},
        {{"--root", r, "list"}, 0, "TELPORT=4\n", ""},
        {{"--db", db, "set", "A", "1"}, 0, "", ""},
        {{"--db", db, "get", "A"}, 0, "1\n", ""},
        {{"--root", r, "get", "A"}, 1, "", "not set"},
        // Usage errors: exit 2, usage on stderr, nothing on stdout.
        {{}, 2, "", "Usage: syscfg"},
        {{"--root", r}, 2, "", "no command"},
        {{"--root", r, "get"}, 2, "", "wrong number of arguments"},
        {{"--root", r, "get", "A", "B"}, 2, "", "Usage"},
        {{"--root", r, "set", "A"}, 2, "", "wrong number"},
        {{"--root", r, "list", "x"}, 2, "", "wrong number"},
        {{"--root", r, "frobnicate"}, 2, "", "unknown command frobnicate"},
        {{"--root"}, 2, "", "--root needs a value"},
        {{"--db", db, "--root", r, "list"}, 2, "", "not both"},
        {{"--verbose", "list"}, 2, "", "unknown option --verbose"},
        {{"--root", r, "set", "", "v"}, 2, "", "empty key"},
        // A store that cannot be used is a failure, not a usage error.
        {{"--root", box.path("/nope"), "list"}, 1, "", "not a directory"},
        {{"--db", box.path("/r"), "list"}, 1, "", "cannot open the store"},
    };
    for (const auto& s : steps) {
        std::string cmdline;
        for (const auto& a : s.args) cmdline += " '" + a + "'";
        SCOPED_TRACE("syscfg" + cmdline);
        const run_result got = run(kSyscfg, s.args);
        EXPECT_EQ(got.status, s.status) << got.err;
        EXPECT_EQ(got.out, s.out);
        if (*s.err == '\0') EXPECT_EQ(got.err, "");
        else EXPECT_NE(got.err.find(s.err), std::string::npos) << got.err;
    }
}

TEST_F(tools, ata_version_help_and_bad_arguments) {
    ASSERT_TRUE(built(kAta)) << kAta << " is not built";
    run_result r = run(kAta, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ata " ATA_VERSION "\n");
    r = run(kAta, {"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--root", "--syscfg", "--log-level", "--log", "--help", "--version"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    r = run(kAta, {"--root", box.path("/missing")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unusable --root"), std::string::npos) << r.err;
    box.write_file("/broken/etc/syscfg.db", std::string(10000, '\x7f'));
    r = run(kAta, {"--root", box.path("/broken")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("configuration store"), std::string::npos) << r.err;
}

TEST_F(tools, ata_starts_under_a_root_logs_and_ends_on_sigterm_within_a_second) {
    ASSERT_TRUE(built(kAta)) << kAta << " is not built";
    // A bare board: a GPIO node that opens (a FIFO, so nothing ever reads from it) and no
    // telephone ports, so that only the framework's start and end are under test.
    box.mkdirs("/r/dev");
    ASSERT_EQ(mkfifo(box.path("/r/dev/gpio").c_str(), 0600), 0);
    {
        const run_result set = run(kSyscfg, {"--root", box.path("/r"), "set", "TELPORT", "0"});
        ASSERT_EQ(set.status, 0) << set.err;
    }
    int errp[2];
    ASSERT_EQ(pipe2(errp, O_CLOEXEC), 0);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = ata::test::spawn({kAta, "--root", box.path("/r")}, devnull, errp[1]);
    close(devnull);
    ASSERT_GT(pid, 0);
    close(errp[1]);

    // Wait for the start-up line, then for the daemon to settle into its loop.
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (err.find("started") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{errp[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(errp[0], buf, sizeof buf);
            if (n <= 0) break;
            err.append(buf, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(err.find("ata[" + std::to_string(pid) + "] info"), std::string::npos) << err;
    ASSERT_NE(err.find("started"), std::string::npos) << err;
    struct stat st {};
    EXPECT_EQ(stat(box.path("/r/etc/syscfg.db").c_str(), &st), 0);

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
        pollfd p{errp[0], POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[4096];
            const ssize_t n = read(errp[0], buf, sizeof buf);
            if (n > 0) err.append(buf, static_cast<size_t>(n));
        }
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "ata did not end within a second of SIGTERM\n" << err;
    }
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    close(errp[0]);
}

}  // namespace
