// The built programs: the syscfg tool's commands and exit codes, and the daemon's command line
// and its end on SIGTERM.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"

namespace {

using ata::test::run_result;

// Puts the program's path in front as argv[0], so callers list only the real arguments:
// run(kSyscfg, {"--root", r, "list"}) starts a command of four words. The result keeps the exit
// status, stdout (out) and stderr (err) apart, and the tests check each on its own.
run_result run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return ata::test::run(argv);
}

const std::string kSyscfg = std::string(ATA_BINARY_DIR) + "/syscfg";
const std::string kAta = std::string(ATA_BINARY_DIR) + "/ata";

// A missing file makes stat fail, and the && then keeps st_mode from being looked at. The tests of
// syscfg and ata assert on this, while the manual page test uses it to pass over programs this
// build does not have.
bool built(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// gtest makes a new fixture object for every TEST_F, so each test has its own box and may use
// names such as /r again. box.path gives the real path to hand to a program, while mkdirs and
// write_file take the path inside the box.
class tools : public ::testing::Test {
protected:
    ata::test::sandbox box;
};

TEST_F(tools, syscfg_commands_and_exit_codes) {
    ASSERT_TRUE(built(kSyscfg)) << kSyscfg << " is not built";
    const std::string r = box.path("/r");
    box.mkdirs("/r/etc");
    box.mkdirs("/elsewhere");
    // /bare exists but has no etc, so a writer under it has to fail on the store's folder and not
    // on the root.
    box.mkdirs("/bare");
    const std::string db = box.path("/elsewhere/s.db");
    // The rows are a script, not independent cases: they run in order on the same stores. The
    // first set under r creates the store, so the get after it finds TELPORT=4; the reset later
    // leaves TELPORT alone in the list. A row put in between can change what the rows below it
    // must expect.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;   // exact stdout
        std::string err;   // substring of stderr ("" = empty)
    } steps[] = {
        // Reading never creates a store.
        {{"--root", r, "get", "TELPORT"}, 1, "", "no store at " + r + "/etc/syscfg.db"},
        {{"--root", r, "list"}, 1, "", "no store at"},
        {{"--root", r, "unset", "TELPORT"}, 1, "", "no store at"},
        {{"--db", db, "get", "TELPORT"}, 1, "", "no store at " + db + " (nothing is set there"},
        // No hint at a writer that would refuse the missing folder as well.
        {{"--db", box.path("/no/such/s.db"), "get", "TELPORT"}, 1, "",
         "no store at " + box.path("/no/such/s.db") + ": folder " + box.path("/no/such") + " does not exist"},
        // A writer creates the file from the factory settings, never its folder.
        {{"--root", box.path("/bare"), "set", "TELPORT", "2"}, 1, "", "folder " + box.path("/bare/etc") + " does not exist"},
        {{"--db", box.path("/no/such/s.db"), "reset"}, 1, "", "folder " + box.path("/no/such") + " does not exist"},
        {{"--root", r, "set", "GSM_NUMBER", "+49 170 1234567"}, 0, "", ""},
        {{"--root", r, "get", "TELPORT"}, 0, "4\n", ""},
        {{"--root", r, "get", "GSM_NUMBER"}, 0, "+49 170 1234567\n", ""},
        {{"--root", r, "set", "--force", "EMPTY", ""}, 0, "", ""},
        {{"--root", r, "get", "EMPTY"}, 0, "\n", ""},
        {{"--root", r, "get", "MISSING"}, 1, "", "MISSING is not set"},
        {{"--root", r, "get", "@version"}, 0, ATA_VERSION "\n", ""},
        {{"--root", r, "list", "--plain"}, 0, "EMPTY=\nGSM_NUMBER=+49 170 1234567\nTELPORT=4\n", ""},
        {{"--root", r, "list"}, 0,
         "EMPTY=                      # not in the settings table\n"
         "GSM_NUMBER=+49 170 1234567  # no default\n"
         "TELPORT=4                   # default 4\n", ""},
        {{"--root", r, "unset", "GSM_NUMBER"}, 0, "", ""},
        {{"--root", r, "get", "GSM_NUMBER"}, 1, "", "is not set"},
        {{"--root", r, "reset"}, 0, "", ""},
        {{"--root", r, "list", "--plain"}, 0, "TELPORT=4\n", ""},
        {{"--db", db, "set", "--force", "A", "1"}, 0, "", ""},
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
        {{"--root"}, 2, "", "option --root needs a value"},
        {{"--db", db, "--root", r, "list"}, 2, "", "not both"},
        {{"--verbose", "list"}, 2, "", "unknown option --verbose"},
        {{"--root", r, "set", "", "v"}, 2, "", "empty key"},
        {{"--root", r, "list", "--colour"}, 2, "", "list: unknown option --colour"},
        // A store that cannot be used is a failure, not a usage error.
        {{"--root", box.path("/nope"), "list"}, 1, "", "not a directory"},
        {{"--db", box.path("/r"), "list"}, 1, "", "cannot open the store"},
    };
    for (const auto& s : steps) {
        std::string cmdline;
        // The quotes keep an empty argument visible in the trace, as in 'set' '' 'v'.
        for (const auto& a : s.args) cmdline += " '" + a + "'";
        SCOPED_TRACE("syscfg" + cmdline);
        const run_result got = run(kSyscfg, s.args);
        EXPECT_EQ(got.status, s.status) << got.err;
        // The whole of stdout is compared, line ends included. The failing rows expect "", so an
        // error message that goes to stdout is caught here.
        EXPECT_EQ(got.out, s.out);
        // An empty substring is found in any text, so find alone would let every message through;
        // rows that expect silence need the comparison for equality.
        if (s.err.empty()) EXPECT_EQ(got.err, "");
        else EXPECT_NE(got.err.find(s.err), std::string::npos) << got.err;
    }
    // The exit codes above do not show that the refused writers left the disk alone. For the
    // second path it is enough to look at /no, as /no/such cannot exist without it.
    struct stat st {};
    EXPECT_NE(stat(box.path("/bare/etc").c_str(), &st), 0) << "a writer made the store's folder";
    EXPECT_NE(stat(box.path("/no").c_str(), &st), 0) << "a writer made the store's folder";
}

