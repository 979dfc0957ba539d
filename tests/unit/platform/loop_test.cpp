// Descriptor watching, the end of the loop, logging and the command line, with real pipes and
// FIFOs, on the manual clock.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/framework.hpp"
#include "platform/startup.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"
#include "util/log.hpp"

namespace {

// Drives the event loop with real pipes, a socket pair and a FIFO, then the logger and the command
// line. The descriptor tests that inspect events register read_all with a watch_log as its
// argument, make a descriptor ready, run a pass with box.poll and compare what was recorded. The
// app_run test uses callbacks that end the loop themselves. The command-line tests call app_init,
// in a child process for argument lists that must fail and in the test process for those that must
// succeed, where the opened store is then read and written.
struct watch_log {
    std::vector<std::pair<int, int>> calls;  // (fd, events)
    std::string data;
};

// Records the call before looking at the event bits, so calls for write readiness or hangup alone
// are counted too. It reads once, at most 256 bytes, and never closes the descriptor; that stays
// with the test, which is why a hangup can be seen repeatedly.
void read_all(void* arg, int events, int fd) {
    auto* w = static_cast<watch_log*>(arg);
    w->calls.emplace_back(fd, events);
    if (!(events & ATA_EV_READ)) return;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) w->data.append(buf, static_cast<size_t>(n));
}

class loop : public ::testing::Test {
protected:
    ata::test::sandbox box;
};

TEST_F(loop, pipe_input_is_dispatched_by_app_poll_and_hangup_reports_the_error_bit) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    watch_log w;
    ASSERT_EQ(register_sock(p[0], 1, &w, read_all), 0);
    EXPECT_EQ(box.poll(0), 0);  // nothing to read yet
    EXPECT_TRUE(w.calls.empty());
    ASSERT_EQ(write(p[1], "hello", 5), 5);
    EXPECT_EQ(box.poll(1000), 1);
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.calls[0], std::make_pair(p[0], ATA_EV_READ));
    EXPECT_EQ(w.data, "hello");
    close(p[1]);
    EXPECT_EQ(box.poll(1000), 1);
    // Tests the one bit rather than the whole value, so other bits may accompany the hangup.
    EXPECT_NE(w.calls.back().second & ATA_EV_ERROR, 0);
    close(p[0]);
    // Closed by its owner: dropped from the watch set, never called again.
    const size_t calls = w.calls.size();
    EXPECT_EQ(box.poll(0), 0);
    EXPECT_EQ(w.calls.size(), calls);
}

