// The daemon's store mode on a real SQLite file: writes refused by a busy, locked or full store
// are kept and land in order from the retry timer (manual clock); reads of a locked store give
// the last values read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

// Copies the value into a string, with a marker for a missing key, so that a missing key differs
// from an empty value and no std::string is built from a null pointer.
std::string value_of(const char* key) {
    const char* v = getsyscfg(key);
    return v != nullptr ? v : "<null>";
}

// Another program's connection to the same file.
struct peer {
    explicit peer(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The peer's own statements wait up to two seconds for a lock before they give up.
        sqlite3_busy_timeout(db, 2000);
    }
    // Closing the connection rolls back a transaction still open on it, so a lock taken with BEGIN
    // EXCLUSIVE does not outlive the peer.
    ~peer() { sqlite3_close(db); }
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    // Reads past the daemon's code, straight from the file, and uses the same marker as value_of
    // for a missing row. While the daemon keeps writes back, the two therefore differ.
    std::string value(const char* key) {
        sqlite3_stmt* st = nullptr;
        std::string out = "<null>";
        sqlite3_prepare_v2(db, "SELECT value FROM syscfg WHERE key=?1", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
        // The column text belongs to the statement and is gone after finalize, so it is copied
        // first.
        if (sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return out;
    }
    // First column of the first row, or -1 if there is none.
    int64_t number(const char* sql) {
        sqlite3_stmt* st = nullptr;
        int64_t out = -1;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return out;
    }
    // Every change to the settings table from now on, in the order it was made.
    void journal_changes() {
        // The triggers are part of the database file, so they also fire for writes on the daemon's
        // connection. Insert and update leave the same text, so the tests need not know which of
        // the two a write becomes. Only 8 characters of a value are kept: the 256 KiB of T_BIG
        // show up as "T_BIG=bbbbbbbb".
        ASSERT_EQ(exec("CREATE TABLE changes(seq INTEGER PRIMARY KEY, what TEXT);"
                       "CREATE TRIGGER ins AFTER INSERT ON syscfg BEGIN"
                       " INSERT INTO changes(what) VALUES(new.key || '=' || substr(new.value, 1, 8));"
                       " END;"
                       "CREATE TRIGGER upd AFTER UPDATE ON syscfg BEGIN"
                       " INSERT INTO changes(what) VALUES(new.key || '=' || substr(new.value, 1, 8));"
                       " END;"
                       "CREATE TRIGGER del AFTER DELETE ON syscfg BEGIN"
                       " INSERT INTO changes(what) VALUES(old.key || ' removed');"
                       " END;"),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
    }
    std::vector<std::string> changes(const char* key_prefix) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        // Compares with substr and not LIKE, where the underscore matches any character: 'T_%'
        // would also pick up the change of TELPORT.
        sqlite3_prepare_v2(db,
                           "SELECT what FROM changes WHERE substr(what, 1, length(?1)) = ?1"
                           " ORDER BY seq",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key_prefix, -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        return out;
    }

    sqlite3* db = nullptr;
};

// The box is a member, so it exists before the constructor body switches deferral on and is still
// there when the destructor body switches it off.
class deferred : public ::testing::Test {
protected:
    deferred() { ata::syscfg_defer_writes(true); }
    ~deferred() override { ata::syscfg_defer_writes(false); }

    std::string db_path() const { return box.path("/etc/syscfg.db"); }
    // Moves the manual clock by one retry interval, so the timer comes due without any real
    // waiting.
    void retry() { box.advance(ata::kSyscfgRetryMs); }

    ata::test::sandbox box;
};

TEST_F(deferred, writes_behind_another_writer_wait_milliseconds_and_land_in_order_later) {
    // Written before the journal exists, so the list of changes checked at the end does not start
    // with T_C=old.
    ASSERT_EQ(setsyscfg("T_C", "old"), 0);
    peer other(db_path());
    // A second connection is needed because the first sees its own uncommitted changes. It can
    // read while the other holds the write lock, as the store uses a write-ahead log.
    peer observer(db_path());
    other.journal_changes();
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE; UPDATE syscfg SET value='x' WHERE key='TELPORT';"),
              SQLITE_OK);

    // A result of 0 means accepted, not yet on disk: each of these five calls succeeds while the
    // lock is held.
    EXPECT_EQ(setsyscfg("T_A", "1"), 0);
    EXPECT_EQ(setsyscfg("T_B", "1"), 0);
    EXPECT_EQ(setsyscfg("T_A", "2"), 0);
    EXPECT_EQ(unsetsyscfg("T_C"), 0);
    EXPECT_EQ(setsyscfg("T_B", "2"), 0);
    // A newer write of a key replaces its waiting one: A=2, C removed, B=2.
    EXPECT_EQ(ata::syscfg_pending_writes(), 3u);
    // Logged when the store starts to refuse, not again for each write that joins the list.
    EXPECT_EQ(box.count_logged("kept for retry"), 1);

    // The daemon reads its own writes; the others still see the store as it is.
    EXPECT_EQ(value_of("T_A"), "2");
    EXPECT_EQ(value_of("T_B"), "2");
    EXPECT_EQ(value_of("T_C"), "<null>");
    EXPECT_EQ(observer.value("T_A"), "<null>");
    EXPECT_EQ(observer.value("T_C"), "old");

    retry();  // still locked: nothing lands, nothing more is logged
    EXPECT_EQ(ata::syscfg_pending_writes(), 3u);
    EXPECT_EQ(box.count_logged("FAILED"), 1);

    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    retry();
    EXPECT_EQ(ata::syscfg_pending_writes(), 0u);
    // A replaced write takes the place of the newer one, not its old place. The calls were A=1,
    // B=1, A=2, C removed, B=2; if B had kept its first position, it would land before the removal
    // of T_C.
    EXPECT_EQ(other.changes("T_"), (std::vector<std::string>{"T_A=2", "T_C removed", "T_B=2"}));
    EXPECT_EQ(observer.value("T_A"), "2");
    EXPECT_EQ(observer.value("T_B"), "2");
    EXPECT_EQ(observer.value("TELPORT"), "x");  // the other writer's change stays
    // Counts the writes that were still waiting, 3, not the 5 calls made.
    EXPECT_TRUE(box.logged("store writable again, 3 kept writes stored"));

    // Nothing waits any more: a write goes straight to the store again.
    ASSERT_EQ(setsyscfg("T_A", "3"), 0);
    EXPECT_EQ(ata::syscfg_pending_writes(), 0u);
    EXPECT_EQ(observer.value("T_A"), "3");
}

// Fullness is simulated by capping the file at its present number of pages, so that any write
// needing a new page is refused.
TEST_F(deferred, a_full_store_keeps_writes_until_there_is_room_and_then_writes_them_in_order) {
    peer other(db_path());
    other.journal_changes();
    // Taken after the journal table and its triggers were created, since they use pages too.
    const int64_t pages = other.number("PRAGMA page_count");
    ASSERT_GT(pages, 0);
    ata::syscfg_limit_pages(static_cast<unsigned>(pages));

    const std::string big(256 * 1024, 'b');
    EXPECT_EQ(setsyscfg("T_BIG", big.c_str()), 0);
    EXPECT_TRUE(box.logged("kept for retry"));
    EXPECT_TRUE(box.logged("full"));
    EXPECT_EQ(setsyscfg("T_SMALL", "s"), 0);  // would fit, but waits its turn
    EXPECT_EQ(ata::syscfg_pending_writes(), 2u);
    retry();
    EXPECT_EQ(ata::syscfg_pending_writes(), 2u);
    // Shows that a small write does not overtake the large one that blocks the list; otherwise two
    // writes could land in the wrong order.
    EXPECT_EQ(other.value("T_SMALL"), "<null>");

    // Zero lifts the cap, and the next retry can write both.
    ata::syscfg_limit_pages(0);
    retry();
    EXPECT_EQ(ata::syscfg_pending_writes(), 0u);
    EXPECT_EQ(other.value("T_BIG"), big);
    EXPECT_EQ(other.changes("T_"), (std::vector<std::string>{"T_BIG=bbbbbbbb", "T_SMALL=s"}));
    EXPECT_EQ(box.count_logged("kept for retry"), 1);
}

// Once the list is full, a write of a new key fails at once with -1, and the caller has to deal
// with it. A key already waiting can still be changed, because that takes no further place.
TEST_F(deferred, the_list_of_kept_writes_is_bounded_and_a_refused_one_is_reported) {
    peer other(db_path());
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    for (unsigned i = 0; i < ata::kSyscfgPendingMax; ++i)
        EXPECT_EQ(setsyscfg(("T_K" + std::to_string(i)).c_str(), "v"), 0) << i;
    EXPECT_EQ(setsyscfg("T_ONE_TOO_MANY", "v"), -1);
    EXPECT_EQ(setsyscfg("T_TWO_TOO_MANY", "v"), -1);
    // Two writes were refused, but the full list is reported once.
    EXPECT_EQ(box.count_logged("writes already waiting"), 1);
    EXPECT_EQ(setsyscfg("T_K0", "newer"), 0);  // a replacement still has its place
    EXPECT_EQ(ata::syscfg_pending_writes(), ata::kSyscfgPendingMax);
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    retry();
    // A single retry empties even a full list.
    EXPECT_EQ(ata::syscfg_pending_writes(), 0u);
    EXPECT_EQ(other.number("SELECT count(*) FROM syscfg WHERE key LIKE 'T_K%'"),
              static_cast<int64_t>(ata::kSyscfgPendingMax));
    EXPECT_EQ(other.value("T_K0"), "newer");
    EXPECT_EQ(other.value("T_ONE_TOO_MANY"), "<null>");
}

TEST_F(deferred, a_factory_reset_behind_a_writer_supersedes_earlier_writes_and_not_later_ones) {
    // The stored 8, the waiting 9 and the factory value 4 all differ, so the reads below show
    // which one won.
    ASSERT_EQ(setsyscfg("TELPORT", "8"), 0);
    peer other(db_path());
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(setsyscfg("TELPORT", "9"), 0);
    EXPECT_EQ(syscfg_reset(), 0);
    // The reset takes the waiting write of TELPORT off the list and is itself the one entry left.
    // Writes made after it queue behind it and survive.
    EXPECT_EQ(ata::syscfg_pending_writes(), 1u);
    EXPECT_EQ(value_of("TELPORT"), "4");  // the factory value, as the daemon will leave it
    EXPECT_EQ(setsyscfg("GSM_STATUS", "LOGIN"), 0);
    EXPECT_EQ(value_of("GSM_STATUS"), "LOGIN");
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    retry();
    EXPECT_EQ(ata::syscfg_pending_writes(), 0u);
    EXPECT_EQ(other.value("TELPORT"), "4");
    EXPECT_EQ(other.value("GSM_STATUS"), "LOGIN");
}

TEST_F(deferred, kept_writes_get_a_last_attempt_when_the_store_is_closed) {
    {
        peer other(db_path());
        ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
        EXPECT_EQ(setsyscfg("WD_TIMER", "1000"), 0);
        EXPECT_EQ(ata::syscfg_pending_writes(), 1u);
        // The lock is gone, but the clock is not advanced, so the write is still waiting when the
        // store is closed.
        ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    }
    ata::syscfg_close();  // no timer ran
    const char* error = nullptr;
    ASSERT_EQ(ata::syscfg_open(db_path().c_str(), &error), 0) << error;
    EXPECT_EQ(ata::syscfg_pending_writes(), 0u);
    EXPECT_EQ(value_of("WD_TIMER"), "1000");
}

// Another process holds the store's recovery lock, as a program does while it repairs the
// write-ahead log after a crash: readers are refused with "database is locked". The child
// takes the wal-index write and recovery locks and marks the index as needing recovery.
class recovering_peer {
public:
    // The locks must be held by another process: POSIX record locks never conflict within one
    // process, so a second connection in this one would not do. The child reports over one pipe
    // whether it has the locks, then holds them until the other pipe is closed.
    explicit recovering_peer(const std::string& db) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // If the child kept its own copy of the write end, its read below would never see the
            // end of the pipe.
            close(done[1]);
            const int fd = open((db + "-shm").c_str(), O_RDWR | O_CLOEXEC);
            char ok = 1;
            for (off_t byte : {120, 122}) {
                struct flock lk {};
                lk.l_type = F_WRLCK;
                lk.l_whence = SEEK_SET;
                lk.l_start = byte;
                lk.l_len = 1;
                // F_SETLK does not wait: a lock held elsewhere is reported as a failure instead of
                // hanging the test.
                if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0) ok = 0;
            }
            // Clears the header of the wal-index, and only once both locks are held. With a valid
            // header readers would simply go on; without one they must attempt recovery and run
            // into the lock.
            const char zeros[96] = {};
            if (ok && pwrite(fd, zeros, sizeof zeros, 0) != sizeof zeros) ok = 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            // Blocks until the parent closes its end, when read returns 0. The loop repeats only
            // on an error, such as an interruption by a signal.
            while (read(done[0], &c, 1) < 0) {
            }
            // Ends the child without running the exit handlers it inherited from the test program.
            // The locks go with the process.
            _exit(0);
        }
        // With the parent's copy closed, the read below returns 0 instead of blocking if the child
        // dies before it reports.
        close(ready[1]);
        close(done[0]);
        done_ = done[1];
        char ok = 0;
        locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~recovering_peer() { release(); }
    recovering_peer(const recovering_peer&) = delete;
    recovering_peer& operator=(const recovering_peer&) = delete;

