// The configuration store on a real SQLite file: values, factory settings, "@" keys, other
// writers, crashes and damaged files.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

// Exercises the key/value store through its C calls and through separate SQLite connections to the
// same file. The calls take no handle, so the open store is state shared by the whole process:
// opening switches it to a file and closing makes reads return null. Fixture tests start with a
// store already open and seeded with the factory settings. Tests that fork close the store first,
// and parent and child then open their own connections. The helpers turn a missing key into
// "<null>", check a file from outside, and build values that expose torn reads.
std::string value_of(const char* key) {
    const char* v = getsyscfg(key);
    return v != nullptr ? v : "<null>";
}

std::string db_path(const ata::test::sandbox& box) { return box.path("/etc/syscfg.db"); }

void reopen(const ata::test::sandbox& box) {
    const char* error = nullptr;
    ASSERT_EQ(ata::syscfg_open(db_path(box).c_str(), &error), 0) << error;
}

// Read-only, so a missing file is reported and not created. A sound file gives "ok". The initial
// text also stays when the statement cannot be prepared or yields no row, as it may with a badly
// damaged file.
std::string integrity(const std::string& path) {
    sqlite3* db = nullptr;
    std::string out = "<open failed>";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // The column text belongs to the statement, so it is copied into out before this.
        // sqlite3_close refuses to close while a statement is still open, hence the order.
        sqlite3_finalize(st);
    }
    // Needed after a failed open too, because SQLite usually hands back a handle even then.
    sqlite3_close(db);
    return out;
}

// A value whose every part is derived from n, so a torn read shows.
std::string patterned(int n) {
    std::string v = std::to_string(n) + ":";
    // Length and letter both follow n: 27 gives "27:" and then 227 times 'b'. Lengths run from 200
    // to 499.
    v.append(static_cast<size_t>(200 + n % 300), static_cast<char>('a' + n % 26));
    return v;
}
// Takes the number before the colon and rebuilds the whole value from it, so a mix of two writes
// differs in length or letter. n stays untouched when there is no colon, but is set even when the
// comparison fails.
bool is_patterned(const std::string& v, int* n) {
    const size_t colon = v.find(':');
    if (colon == std::string::npos) return false;
    *n = std::atoi(v.c_str());
    return v == patterned(*n);
}

class store : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so settings and files of one test do not
    // reach the next.
    ata::test::sandbox box;
};

TEST_F(store, set_get_unset_and_overwrite) {
    EXPECT_EQ(value_of("NO_SUCH_KEY"), "<null>");
    EXPECT_EQ(setsyscfg("GSM_STATUS", "1"), 0);
    EXPECT_EQ(value_of("GSM_STATUS"), "1");
    EXPECT_EQ(setsyscfg("GSM_STATUS", ""), 0);
    EXPECT_EQ(value_of("GSM_STATUS"), "");  // empty is a value, not a missing key
    EXPECT_EQ(setsyscfg("GSM_STATUS", "0"), 0);
    EXPECT_EQ(value_of("GSM_STATUS"), "0");
    EXPECT_EQ(unsetsyscfg("GSM_STATUS"), 0);
    EXPECT_EQ(value_of("GSM_STATUS"), "<null>");
    EXPECT_EQ(unsetsyscfg("GSM_STATUS"), 0);  // removing a missing key is no failure
    // Text that would change a statement built by pasting stays plain data.
    const char* nasty = "x'); DROP TABLE syscfg; --";
    // The same text serves as key and value, so both have to be passed as data. TELPORT still
    // being readable afterwards shows that the table was not dropped.
    EXPECT_EQ(setsyscfg(nasty, nasty), 0);
    EXPECT_EQ(value_of(nasty), nasty);
    EXPECT_EQ(value_of("TELPORT"), "4");
    // Refused writes leave the store as it was.
    EXPECT_EQ(setsyscfg("", "v"), -1);
    // A null value is refused, unlike the empty string above, and must not leave an empty row
    // behind.
    EXPECT_EQ(setsyscfg("GSM_MODEL", nullptr), -1);
    EXPECT_EQ(value_of("GSM_MODEL"), "<null>");
    EXPECT_EQ(value_of(nullptr), "<null>");
}

TEST_F(store, values_survive_reopen_and_changes_by_another_connection_show_at_once) {
    ASSERT_EQ(setsyscfg("L1_T_FW_NUM_TO_PSTN", "5551234"), 0);
    ata::syscfg_close();
    EXPECT_EQ(value_of("L1_T_FW_NUM_TO_PSTN"), "<null>");  // closed: no value, no crash
    // An ASSERT inside a helper only leaves the helper. The wrapper makes a failed reopen end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(reopen(box));
    EXPECT_EQ(value_of("L1_T_FW_NUM_TO_PSTN"), "5551234");

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path(box).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE syscfg SET value='777' WHERE key='L1_T_FW_NUM_TO_PSTN'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Would still be "5551234" if the store answered from a copy it had read earlier.
    EXPECT_EQ(value_of("L1_T_FW_NUM_TO_PSTN"), "777");
    sqlite3_close(other);
}

