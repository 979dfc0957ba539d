// What the daemon knows of the store's changes without reading it: the change mark moves at
// another program's commit at once (no read of the daemon's in between) and not at the daemon's
// own writes; a cached setting gives what getsyscfg gives, reading only after a change.
#include "platform/cached_setting.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata;

// Another program's connection to the same file.
struct peer {
    // Stays null until sqlite3_open fills it; sqlite3_close accepts a null handle, so the
    // destructor needs no check.
    sqlite3* db = nullptr;
    // Uses EXPECT because a constructor cannot return early, which the ASSERT macros need.
    explicit peer(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Makes this connection retry for up to 2 s when the daemon holds the lock, where SQLite
        // would otherwise return SQLITE_BUSY at once.
        sqlite3_busy_timeout(db, 2000);
    }
    ~peer() { sqlite3_close(db); }
    // A copy would close the same handle a second time.
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;
    // Returns SQLite's result code, which the steps that take and end a lock check.
    int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    // Key and value are pasted into the SQL text as they are, so neither may hold a single quote.
    void set(const char* key, const char* value) {
        EXPECT_EQ(exec(std::string("INSERT OR REPLACE INTO syscfg(key, value) VALUES('") + key +
                       "', '" + value + "')"),
                  SQLITE_OK);
    }
};

// A std::string cannot be built from a null pointer. Mapping null to a text of its own also keeps
// a missing key apart from an empty value in the comparisons.
std::string text_of(const char* v) { return v != nullptr ? v : "<null>"; }

TEST(change_mark, moves_at_another_programs_commit_at_once_and_never_at_the_daemons_own) {
    test::sandbox sb;
    const std::string db = sb.path("/etc/syscfg.db");
    // The steps below mean something only with a live mark, so a false here ends the test.
    ASSERT_TRUE(syscfg_change_mark_is_live());
    // Written before the peer connects, so the peer's first step replaces an existing value,
    // EGSM_MODE by PCS_MODE.
    ASSERT_EQ(setsyscfg("GSM_BAND", "EGSM_MODE"), 0);
    peer other(db);
    const struct {
        const char* label;
        std::function<void()> act;
        // Whether the mark must differ once act has run.
        bool moves;
    } steps[] = {
        {"another program sets a key", [&] { other.set("GSM_BAND", "PCS_MODE"); }, true},
        {"another program deletes one", [&] { other.exec("DELETE FROM syscfg WHERE key='GSM_BAND'"); }, true},
        {"another program reads", [&] { other.exec("SELECT * FROM syscfg"); }, false},
        {"another program checkpoints the log",
         [&] { other.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }, false},
        {"the daemon sets a key", [] { EXPECT_EQ(setsyscfg("TELPORT", "2"), 0); }, false},
        {"the daemon sets the same value again", [] { EXPECT_EQ(setsyscfg("TELPORT", "2"), 0); }, false},
        {"the daemon removes a key that is not there", [] { EXPECT_EQ(unsetsyscfg("NO_SUCH"), 0); }, false},
        {"the daemon removes one that is", [] { EXPECT_EQ(unsetsyscfg("TELPORT"), 0); }, false},
        {"a transaction of the daemon's own",
         [] {
             // The callback works on the handle it is given, so the commit is the daemon's own and
             // must leave the mark alone.
             EXPECT_EQ(syscfg_own_transaction(
                           [](sqlite3* h, void*) {
                               // A schema change and a data change in one transaction; neither may
                               // move the mark.
                               return sqlite3_exec(h, "CREATE TABLE IF NOT EXISTS own(x);"
                                                      "INSERT INTO own VALUES(1)",
                                                   nullptr, nullptr, nullptr);
                           },
                           nullptr),
                       SQLITE_OK);
         },
         false},
        {"the daemon's factory reset", [] { EXPECT_EQ(syscfg_reset(), 0); }, false},
        {"another program again, after all that", [&] { other.set("TELPORT", "4"); }, true},
        {"the store opened again",
         [&] {
             // Even the same path opened again must move the mark, so that nothing read through
             // the earlier connection is taken as current.
             const char* error = nullptr;
             EXPECT_EQ(syscfg_open(db.c_str(), &error), 0);
         },
         true},
    };
    // The steps share one store and run in order: the delete, for example, needs the row that the
    // step before it set.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        // Mark and read count are both taken before the step, so the comparisons cover just what
        // act does.
        const uint64_t before = syscfg_change_mark();
        const uint64_t reads = syscfg_database_reads();
        s.act();
        // Checked before the mark is asked for again, so the count covers the step alone,
        // including the daemon's own writes.
        EXPECT_EQ(syscfg_database_reads(), reads) << "no read of the daemon's in between";
        // Compares for difference, not for growth: the test asks only whether the mark moved.
        EXPECT_EQ(syscfg_change_mark() != before, s.moves);
        // Stable while nothing else happens.
        const uint64_t now = syscfg_change_mark();
        // Asking for the mark must not move it.
        EXPECT_EQ(syscfg_change_mark(), now);
    }
}