    bool locked() const { return locked_; }
    // Closing the pipe comes first, because it is what lets the child exit; waiting first would
    // hang. Resetting both members makes a second call, as from the destructor, do nothing.
    void release() {
        if (done_ >= 0) close(done_);
        done_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool locked_ = false;
};

TEST_F(deferred, reads_of_a_locked_store_give_the_last_values_read_and_fresh_ones_after) {
    ASSERT_EQ(setsyscfg("GSM_SIGNAL", "17"), 0);
    // This read matters: it leaves the value that stands in while the store is locked.
    EXPECT_EQ(value_of("GSM_SIGNAL"), "17");
    EXPECT_EQ(value_of("T_NEVER_SET"), "<null>");
    {
        recovering_peer other(db_path());
        // Without the lock the reads below would succeed normally and prove nothing.
        ASSERT_TRUE(other.locked());
        EXPECT_EQ(value_of("GSM_SIGNAL"), "17");
        EXPECT_EQ(value_of("GSM_SIGNAL"), "17");
        EXPECT_EQ(value_of("T_NEVER_SET"), "<null>");
        // The store does hold a value for TELPORT, the 4 seen after the lock is gone. A null
        // during a lock therefore does not mean that the key is unset.
        EXPECT_EQ(value_of("TELPORT"), "<null>");  // never read before: nothing to give
        // Several reads were refused, but the failure is logged once.
        EXPECT_EQ(box.count_logged("FAILED: read"), 1);
        EXPECT_TRUE(box.logged("last values read stand in"));
        // A write meanwhile is kept, and reads give it.
        EXPECT_EQ(setsyscfg("GSM_SIGNAL", "20"), 0);
        EXPECT_EQ(ata::syscfg_pending_writes(), 1u);
        EXPECT_EQ(value_of("GSM_SIGNAL"), "20");
    }
    // The end of the block above has released the child, so the kept write can land now.
    retry();
    EXPECT_EQ(ata::syscfg_pending_writes(), 0u);
    EXPECT_EQ(value_of("TELPORT"), "4");
    EXPECT_TRUE(box.logged("store readable again"));
    // Still read afresh at every call: another program's change shows at once.
    peer observer(db_path());
    EXPECT_EQ(observer.value("GSM_SIGNAL"), "20");
    ASSERT_EQ(observer.exec("UPDATE syscfg SET value='33' WHERE key='GSM_SIGNAL'"), SQLITE_OK);
    EXPECT_EQ(value_of("GSM_SIGNAL"), "33");
}

// Without deferral a refused write is reported to the caller as -1 and forgotten. Even after the
// lock is gone and a retry interval has passed, the key is still unset.
TEST_F(deferred, switched_off_the_store_blocks_and_reports_failures_as_before) {
    ata::syscfg_defer_writes(false);
    peer other(db_path());
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(setsyscfg("GSM_SIGNAL", "20"), -1);
    EXPECT_EQ(ata::syscfg_pending_writes(), 0u);
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    retry();
    EXPECT_EQ(value_of("GSM_SIGNAL"), "<null>");
}

}  // namespace