TEST_F(store, get_syscfg_formats_the_key_and_cuts_it_at_255_characters) {
    ASSERT_EQ(setsyscfg("H323_L2_IN_G3", "1"), 0);
    EXPECT_EQ(std::string(get_syscfg("H323_L%d_IN_G%d", 2, 3)), "1");
    const std::string key255(255, 'K');
    // The row is stored under exactly 255 characters. The 300-character key formatted below finds
    // it only if it is cut to that length; a longer or shorter cut would give null.
    ASSERT_EQ(setsyscfg(key255.c_str(), "long"), 0);
    const std::string key300(300, 'K');
    const char* v = get_syscfg("%s", key300.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "long");
}

TEST_F(store, factory_reset_restores_exactly_the_shipped_settings) {
    const auto factory = ata::parse_settings_text(ata::factory_settings_text());
    ASSERT_FALSE(factory.empty());
    // Three departures from the factory state: an added key, a removed factory key and a stored
    // "@" row. The reset has to undo each of them.
    ASSERT_EQ(setsyscfg("CUSTOM", "1"), 0);
    ASSERT_EQ(unsetsyscfg(factory[0].first.c_str()), 0);
    ASSERT_EQ(setsyscfg("@eth0_ip", "10.0.0.9"), 0);
    ASSERT_EQ(syscfg_reset(), 0);
    EXPECT_EQ(value_of("CUSTOM"), "<null>");
    struct rows {
        std::vector<std::pair<std::string, std::string>> v;
    } listed;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // result vector through ctx.
    ASSERT_EQ(ata::syscfg_list(
                  [](void* ctx, const char* k, const char* v) {
                      static_cast<rows*>(ctx)->v.emplace_back(k, v);
                  },
                  &listed),
              0);
    // The listing is expected in key order while the factory text has its own order. Comparing the
    // complete vectors also catches surplus rows, such as a left-over "@eth0_ip".
    auto sorted = factory;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listed.v, sorted);
}

TEST_F(store, missing_database_is_created_with_its_folder_from_factory_settings) {
    const std::string deep = box.path("/data/cfg/nested/store.db");
    const char* error = nullptr;
    // Opens over the sandbox's store, without a close in between; the calls below then work on the
    // new file.
    ASSERT_EQ(ata::syscfg_open(deep.c_str(), &error), 0) << error;
    EXPECT_EQ(value_of("TELPORT"), "4");
    // Opened again, a store is not seeded twice: a removed factory key stays removed.
    ASSERT_EQ(unsetsyscfg("TELPORT"), 0);
    ASSERT_EQ(ata::syscfg_open(deep.c_str(), &error), 0) << error;
    EXPECT_EQ(value_of("TELPORT"), "<null>");
}

TEST(factory_text, parses_key_value_lines_and_skips_the_rest) {
    const auto rows = ata::parse_settings_text(
        "# comment\n"
        "\n"
        "A=1\n"
        "  B = two words \r\n"
        "C=\n"
        "no equals sign\n"
        "=novalue\n"
        "   # indented comment\n"
        "D=x=y#not a comment");
    // The key loses the blanks around it, while the value keeps its own and loses only the
    // carriage return. The split is at the first '=', so D keeps "x=y", and '#' starts a comment
    // only at the beginning of a line.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"A", "1"}, {"B", " two words "}, {"C", ""}, {"D", "x=y#not a comment"}};
    EXPECT_EQ(rows, want);
    // Every line of the shipped file is a setting or a comment.
    const auto shipped = ata::parse_settings_text(ata::factory_settings_text());
    for (const auto& [k, v] : shipped) {
        SCOPED_TRACE(k);
        // A sentence containing '=' that lost its '#' would parse as a key with blanks in it.
        EXPECT_EQ(k.find_first_of(" \t"), std::string::npos);
    }
}

TEST_F(store, at_keys_are_live_and_a_stored_row_overrides_them) {
    // No row exists for this key yet; the value is worked out when it is read.
    EXPECT_EQ(value_of("@version"), ATA_VERSION);
    EXPECT_EQ(value_of("@lo_ip"), "127.0.0.1");
    EXPECT_EQ(value_of("@nosuchif0_ip"), "<null>");
    EXPECT_EQ(value_of("@unknown"), "<null>");
    EXPECT_EQ(std::string(get_syscfg("@%s_ip", "lo")), "127.0.0.1");
    // The row answers whether or not the test machine has an eth0.
    ASSERT_EQ(setsyscfg("@eth0_ip", "192.168.7.1"), 0);
    ASSERT_EQ(setsyscfg("@version", "9.9"), 0);
    EXPECT_EQ(value_of("@eth0_ip"), "192.168.7.1");
    EXPECT_EQ(value_of("@version"), "9.9");
    // Removing the row uncovers the live value again, so unset does not make an "@" key disappear.
    ASSERT_EQ(unsetsyscfg("@version"), 0);
    EXPECT_EQ(value_of("@version"), ATA_VERSION);
}