// The daemon's connection checkpoints its log at SQLite's usual length, though it watches its
// own commits in place of SQLite's automatic checkpoint.
TEST(change_mark, the_log_is_still_checkpointed_at_a_thousand_pages) {
    test::sandbox sb;
    const std::string db = sb.path("/etc/syscfg.db");
    ASSERT_EQ(syscfg_own_transaction(
                  [](sqlite3* h, void*) {
                      // The recursive query counts from 1 to 1100, and a row of 4000 bytes fills
                      // most of a 4096-byte page, so one commit puts more than 1000 pages in the
                      // log.
                      return sqlite3_exec(h, "CREATE TABLE bulk(b);"
                                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL"
                                             " SELECT i + 1 FROM n WHERE i < 1100)"
                                             " INSERT INTO bulk SELECT zeroblob(4000) FROM n",
                                          nullptr, nullptr, nullptr);
                  },
                  nullptr),
              SQLITE_OK);
    struct stat st {};
    // Measured while the store is still open: closing the last connection makes SQLite checkpoint
    // anyway and would hide a missing checkpoint. The file must exceed 1100 * 4096 = 4505600
    // bytes.
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    // Checkpointed: the pages are in the database file itself, not only in the log.
    EXPECT_GT(st.st_size, 1100 * 4096);
}

TEST(cached_setting, gives_what_getsyscfg_gives_and_reads_only_after_a_change) {
    test::sandbox sb;
    // Lets setsyscfg succeed while another program holds the lock and keep the write for later;
    // the two lock steps depend on it.
    syscfg_defer_writes(true);
    peer other(sb.path("/etc/syscfg.db"));
    // Building the setting reads nothing that counts here; the first step expects its one read
    // from the first get.
    cached_setting stream("EVENT_STREAM");
    const struct {
        const char* label;
        std::function<void()> act;
        const char* value;
        int reads;  // of the database, by the get after the step
    } steps[] = {
        {"first get", [] {}, "<null>", 1},
        {"nothing changed", [] {}, "<null>", 0},
        {"another program sets it", [&] { other.set("EVENT_STREAM", "1"); }, "1", 1},
        {"nothing changed since", [] {}, "1", 0},
        {"another program sets another key", [&] { other.set("GSM_BAND", "X"); }, "1", 1},
        {"the daemon sets it", [] { EXPECT_EQ(setsyscfg("EVENT_STREAM", "0"), 0); }, "0", 1},
        {"the daemon sets another key", [] { EXPECT_EQ(setsyscfg("TELPORT", "2"), 0); }, "0", 1},
        {"another program removes it",
         [&] { other.exec("DELETE FROM syscfg WHERE key='EVENT_STREAM'"); }, "<null>", 1},
        {"the daemon's write waits behind another program's lock",
         [&] {
             // Takes the write lock without changing a row, so the COMMIT in the next step is no
             // change by the other program and costs the cached setting no read.
             EXPECT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
             EXPECT_EQ(setsyscfg("EVENT_STREAM", "1"), 0);
             EXPECT_EQ(syscfg_pending_writes(), 1u);
         },
         "1", 0},  // the kept write is the value, from memory
        {"the lock ends, the write lands",
         [&] {
             EXPECT_EQ(other.exec("COMMIT"), SQLITE_OK);
             // Moves the sandbox's clock on by the retry delay, which lets the kept write run. The
             // value stays "1", so the next get still reads nothing.
             sb.advance(kSyscfgRetryMs);
             EXPECT_EQ(syscfg_pending_writes(), 0u);
         },
         "1", 0},
        {"the daemon's factory reset", [] { EXPECT_EQ(syscfg_reset(), 0); }, "<null>", 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        s.act();
        // Taken after the step, unlike in the mark test, so that reads made by the step itself are
        // left out.
        const uint64_t reads = syscfg_database_reads();
        const std::string got = text_of(stream.get());
        // Both gets fall before the count is checked, so a step that allows one read passes only
        // if the second get is answered from the cache.
        EXPECT_EQ(text_of(stream.get()), got);
        EXPECT_EQ(syscfg_database_reads() - reads, static_cast<uint64_t>(s.reads));
        EXPECT_EQ(got, s.value);
        // Comes after the count check, since getsyscfg may read the database itself.
        EXPECT_EQ(got, text_of(getsyscfg("EVENT_STREAM")));
    }
    // The last step was the reset, so the value is null, which counts as off.
    EXPECT_FALSE(stream.is_on());
    other.set("EVENT_STREAM", "1");
    // is_on must notice the other program's change by itself, with no get in between.
    EXPECT_TRUE(stream.is_on());
    syscfg_defer_writes(false);
}

TEST(cached_setting, another_store_and_a_closed_store_are_read_afresh) {
    test::sandbox sb;
    ASSERT_EQ(setsyscfg("EVENT_STREAM", "1"), 0);
    cached_setting stream("EVENT_STREAM");
    EXPECT_TRUE(stream.is_on());
    // A new file without EVENT_STREAM: the "1" cached from the first store must not show through
    // after the switch.
    const std::string second = sb.path("/etc/second.db");
    const char* error = nullptr;
    ASSERT_EQ(syscfg_open(second.c_str(), &error), 0);
    EXPECT_FALSE(stream.is_on());
    syscfg_close();
    // With the store closed the setting gives null, not the last value it read.
    EXPECT_EQ(stream.get(), nullptr);
    EXPECT_TRUE(sb.logged("store not open, \"EVENT_STREAM\" has no value"));
}

}  // namespace