// syscfg set checks key and value against the settings table: good values stored, bad ones and
// unknown keys refused with exit 2 and the old value kept, unknown keys stored with --force.
TEST_F(tools, syscfg_set_checks_keys_and_values_against_the_table) {
    ASSERT_TRUE(built(kSyscfg)) << kSyscfg << " is not built";
    box.mkdirs("/r/etc");
    const std::string r = box.path("/r");
    // These rows share one store as well, and a refused row expects the value the last accepted
    // one left. TELPORT becomes 0x8 in the second row and must still be 0x8 after 9, -1, abc, the
    // empty value and, in the last row, the forced 99.
    const struct {
        const char* label;
        std::vector<std::string> args;  // after "--root R set"
        int status;
        const char* err;                // substring of stderr ("" = empty)
        // An empty string and null differ: after ENDPOINT_TYPE is set to "" the key exists and get
        // prints a bare line end, while for a key that is not set get exits with 1.
        const char* stored;             // value of args' key afterwards; null: not set
    } cases[] = {
        {"count in range", {"TELPORT", "2"}, 0, "", "2"},
        {"count in hex", {"TELPORT", "0x8"}, 0, "", "0x8"},
        {"count above range", {"TELPORT", "9"}, 2, "TELPORT: \"9\" refused: not a number from 0 to 8", "0x8"},
        {"negative count", {"TELPORT", "-1"}, 2, "refused", "0x8"},
        {"count not a number", {"TELPORT", "abc"}, 2, "refused", "0x8"},
        {"count empty", {"TELPORT", ""}, 2, "refused: empty", "0x8"},
        {"choice", {"ENDPOINT_TYPE", "SIP"}, 0, "", "SIP"},
        {"choice empty allowed", {"ENDPOINT_TYPE", ""}, 0, "", ""},
        {"not a choice", {"ENDPOINT_TYPE", "sip"}, 2, "not one of SIP, H323", ""},
        {"number range", {"SMS_DIAL_ENABLE", "3"}, 0, "", "3"},
        {"number above range", {"SMS_DIAL_ENABLE", "4"}, 2, "not a number from 0 to 3", "3"},
        {"address with port", {"GROUP_SVR", "10.0.0.1:45001"}, 0, "", "10.0.0.1:45001"},
        {"bad address", {"GROUP_SVR", "10.0.0.256"}, 2, "not an IPv4 address", "10.0.0.1:45001"},
        {"time of day", {"REBOOT_TIME", "3:30"}, 0, "", "3:30"},
        {"bad time of day", {"REBOOT_TIME", "25:00"}, 2, "not a time of day", "3:30"},
        {"keyed line setting", {"L2_FW_NUM_TO_VOIP", "801"}, 0, "", "801"},
        {"group of a line", {"H323_L1_IN_G2", "1"}, 0, "", "1"},
        {"interface address pinned", {"@eth0_ip", "192.168.1.2"}, 0, "", "192.168.1.2"},
        {"value that begins with a dash", {"L1_DISABLE_OUT", "-5"}, 0, "", "-5"},
        {"text takes anything", {"SMS_PREFIX", "+49 (0)"}, 0, "", "+49 (0)"},
        {"typing mistake", {"TELPROT", "4"}, 2, "unknown setting TELPROT (did you mean TELPORT?)", nullptr},
        {"typing mistake in a line key", {"L2_FW_NUM_TO_VIOP", "1"}, 2, "did you mean L2_FW_NUM_TO_VOIP?", nullptr},
        {"unknown key", {"MY_OWN_SETTING", "x"}, 2, "--force stores it anyway", nullptr},
        {"unknown key forced", {"--force", "MY_OWN_SETTING", "x"}, 0, "", "x"},
        {"force does not pass a bad value", {"--force", "TELPORT", "99"}, 2, "refused", "0x8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"--root", r, "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result got = run(kSyscfg, args);
        EXPECT_EQ(got.status, c.status) << got.err;
        if (*c.err == '\0') EXPECT_EQ(got.err, "");
        else EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
        // Key and value are the last two arguments, whatever option stands before them:
        // {"TELPORT", "2"} gives index 0, {"--force", "MY_OWN_SETTING", "x"} index 1. A row with
        // fewer than two arguments would wrap the unsigned subtraction.
        const std::string& key = c.args[c.args.size() - 2];
        // A second process reads the value back, so the check rests on what reached the store and
        // not on what set reported.
        const run_result now = run(kSyscfg, {"--root", r, "get", key});
        if (c.stored == nullptr) EXPECT_EQ(now.status, 1) << now.out;
        else EXPECT_EQ(now.out, std::string(c.stored) + "\n") << now.err;
    }
}

TEST_F(tools, ata_version_help_and_bad_arguments) {
    ASSERT_TRUE(built(kAta)) << kAta << " is not built";
    run_result r = run(kAta, {"--version"});
    EXPECT_EQ(r.status, 0);
    // The three pieces are joined by the compiler, which works only while ATA_VERSION is a string
    // literal.
    EXPECT_EQ(r.out, "ata " ATA_VERSION "\n");
    r = run(kAta, {"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--root", "--syscfg", "--log-level", "--log", "--help", "--version"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    // run hands back an exit status, so the daemon has to end by itself in this case and the next,
    // without ever staying in its loop.
    r = run(kAta, {"--root", box.path("/missing")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unusable --root"), std::string::npos) << r.err;
    // The file is there but holds 10000 equal bytes, so this is a store that cannot be read, as
    // opposed to one that is missing.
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
    box.mkdirs("/r/etc");
    ASSERT_EQ(mkfifo(box.path("/r/dev/gpio").c_str(), 0600), 0);
    {
        // The factory value of TELPORT is 4, which does not fit a board without telephone ports,
        // so 0 has to be in the store before the daemon starts.
        const run_result set = run(kSyscfg, {"--root", box.path("/r"), "set", "TELPORT", "0"});
        ASSERT_EQ(set.status, 0) << set.err;
    }
    int errp[2];
    // With O_CLOEXEC neither end of the pipe stays open in the started program under its old
    // number; the daemon gets the write end only as the stderr that spawn is given.
    ASSERT_EQ(pipe2(errp, O_CLOEXEC), 0);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = ata::test::spawn({kAta, "--root", box.path("/r")}, devnull, errp[1]);
    close(devnull);
    ASSERT_GT(pid, 0);
    // As long as the test held a write end itself, read would never report the end of the file,
    // and a daemon that died at its start would look merely silent until the deadline.
    close(errp[1]);

    // Wait for the start-up line, then for the daemon to settle into its loop.
    std::string err;
    // The steady clock does not jump when the system time is set. The 10 s are only an upper
    // limit, as the loop ends with the read that brings the word.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (err.find("started") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{errp[0], POLLIN, 0};
        // The wait is cut into pieces of 100 ms so that the deadline is looked at again even when
        // nothing arrives.
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(errp[0], buf, sizeof buf);
            if (n <= 0) break;
            // A read may end in the middle of a line. The pieces are joined and the whole text is
            // searched again, so a word split over two reads is still found.
            err.append(buf, static_cast<size_t>(n));
        }
    }
    // The log prefix carries the writer's pid, for example "ata[4711] info" for pid 4711. A match
    // shows that the process spawned here is the one that logs, and so the right one for the
    // SIGTERM below.
    ASSERT_NE(err.find("ata[" + std::to_string(pid) + "] info"), std::string::npos) << err;
    ASSERT_NE(err.find("started"), std::string::npos) << err;
    struct stat st {};
    EXPECT_EQ(stat(box.path("/r/etc/syscfg.db").c_str(), &st), 0);

    // Taken before the signal is sent, so its delivery counts towards the second as well.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    pid_t done = 0;
    // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended. The child
    // is then reaped and must not be waited for again, so done == 0 after the loop means only that
    // time ran out.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) {
        // The pipe is read on during the shutdown, since a daemon that logs into a full pipe would
        // block and miss its second. The 10 ms also serve as the pause between two calls of
        // waitpid.
        pollfd p{errp[0], POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[4096];
            const ssize_t n = read(errp[0], buf, sizeof buf);
            // Unlike in the start-up loop, the end of the file does not stop this one: stderr can
            // close shortly before the process can be reaped, and only waitpid decides.
            if (n > 0) err.append(buf, static_cast<size_t>(n));
        }
    }
    if (done == 0) {
        // SIGKILL cannot be caught, so the blocking waitpid after it returns and no daemon
        // outlives the failed test.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "ata did not end within a second of SIGTERM\n" << err;
    }
    // A process killed by SIGTERM's default action would not count as exited. This therefore
    // checks that the daemon took the signal and left by itself, and the exit status means
    // something only then.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    close(errp[0]);
}

// A daemon started on a bare board (see above) whose log lines are read as they come.
struct running_ata {
    // The object owns the process and the read end of its stderr; -1 stands for one it does not
    // have, and the destructor checks for that before it releases either.
    pid_t pid = -1;
    int err_fd = -1;
    std::string err;
    // Returns as soon as the process is spawned; a test has to call wait_for before it relies on
    // the daemon being up.
    running_ata(const std::string& root) {
        int errp[2];
        if (pipe2(errp, O_CLOEXEC) != 0) return;
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = ata::test::spawn({kAta, "--root", root}, devnull, errp[1]);
        close(devnull);
        close(errp[1]);
        err_fd = errp[0];
    }
    ~running_ata() {
        // The guard matters beyond tidiness: kill with pid -1 would signal every process the user
        // may signal.
        if (pid > 0) {
            // SIGKILL gives the daemon no chance to clean up. The lock test depends on that to get
            // a crashed daemon's lock file.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err_fd >= 0) close(err_fd);
    }
    // Reads the log until it holds text, at most 10 s.
    bool wait_for(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Text from earlier calls stays in err and is searched first, so waiting for a line that
        // has already been read returns at once.
        while (err.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{err_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(err_fd, buf, sizeof buf);
            if (n <= 0) break;
            err.append(buf, static_cast<size_t>(n));
        }
        // The loop also ends at the deadline, at the end of the file and on a read error, so the
        // text is looked for once more.
        return err.find(text) != std::string::npos;
    }
};

TEST_F(tools, a_second_daemon_on_the_same_root_is_refused_and_a_crashed_ones_lock_taken_over) {
    ASSERT_TRUE(built(kAta)) << kAta << " is not built";
    box.mkdirs("/r/dev");
    box.mkdirs("/r/etc");
    ASSERT_EQ(mkfifo(box.path("/r/dev/gpio").c_str(), 0600), 0);
    ASSERT_EQ(run(kSyscfg, {"--root", box.path("/r"), "set", "TELPORT", "0"}).status, 0);
    const std::string lock = box.path("/r/var/run/ata.pid");

    // Held by pointer so that the test can end this daemon halfway through, before the third one
    // starts.
    auto first = std::make_unique<running_ata>(box.path("/r"));
    // Without this wait the two daemons would race for the lock, and the second might be the one
    // to get it.
    ASSERT_TRUE(first->wait_for("started")) << first->err;
    const run_result second = run(kAta, {"--root", box.path("/r")});
    EXPECT_EQ(second.status, 1);
    // All of stderr is compared, so the refused daemon may write this one line and nothing else.
    EXPECT_EQ(second.err, "ata: another ata (pid " + std::to_string(first->pid) +
                              ") holds the lock file " + lock + "\n");
    // Signal 0 delivers nothing; kill only checks that the pid can be signalled.
    EXPECT_EQ(kill(first->pid, 0), 0) << "the first daemon did not survive the second start";

    // Killed, it leaves its pid in the file; the next start takes the lock over and says so.
    const pid_t dead = first->pid;
    // The destructor kills and also reaps, so the old pid is gone when the next daemon checks it;
    // an unreaped child would still answer to signal 0. The pid was copied above because the
    // object ends here.
    first.reset();
    running_ata third(box.path("/r"));
    ASSERT_TRUE(third.wait_for("which has ended")) << third.err;
    EXPECT_NE(third.err.find("lock file " + lock + " taken over from pid " + std::to_string(dead)),
              std::string::npos)
        << third.err;
}

// The manual pages keep up with the programs: every option a help text names is in the page.
TEST_F(tools, manual_pages_name_every_option_of_the_help_texts) {
    const std::string atasim = std::string(ATA_BINARY_DIR) + "/atasim";
    const std::string atadtmf = std::string(ATA_BINARY_DIR) + "/atadtmf";
    const std::string ataprobe = std::string(ATA_BINARY_DIR) + "/ataprobe";
    const std::string atamg = std::string(ATA_BINARY_DIR) + "/atamg";
    const struct {
        std::string program;
        std::vector<std::string> args;
        const char* page;
    } helps[] = {
        {kAta, {"--help"}, "ata.8.in"},
        {kSyscfg, {"--help"}, "syscfg.8.in"},
        {kSyscfg, {"set", "--help"}, "syscfg.8.in"},
        {kSyscfg, {"list", "--help"}, "syscfg.8.in"},
        {atasim, {"--help"}, "atasim.1.in"},
        {atasim, {"run", "--help"}, "atasim.1.in"},
        {atasim, {"wait", "--help"}, "atasim.1.in"},
        {atasim, {"ctl", "--help"}, "atasim.1.in"},
        {atadtmf, {"--help"}, "atadtmf.1.in"},
        {ataprobe, {"--help"}, "ataprobe.8.in"},
        {atamg, {"--help"}, "atamg.8.in"},
    };
    // Two dashes, then letters and inner dashes, with a letter at the end: "--log-level" is taken
    // whole, and from "--root=DIR" only "--root".
    const std::regex option("--[a-z][a-z-]*[a-z]");
    for (const auto& h : helps) {
        if (!built(h.program)) continue;  // atasim is not part of a board build, atamg not of every PC's
        SCOPED_TRACE(h.program + " " + h.args[0]);
        const run_result r = run(h.program, h.args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::ifstream in(std::string(ATA_SOURCE_DIR) + "/packaging/man/" + h.page);
        std::stringstream page;
        page << in.rdbuf();
        // A page that cannot be opened gives an empty text too, so this catches a wrong file name
        // in the table.
        ASSERT_FALSE(page.str().empty()) << h.page;
        int found = 0;
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), option); it != std::sregex_iterator(); ++it) {
            ++found;
            std::string roff = it->str();
            // The page's source writes each dash as a backslash and a dash, so "--log-level" has
            // to be looked for as "\-\-log\-level". The insertion moves the dash to p + 1; going
            // on from p + 2 steps past it, where p + 1 would find the same dash for ever.
            for (size_t p = 0; (p = roff.find('-', p)) != std::string::npos; p += 2) roff.insert(p, "\\");
            EXPECT_NE(page.str().find(roff), std::string::npos) << it->str() << " is not in " << h.page;
        }
        // A help text in which the pattern matches nothing would otherwise pass without a single
        // comparison.
        EXPECT_GT(found, 0) << r.out;
    }
}

// A program's man page names every setting of its folder's rows, so that a new setting is
// not known to the sources only.
TEST(man_pages, name_every_setting_of_their_program) {
    const struct {
        const char* rows;
        const char* page;
    } pages[] = {{"src/fleet/settings.def", "atafleet.8.in"}, {"src/mg/settings.def", "atamg.8.in"}};
    // Takes the quoted first argument of a row that starts its line with an ATA_ macro, and passes
    // over any other line. The % lets a key with a placeholder through, and the page has to show
    // that key in the same spelling.
    const std::regex row("^ATA_[A-Z]+\\(\"([A-Z0-9_%a-z]+)\"");
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        std::ifstream rows(std::string(ATA_SOURCE_DIR) + "/" + p.rows);
        std::ifstream in(std::string(ATA_SOURCE_DIR) + "/packaging/man/" + p.page);
        std::stringstream page;
        page << in.rdbuf();
        ASSERT_FALSE(page.str().empty());
        int keys = 0;
        for (std::string line; std::getline(rows, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, row)) continue;
            ++keys;
            EXPECT_NE(page.str().find(m[1].str()), std::string::npos) << m[1] << " is not in " << p.page;
        }
        // A rows file that cannot be opened gives no lines, and rows of another shape give no
        // matches; either would leave the loop with nothing to fail on.
        EXPECT_GT(keys, 5) << p.rows;
    }
}

}  // namespace