TEST_F(store, reads_never_fail_or_tear_while_another_process_writes) {
    constexpr int kWrites = 1500;
    // Gives the parent's first read a value to find before the child has written anything.
    ASSERT_EQ(setsyscfg("HAMMER", patterned(0).c_str()), 0);
    // An SQLite connection must not be carried across a fork, so each process opens its own
    // afterwards.
    ata::syscfg_close();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        // Blocks until the parent has reopened the store, so that reading and writing overlap. The
        // distinct exit codes tell which step of the child failed.
        if (read(go[0], &c, 1) != 1) _exit(2);
        if (ata::syscfg_open(db_path(box).c_str(), nullptr) != 0) _exit(3);
        for (int n = 1; n <= kWrites; ++n)
            if (setsyscfg("HAMMER", patterned(n).c_str()) != 0) _exit(4);
        // _exit skips the destructors, so the child does not tear down the sandbox the parent is
        // still using.
        _exit(0);
    }
    ASSERT_NO_FATAL_FAILURE(reopen(box));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[0]);
    close(go[1]);
    int last = 0, reads = 0, changes = 0;
    for (;;) {
        int status = 0;
        // Asked before the read, not after it. Once the child is known to have ended, the read
        // that follows must see its last write, number 1500; in the other order, writes between
        // the two calls could be missed.
        const bool done = waitpid(child, &status, WNOHANG) == child;
        const char* v = getsyscfg("HAMMER");
        ASSERT_NE(v, nullptr) << "read failed after " << reads << " reads";
        int n = -1;
        ASSERT_TRUE(is_patterned(v, &n)) << "torn value: " << v;
        ASSERT_GE(n, last) << "went back in time";
        // A single change could be just the jump from 0 to 1500 after the child had finished,
        // which is why more than one is required below.
        if (n != last) ++changes;
        last = n;
        ++reads;
        if (done) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            ASSERT_EQ(WEXITSTATUS(status), 0);
            break;
        }
    }
    EXPECT_EQ(last, kWrites);
    EXPECT_GT(changes, 1);  // the reads really overlapped the writes
}

TEST_F(store, kill_during_writes_keeps_every_earlier_setting_intact) {
    ASSERT_EQ(setsyscfg("BEFORE", "kept"), 0);
    ata::syscfg_close();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (ata::syscfg_open(db_path(box).c_str(), nullptr) != 0) _exit(3);
        // Has no end of its own: the child writes K0, K1, K2 and so on until the parent kills it.
        for (int n = 0;; ++n) {
            const std::string key = "K" + std::to_string(n);
            setsyscfg(key.c_str(), patterned(n).c_str());
        }
    }
    ASSERT_NO_FATAL_FAILURE(reopen(box));
    // Let the child get well into its writes, then cut it off mid-stream.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // K50 being visible means that K0 to K50, 51 keys, have been committed.
    while (getsyscfg("K50") == nullptr) {
        if (std::chrono::steady_clock::now() > give_up) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            FAIL() << "the writer made no progress";
        }
        int status = 0;
        // With WNOHANG, 0 means still running. Anything else means that the child left before it
        // was killed.
        ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "writer died early, status " << status;
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Confirms that the kill ended the child, and not an exit after a failed open.
    ASSERT_TRUE(WIFSIGNALED(status));
    ata::syscfg_close();
    // Checked before the store is reopened, so that syscfg_open has had no chance to change the
    // file.
    EXPECT_EQ(integrity(db_path(box)), "ok");
    ASSERT_NO_FATAL_FAILURE(reopen(box));
    EXPECT_EQ(value_of("BEFORE"), "kept");
    EXPECT_EQ(value_of("TELPORT"), "4");
    // Counts the unbroken run of keys from K0, which ends at the first missing one.
    int present = 0;
    while (getsyscfg(("K" + std::to_string(present)).c_str()) != nullptr) ++present;
    ASSERT_GT(present, 50);
    for (int n = 0; n < present; ++n) {
        int got = -1;
        ASSERT_TRUE(is_patterned(value_of(("K" + std::to_string(n)).c_str()), &got)) << n;
        // The number in the value must match the one in the key, so a sound value under the wrong
        // key fails too.
        ASSERT_EQ(got, n);
    }
    // Writes are sequential, so nothing after the first gap was committed either.
    for (int n = present + 1; n < present + 50; ++n)
        EXPECT_EQ(value_of(("K" + std::to_string(n)).c_str()), "<null>") << n;
}