TEST_F(loop, write_readiness_is_reported_only_while_asked_for) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    watch_log w;
    ASSERT_EQ(register_sock(sv[0], 1, &w, read_all), 0);
    // A socket with room is writable all the time, yet nobody is told until asked.
    EXPECT_EQ(box.poll(0), 0);
    ASSERT_EQ(ata::watch_writable(sv[0], true), 0);
    // A zero timeout is enough, because the empty socket buffer already has room.
    EXPECT_EQ(box.poll(0), 1);
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.calls[0], std::make_pair(sv[0], ATA_EV_WRITE));
    // Input comes with it while both are on.
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // Two conditions on one descriptor make one callback with both bits set, not two calls.
    EXPECT_EQ(box.poll(0), 1);
    EXPECT_EQ(w.calls.back(), std::make_pair(sv[0], ATA_EV_READ | ATA_EV_WRITE));
    EXPECT_EQ(w.data, "x");
    // Off again: quiet until input.
    ASSERT_EQ(ata::watch_writable(sv[0], false), 0);
    // read_all has already taken the "x", so the socket has no input left but is still writable. A
    // further call could only come from write interest that was not switched off.
    const size_t calls = w.calls.size();
    EXPECT_EQ(box.poll(0), 0);
    EXPECT_EQ(w.calls.size(), calls);
    ASSERT_EQ(write(sv[1], "y", 1), 1);
    EXPECT_EQ(box.poll(0), 1);
    EXPECT_EQ(w.calls.back(), std::make_pair(sv[0], ATA_EV_READ));
    // A descriptor nobody watches cannot be asked about.
    EXPECT_EQ(ata::watch_writable(sv[1], true), -1);
    EXPECT_EQ(ata::watch_writable(-1, true), -1);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(loop, a_fifo_without_writer_keeps_reporting_hangup_until_its_owner_acts) {
    const std::string fifo = box.path("/ipin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would block, since no writer has the FIFO open yet. The
    // blocking open for writing further down returns at once only because this reader exists.
    const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    watch_log w;
    ASSERT_EQ(register_sock(rd, 1, &w, read_all), 0);
    const int wr = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(write(wr, "cmd\n", 4), 4);
    close(wr);
    // The writer is already gone at this first pass, yet its four bytes are still in the FIFO and
    // must be delivered along with, or before, the hangup.
    box.poll(1000);
    EXPECT_EQ(w.data, "cmd\n");
    box.poll(0);
    box.poll(0);
    ASSERT_GE(w.calls.size(), 2u);
    EXPECT_NE(w.calls.back().second & ATA_EV_ERROR, 0);
    close(rd);
}

TEST_F(loop, registering_again_replaces_the_callback_and_bad_descriptors_are_refused) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    watch_log first, second;
    ASSERT_EQ(register_sock(p[0], 1, &first, read_all), 0);
    // Function and descriptor are the same as before; only the argument differs, so the log that
    // receives the "x" shows which registration is in force.
    ASSERT_EQ(register_sock(p[0], 1, &second, read_all), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    box.poll(1000);
    EXPECT_TRUE(first.calls.empty());
    EXPECT_EQ(second.data, "x");
    EXPECT_EQ(register_sock(-1, 1, &first, read_all), -1);
    box.write_file("/plain", "text");
    const int plain = open(box.path("/plain").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(register_sock(plain, 1, &first, read_all), -1);  // epoll cannot watch files
    EXPECT_TRUE(box.logged("SYS ERROR: "));
    close(plain);
    close(p[0]);
    close(p[1]);
}

TEST_F(loop, app_run_ends_on_app_stop_and_on_sigterm_with_status_zero) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    // The writer's end wakes the loop, whose callback asks it to stop.
    ASSERT_EQ(register_sock(p[0], 1, nullptr, [](void*, int, int fd) {
                  char c;
                  // Drains the pipe. It is non-blocking and its write end stays open, so read
                  // returns -1 once the byte is taken. A byte left behind would still be waiting
                  // when the second app_run starts.
                  while (read(fd, &c, 1) > 0) {
                  }
                  app_stop();
              }),
              0);
    // Written before app_run starts, so the loop finds input at its first wait instead of blocking
    // the test.
    ASSERT_EQ(write(p[1], "s", 1), 1);
    EXPECT_EQ(app_run(), 0);
    EXPECT_TRUE(box.logged("event loop ended"));

    // A signal arriving inside a callback ends the loop at the end of that pass.
    ASSERT_EQ(register_sock(p[0], 1, nullptr, [](void*, int, int fd) {
                  char c;
                  while (read(fd, &c, 1) > 0) {
                  }
                  // The default action of SIGTERM would kill the test process, so getting past
                  // app_run also shows that the signal was handled.
                  raise(SIGTERM);
              }),
              0);
    ASSERT_EQ(write(p[1], "t", 1), 1);
    EXPECT_EQ(app_run(), 0);
    EXPECT_EQ(box.count_logged("event loop ended"), 2);
    close(p[0]);
    close(p[1]);
}

TEST_F(loop, log_lines_carry_level_function_unit_line_and_errno_text) {
    // Set directly before the log call because %m takes its text from errno.
    errno = ENOENT;
    ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
    ASSERT_FALSE(box.logs.empty());
    const std::string& line = box.logs.back();
    const std::string want_prefix = "ata[" + std::to_string(getpid()) + "] error ";
    EXPECT_EQ(line.rfind(want_prefix, 0), 0u) << line;
    // TestBody is the method GoogleTest generates for a test's body, hence the function name in
    // the line.
    EXPECT_NE(line.find("TestBody(loop_test.cpp:"), std::string::npos) << line;
    EXPECT_NE(line.find("): SYS ERROR: No such file or directory"), std::string::npos) << line;
    EXPECT_EQ(errno, ENOENT);  // logging leaves errno alone

    // The newline and the carriage return each become one space, giving "two lines x".
    ATA_LOG(INFO, "two\nlines\r%s", "x");
    EXPECT_NE(box.logs.back().find("two lines x"), std::string::npos);  // one line, always
    const std::string huge(20000, 'h');
    ATA_LOG(INFO, "%s", huge.c_str());
    EXPECT_LT(box.logs.back().size(), 9000u);  // cut, not overrun

    const size_t before = box.logs.size();
    ata::log_set_level(2);
    ATA_LOG(TRACE, "CHECK POINT");
    ATA_LOG(INFO, "info");
    EXPECT_EQ(box.logs.size(), before);
    ATA_LOG(FAILED, "FAILED");
    EXPECT_EQ(box.logs.size(), before + 1);
    EXPECT_NE(box.logs.back().find(" fail "), std::string::npos);
    ata::log_set_level(4);
}

// The command line, each case in a child process (app_init exits on --help and on errors):
// usage errors exit 2, a start that cannot go on exits 1, each with a clear message.
TEST_F(loop, command_line_errors_exit_with_a_clear_message) {
    // 4096 letters Q carry no SQLite header, so the file exists but cannot be used as a database.
    box.write_file("/bad.db", std::string(4096, 'Q'));
    box.write_file("/afile", "x");
    const std::string bad_db = box.path("/bad.db");
    const std::string afile = box.path("/afile");
    const std::string lost = box.path("/no/such/dir/x.db");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--bogus"}, 2, "ata: unknown option --bogus"},
        {{"--root"}, 2, "option --root needs a value (DIR)"},
        {{"--help=me"}, 2, "option --help takes no value"},
        {{"stray"}, 2, "unexpected argument \"stray\""},
        {{"--log-level", "9"}, 2, "--log-level wants a number from 1 to 4"},
        {{"--log-level=2x"}, 2, "--log-level wants"},
        {{"--log", "file"}, 2, "--log wants stderr or syslog"},
        {{"--root", "/nonexistent/ata-root"}, 1, "unusable --root \"/nonexistent/ata-root\""},
        {{"--root", afile}, 1, "not a directory"},
        {{"--root", box.root, "--syscfg", bad_db}, 1, "configuration store " + bad_db},
        {{"--root", box.root, "--syscfg", lost}, 1,
         "configuration store " + lost + ": folder " + box.path("/no/such/dir") + " does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Owns the characters that argv points into. It is filled completely before any pointer is
        // taken, as growing the vector could move the strings.
        std::vector<std::string> storage = {"ata"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        // The child keeps app_init's exit from ending the test run, and the message is matched
        // against its stderr. If app_init returned, the child would exit 0, a status no row
        // expects, so a wrongly accepted command line fails.
        EXPECT_EXIT(
            {
                std::vector<char*> argv;
                for (auto& s : storage) argv.push_back(s.data());
                argv.push_back(nullptr);
                app_init(static_cast<int>(storage.size()), argv.data(), 0, "ata");
                std::exit(0);
            },
            ::testing::ExitedWithCode(c.status), ::testing::HasSubstr(c.message));
    }
    // The children share this file system, so a folder made by one of them would be visible here.
    struct stat st {};
    EXPECT_NE(stat(box.path("/no").c_str(), &st), 0) << "the store's folder was made";
}

TEST_F(loop, command_line_sets_root_store_and_log_level) {
    // Made beforehand because a missing store folder is a start error, not something app_init
    // creates.
    box.mkdirs("/other");
    const std::string store = box.path("/other/place.db");
    // Mixes the --name=value form with separate values, so both are covered.
    std::vector<std::string> storage = {"ata", "--root=" + box.root, "--syscfg", store,
                                        "--log-level", "3", "--log", "stderr"};
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    ASSERT_EQ(app_init(static_cast<int>(storage.size()), argv.data(), 0, "ata"), 0);
    EXPECT_EQ(ata::path_root(), box.root);
    EXPECT_EQ(std::string(ata::app_syscfg_path()), store);
    EXPECT_EQ(ata::log_level(), 3);
    ASSERT_EQ(setsyscfg("WHERE", "other"), 0);
    struct stat st {};
    EXPECT_EQ(stat(store.c_str(), &st), 0);  // created there, from the factory settings
    EXPECT_STREQ(getsyscfg("TELPORT"), "4");

    // Without --syscfg the store is ROOT/etc/syscfg.db.
    std::vector<std::string> plain = {"ata", "--root", box.root + "/"};
    argv.clear();
    for (auto& s : plain) argv.push_back(s.data());
    argv.push_back(nullptr);
    ASSERT_EQ(app_init(static_cast<int>(plain.size()), argv.data(), 0, "ata"), 0);
    EXPECT_EQ(ata::path_root(), box.root);  // no trailing '/'
    EXPECT_EQ(std::string(ata::app_syscfg_path()), box.root + "/etc/syscfg.db");
    // WHERE was written to the first store; its absence shows that the second app_init switched
    // stores.
    EXPECT_EQ(getsyscfg("WHERE"), nullptr);

    // The daemon's store keeps a write that another writer holds up, instead of waiting.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(ata::app_syscfg_path(), &other), SQLITE_OK);
    // Takes the lock at once on a second connection, so the write below meets a locked database.
    // It still returns 0 and is counted as pending.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(setsyscfg("WHERE", "later"), 0);
    EXPECT_EQ(ata::syscfg_pending_writes(), 1u);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Works only after the COMMIT has released the lock; the result 0 means no write is left
    // waiting.
    EXPECT_EQ(ata::syscfg_flush(), 0u);
    EXPECT_STREQ(getsyscfg("WHERE"), "later");
    ata::syscfg_defer_writes(false);  // later tests in this process expect the plain store
}

}  // namespace