TEST_F(store, damaged_or_unusable_files_fail_to_open_with_a_message) {
    // A healthy store to damage: a few pages of rows.
    for (int n = 0; n < 300; ++n)
        ASSERT_EQ(setsyscfg(("ROW" + std::to_string(n)).c_str(), patterned(n).c_str()), 0);
    ata::syscfg_close();
    const std::string good = db_path(box);
    struct stat st {};
    ASSERT_EQ(stat(good.c_str(), &st), 0);
    // More than 16384 bytes, so the page overwritten below at offset 8192 lies inside the file.
    ASSERT_GT(st.st_size, 4 * 4096);

    // Copies the closed store and overwrites part of the copy in place. Without O_TRUNC the length
    // stays the same, so only the contents are damaged.
    auto copy_with = [&](const std::string& to, off_t at, const std::string& junk) {
        std::string cmd = "cp '" + good + "' '" + to + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const int fd = open(to.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), at), static_cast<ssize_t>(junk.size()));
        close(fd);
    };
    const std::string garbage = box.path("/garbage.db");
    box.write_file("/garbage.db", std::string(8192, 'Z'));
    const std::string torn_page = box.path("/torn.db");
    // Hits bytes 8192 to 12287 and leaves the file header intact. The file still looks like a
    // database, so the damage shows only when the contents are checked.
    copy_with(torn_page, 2 * 4096, std::string(4096, '\xA5'));
    box.mkdirs("/adir.db");

    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"not a database", garbage},
        {"damaged page", torn_page},
        {"a directory", box.path("/adir.db")},
        {"empty path", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that a message from the case before cannot satisfy the check.
        const char* error = nullptr;
        EXPECT_EQ(ata::syscfg_open(c.path.c_str(), &error), -1);
        ASSERT_NE(error, nullptr);
        EXPECT_GT(std::strlen(error), 5u);
        EXPECT_EQ(getsyscfg("TELPORT"), nullptr);  // nothing half-open left behind
    }
    // Only copies were damaged, so the original must open again after the failed attempts.
    ASSERT_NO_FATAL_FAILURE(reopen(box));
    EXPECT_EQ(value_of("ROW7"), patterned(7));
}

TEST_F(store, a_writer_holding_the_lock_never_blocks_reads_and_a_write_past_the_timeout_fails) {
    ASSERT_EQ(setsyscfg("GSM_SIGNAL", "17"), 0);
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(db_path(box).c_str(), &locker), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once and holds it until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(locker,
                           "BEGIN IMMEDIATE;"
                           "UPDATE syscfg SET value='99' WHERE key='GSM_SIGNAL';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(value_of("GSM_SIGNAL"), "17");  // the committed value, not the pending one
    EXPECT_EQ(setsyscfg("GSM_SIGNAL", "20"), -1);
    // The failed write has to be logged with the name of its key.
    EXPECT_TRUE(box.logged("GSM_SIGNAL"));
    EXPECT_EQ(value_of("GSM_SIGNAL"), "17");
    ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    // Shows the other writer's value, so the refused "20" was dropped and not kept for later.
    EXPECT_EQ(value_of("GSM_SIGNAL"), "99");
    EXPECT_EQ(setsyscfg("GSM_SIGNAL", "20"), 0);
    EXPECT_EQ(value_of("GSM_SIGNAL"), "20");
}

TEST_F(store, a_write_that_cannot_reach_the_disk_fails_and_keeps_the_old_value) {
    ASSERT_EQ(setsyscfg("WD_TIMER", "1000"), 0);
    ata::syscfg_close();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file-size limit stands in for a full disk: every write past it fails with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        // Opened before the limit is set, because opening may itself need to write.
        if (ata::syscfg_open(db_path(box).c_str(), nullptr) != 0) _exit(3);
        // One byte, soft and hard. The limit holds for this process only, which is why the test
        // forks; the parent can still write.
        rlimit lim{1, 1};
        setrlimit(RLIMIT_FSIZE, &lim);
        const std::string big(64 * 1024, 'x');
        if (setsyscfg("WD_TIMER", big.c_str()) != -1) _exit(4);
        // The connection that failed to write must itself still read the old value, not just a
        // later one.
        const char* v = getsyscfg("WD_TIMER");
        if (v == nullptr || std::strcmp(v, "1000") != 0) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    // 3 means the open failed, 4 that the write was not refused, 5 that the old value was lost.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_NO_FATAL_FAILURE(reopen(box));
    EXPECT_EQ(value_of("WD_TIMER"), "1000");
    EXPECT_EQ(integrity(db_path(box)), "ok");
}

}  // namespace
