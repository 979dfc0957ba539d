// Call records on the real store file: each way a call ends, the limit of rows kept, a store
// locked by another program, the bounded queue, listing with --since, text and JSON.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/call_log.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

using namespace ata;

namespace {

// Runs the call log against a real SQLite file in a sandbox whose clock the tests move by hand.
// Added records wait in a queue until the gather time passes, or until a flush or close writes
// them; the tests then look at the file through the log's own reader and through separate SQLite
// connections. The fixture opens the log before each test and closes it afterwards. Tests that
// switch deferred writes on switch them off again, because that setting does not belong to the
// fixture.
constexpr int64_t T0 = 1767225600;  // 2026-01-01 00:00:00 UTC

// answered is a time in epoch seconds, or -1 for a call that was never answered, which the listing
// shows as "-" and the JSON as null. The id keeps its default.
call_record make(int64_t start, int line, call_direction d, const char* caller,
                 const char* called, int64_t answered, int duration, call_end end) {
    call_record r;
    r.start = start;
    r.line = line;
    r.direction = d;
    r.caller.assign(caller);
    r.called.assign(called);
    r.answered = answered;
    r.duration = duration;
    r.end = end;
    return r;
}

// A second program holding the write lock of the store.
struct other_writer {
    sqlite3* db = nullptr;
    explicit other_writer(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first
        // statement that needs it.
        EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // A null handle marks the lock as already given up, so the destructor does nothing after an
    // explicit release.
    void release() {
        if (db == nullptr) return;
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        db = nullptr;
    }
    ~other_writer() { release(); }
};

// Returns -1 when the store cannot be opened or has no call_log table, and 0 when the table is
// there but empty. The tests rely on this difference to tell whether anything has touched the
// store.
int count_rows(const std::string& path) {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM call_log", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    // sqlite3_open can hand back a handle even when it fails, so it is closed on both paths. The
    // statement is finalized first, as an open statement would keep the connection from closing.
    sqlite3_close(db);
    return n;
}

std::string printed(const std::string& db, const char* since, bool json, int* rc) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    *rc = call_log_print(db.c_str(), since, json, f);
    // The buffer and its length are only dependable once the stream is flushed or closed, so the
    // string is built after this; the buffer is then the caller's to free.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

class call_log : public ::testing::Test {
protected:
    void SetUp() override {
        // Pins local time to UTC, so that the dates in the expected text do not depend on the
        // machine's zone.
        setenv("TZ", "UTC", 1);
        tzset();
        db = sb.path("/etc/syscfg.db");
        ASSERT_EQ(call_log_open(), 0);
    }
    void TearDown() override { call_log_close(); }
    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one. After a failed read the caller gets whatever rows were collected.
    std::vector<call_record> read_all(int64_t since = 0) {
        std::vector<call_record> rows;
        std::string error;
        EXPECT_EQ(call_log_read(db.c_str(), since, &rows, &error), 0) << error;
        return rows;
    }
    ata::test::sandbox sb;
    std::string db;
};

// Starts rise in steps of ten seconds from T0 + 10 to T0 + 70, so a since time selects a tail of
// the list. Other tests pick records by index, so the order matters.
const call_record EVERY_END[] = {
    make(T0 + 10, 0, call_direction::gsm_to_voip, "5551234", "801", T0 + 12, 75,
         call_end::answered),
    make(T0 + 20, 0, call_direction::gsm_to_voip, "5551234", "801", -1, 3, call_end::refused),
    make(T0 + 30, 1, call_direction::voip_to_gsm, "8001", "+447700900123", -1, 8,
         call_end::busy),
    make(T0 + 40, 2, call_direction::voip_to_gsm, "8002", "07700900123", -1, 60,
         call_end::no_answer),
    make(T0 + 50, 0, call_direction::gsm_to_voip, "", "", T0 + 51, 11,
         call_end::password_failed),
    make(T0 + 60, 3, call_direction::gsm_to_voip, "5550000", "802", -1, 9,
         call_end::released_gsm),
    make(T0 + 70, 1, call_direction::voip_to_gsm, "8001", "5557777", -1, 4,
         call_end::released_voip),
};

}  // namespace

TEST_F(call_log, each_way_a_call_ends_is_stored_and_listed) {
    for (const call_record& r : EVERY_END) EXPECT_EQ(call_log_add(r), 0);
    EXPECT_EQ(call_log_pending(), 7);
    sb.advance(CALL_LOG_GATHER_MS);  // the batch is written together
    EXPECT_EQ(call_log_pending(), 0);
    const std::vector<call_record> rows = read_all();
    ASSERT_EQ(rows.size(), std::size(EVERY_END));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(call_end_text(EVERY_END[i].end));
        EXPECT_EQ(rows[i].start, EVERY_END[i].start);
        EXPECT_EQ(rows[i].line, EVERY_END[i].line);
        EXPECT_EQ(rows[i].direction, EVERY_END[i].direction);
        EXPECT_EQ(rows[i].caller.view(), EVERY_END[i].caller.view());
        EXPECT_EQ(rows[i].called.view(), EVERY_END[i].called.view());
        EXPECT_EQ(rows[i].answered, EVERY_END[i].answered);
        EXPECT_EQ(rows[i].duration, EVERY_END[i].duration);
        EXPECT_EQ(rows[i].end, EVERY_END[i].end);
    }

    int rc = -1;
    // The bound is inclusive: 00:00:50 is T0 + 50, the start of the fifth record, so three rows
    // are listed.
    const std::string text = printed(db, "2026-01-01 00:00:50", false, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text,
              "START                LINE  DIRECTION    CALLER                CALLED          "
              "      ANSWERED             DURATION  END\n"
              "2026-01-01 00:00:50     0  gsm-to-voip  -                     -               "
              "      2026-01-01 00:00:51        11  password failed\n"
              "2026-01-01 00:01:00     3  gsm-to-voip  5550000               802             "
              "      -                           9  released by GSM\n"
              "2026-01-01 00:01:10     1  voip-to-gsm  8001                  5557777         "
              "      -                           4  released by VoIP\n");
    const std::string json = printed(db, "1767225660", true, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(json,
              "[\n"
              "{\"start\":1767225660,\"line\":3,\"direction\":\"gsm-to-voip\",\"caller\":"
              "\"5550000\",\"called\":\"802\",\"answered\":null,\"duration\":9,\"end\":"
              "\"released by GSM\"},\n"
              "{\"start\":1767225670,\"line\":1,\"direction\":\"voip-to-gsm\",\"caller\":"
              "\"8001\",\"called\":\"5557777\",\"answered\":null,\"duration\":4,\"end\":"
              "\"released by VoIP\"}\n"
              "]\n");

    // The records hold callers' numbers: a factory reset takes them with the settings, in the
    // tool's way and in the daemon's (writes that wait for a busy store).
    EXPECT_EQ(setsyscfg("GSM_STATUS", "LOGIN"), 0);
    EXPECT_EQ(syscfg_reset(), 0);
    EXPECT_EQ(count_rows(db), 0);
    EXPECT_EQ(call_log_add(EVERY_END[0]), 0);
    sb.advance(CALL_LOG_GATHER_MS);
    // Confirms that a row is back in the store, so the second reset has something to remove.
    ASSERT_EQ(count_rows(db), 1);
    syscfg_defer_writes(true);
    EXPECT_EQ(syscfg_reset(), 0);
    syscfg_defer_writes(false);
    EXPECT_EQ(count_rows(db), 0);
    EXPECT_EQ(getsyscfg("GSM_STATUS"), nullptr);
}

TEST_F(call_log, a_locked_store_keeps_records_queued_and_is_tried_later) {
    syscfg_defer_writes(true);
    other_writer other(db);
    EXPECT_EQ(call_log_add(EVERY_END[0]), 0);
    // Nothing has touched the store yet: the add only queued, for a batch.
    EXPECT_EQ(count_rows(db), -1);
    // One millisecond short of the gather time no write has been tried, so the lock has not been
    // noticed yet.
    sb.advance(CALL_LOG_GATHER_MS - 1);
    EXPECT_FALSE(sb.logged("store busy"));
    sb.advance(1);
    EXPECT_EQ(call_log_pending(), 1);
    EXPECT_TRUE(sb.logged("FAILED: call log: store busy, 1 records kept"));

    // A record added while the retry waits does not bring the retry forward.
    sb.advance(kSyscfgRetryMs / 2);
    EXPECT_EQ(call_log_add(EVERY_END[1]), 0);
    other.release();
    // This ends one millisecond before the retry, counted from the failed attempt. The lock is
    // already gone, yet both records still wait, and -1 below shows that the table has not been
    // made either.
    sb.advance(kSyscfgRetryMs / 2 - 1);
    EXPECT_EQ(call_log_pending(), 2);
    EXPECT_EQ(count_rows(db), -1);
    sb.advance(1);
    EXPECT_EQ(call_log_pending(), 0);
    EXPECT_EQ(count_rows(db), 2);
    EXPECT_TRUE(sb.logged("call log: 2 records written, the store answers again"));
    // The whole wait produced a single busy message, although a second record joined the queue
    // meanwhile.
    EXPECT_EQ(sb.count_logged("store busy"), 1);

    // Back to gathering the next batch.
    EXPECT_EQ(call_log_add(EVERY_END[2]), 0);
    sb.advance(CALL_LOG_GATHER_MS);
    EXPECT_EQ(count_rows(db), 3);
    syscfg_defer_writes(false);
}

TEST_F(call_log, calls_that_end_together_are_one_transaction) {
    syscfg_defer_writes(true);
    // Makes the table first, so the count below is 0 rather than -1, and takes this change out of
    // the span measured by the mark.
    call_log_prepare();
    const uint64_t before = syscfg_change_mark();
    for (int i = 0; i < 5; ++i) {
        call_record r = EVERY_END[i];
        EXPECT_EQ(call_log_add(r), 0);
        // Five steps of a fifth less one millisecond end 5 ms short of the gather time since the
        // first add. The 5 ms below complete it, which shows that later adds do not restart the
        // wait.
        sb.advance(CALL_LOG_GATHER_MS / 5 - 1);
    }
    EXPECT_EQ(count_rows(db), 0);
    sb.advance(5);
    EXPECT_EQ(count_rows(db), 5);
    // The daemon's own commit: nothing that others wrote.
    EXPECT_EQ(syscfg_change_mark(), before);
    syscfg_defer_writes(false);
}

TEST_F(call_log, a_factory_reset_takes_the_queued_records_too) {
    call_log_prepare();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call_log_add(EVERY_END[i]), 0);
    EXPECT_EQ(call_log_discard(), 3);
    EXPECT_EQ(call_log_pending(), 0);
    // Lets the time of the write that the adds had scheduled go by, to show that nothing discarded
    // comes back.
    sb.advance(CALL_LOG_GATHER_MS * 2);
    EXPECT_EQ(count_rows(db), 0);
    // The writer goes on for the calls after the reset.
    EXPECT_EQ(call_log_add(EVERY_END[3]), 0);
    sb.advance(CALL_LOG_GATHER_MS);
    EXPECT_EQ(count_rows(db), 1);
}

TEST_F(call_log, the_queue_is_bounded_and_drops_its_oldest_with_a_log) {
    other_writer other(db);
    for (int i = 0; i < CALL_LOG_QUEUE + 3; ++i) {
        call_record r = EVERY_END[0];
        // Gives each record its own start, so the rows show which ones were dropped.
        r.start = T0 + i;
        // 0 means queued without loss, 1 means queued at the cost of the oldest record. Neither is
        // a failure; a closed log answers -1.
        EXPECT_EQ(call_log_add(r), i < CALL_LOG_QUEUE ? 0 : 1) << i;
    }
    EXPECT_EQ(call_log_pending(), CALL_LOG_QUEUE);
    EXPECT_EQ(sb.count_logged("the oldest is dropped"), 3);
    other.release();
    EXPECT_EQ(call_log_flush(), CALL_LOG_QUEUE);
    const std::vector<call_record> rows = read_all();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(CALL_LOG_QUEUE));
    // The three extra adds pushed out T0, T0 + 1 and T0 + 2. The last loop index is CALL_LOG_QUEUE
    // + 2, which gives the newest start.
    EXPECT_EQ(rows.front().start, T0 + 3);
    EXPECT_EQ(rows.back().start, T0 + CALL_LOG_QUEUE + 2);
}

TEST_F(call_log, only_the_last_1000_are_kept) {
    const int total = CALL_LOG_KEEP + 10;
    for (int i = 0; i < total; ++i) {
        call_record r = EVERY_END[i % std::size(EVERY_END)];
        r.start = T0 + i;
        call_log_add(r);
        // Empties the queue each time it fills. Otherwise the next add would drop a record there,
        // and the test would no longer measure the limit on stored rows.
        if (call_log_pending() == CALL_LOG_QUEUE) {
            ASSERT_EQ(call_log_flush(), CALL_LOG_QUEUE);
        }
    }
    call_log_flush();
    const std::vector<call_record> rows = read_all();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(CALL_LOG_KEEP));
    // Ten records more than the limit were written, so the starts T0 to T0 + 9 are gone.
    EXPECT_EQ(rows.front().start, T0 + 10);
    EXPECT_EQ(rows.back().start, T0 + total - 1);
}

TEST_F(call_log, numbers_from_outside_stay_data) {
    // The first record tries SQL quoting and the two characters JSON must escape; the second has
    // terminal control characters and two bytes that are not valid UTF-8.
    const call_record hostile[] = {
        make(T0, 0, call_direction::gsm_to_voip, "'); DROP TABLE call_log; --", "x\"y\\z", -1, 1,
             call_end::refused),
        make(T0 + 1, 0, call_direction::gsm_to_voip, "\x1b[2J\r\n", "\xFF\xFE", -1, 1,
             call_end::refused),
    };
    for (const call_record& r : hostile) call_log_add(r);
    ASSERT_EQ(call_log_flush(), 2);
    const std::vector<call_record> rows = read_all();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].caller.view(), "'); DROP TABLE call_log; --");
    int rc = -1;
    const std::string json = printed(db, nullptr, true, &rc);
    EXPECT_NE(json.find("\"caller\":\"'); DROP TABLE call_log; --\",\"called\":\"x\\\"y\\\\z\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"caller\":\"\\u001b[2J\\u000d\\u000a\",\"called\":\"\\ufffd\\ufffd\""),
              std::string::npos)
        << json;
    const std::string text = printed(db, nullptr, false, &rc);
    // A raw escape character would let a stored number command the terminal that shows the list;
    // the text form prints "?" for each control character instead.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("?[2J??"), std::string::npos) << text;
}

TEST_F(call_log, times_for_since) {
    struct row {
        const char* text;
        int64_t t;
    };
    // Failure is -1 because 0 is a valid time. A bare date means midnight, and the whole text must
    // match: a trailing space, a sign or a one-digit month is refused. The twenty-digit number is
    // beyond the range of int64_t.
    const row rows[] = {
        {"1767225600", T0},
        {"0", 0},
        {"2026-01-01", T0},
        {"2026-01-01 00:01", T0 + 60},
        {"2026-01-01T00:01:05", T0 + 65},
        {"2024-02-29", 1709164800},
        {"", -1},
        {"yesterday", -1},
        {"2026-1-1", -1},
        {"2026-13-01", -1},
        {"2026-02-30", -1},
        {"2026-01-01 24:00", -1},
        {"2026-01-01 00:00:60", -1},
        {"2026-01-01 00:00 ", -1},
        {"-5", -1},
        {"12345678901234567890", -1},
    };
    for (const row& r : rows) EXPECT_EQ(call_log_parse_time(r.text), r.t) << "'" << r.text << "'";

    for (const call_record& r : EVERY_END) call_log_add(r);
    call_log_flush();
    // Inclusive again: the starts T0 + 40, 50, 60 and 70 remain.
    EXPECT_EQ(read_all(T0 + 40).size(), 4u);
    int rc = -1;
    EXPECT_EQ(printed(db, "soon", false, &rc), "");
    // 2 reports an unreadable since time, apart from the 1 given for a missing store; in both
    // cases nothing is printed to the stream.
    EXPECT_EQ(rc, 2);
}

TEST_F(call_log, stores_without_records_and_missing_stores) {
    int rc = -1;
    // Opening the log does not make the table, so this store has none, and it is listed as empty
    // rather than as an error.
    EXPECT_EQ(printed(db, nullptr, true, &rc), "[]\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(printed(db, nullptr, false, &rc).find("START"), 0u);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(printed(sb.path("/etc/none.db"), nullptr, false, &rc), "");
    EXPECT_EQ(rc, 1);

    // A daemon whose store is gone keeps its records and says so once.
    syscfg_close();
    call_log_add(EVERY_END[0]);
    // A failed flush returns -1 instead of a count, and the record stays queued.
    EXPECT_EQ(call_log_flush(), -1);
    EXPECT_EQ(call_log_pending(), 1);
    sb.advance(kSyscfgRetryMs);
    EXPECT_EQ(sb.count_logged("FAILED: call log: "), 1);
}

TEST_F(call_log, close_writes_what_is_queued) {
    for (const call_record& r : EVERY_END) call_log_add(r);
    // No time has passed since the adds, so it is the close itself that writes the rows.
    call_log_close();
    EXPECT_EQ(count_rows(db), static_cast<int>(std::size(EVERY_END)));
    EXPECT_EQ(call_log_add(EVERY_END[0]), -1);  // closed
    ASSERT_EQ(call_log_open(), 0);

    {
        // Holds the lock until the end of the block, so the close finds the store busy. It does
        // not wait for a later try: the record is lost and the log says so.
        other_writer other(db);
        call_log_add(EVERY_END[0]);
        call_log_close();
    }
    EXPECT_TRUE(sb.logged("FAILED: call log: 1 records not written"));
    EXPECT_EQ(count_rows(db), static_cast<int>(std::size(EVERY_END)));
}

namespace {

// Does without the fixture because it first needs the log closed; it therefore opens and closes
// the log itself.
TEST(call_log_prepare, makes_the_table_before_any_record) {
    ata::test::sandbox sb;
    std::string db = sb.path("/etc/syscfg.db");
    EXPECT_EQ(ata::call_log_prepare(), -1) << "not open";
    ASSERT_EQ(ata::call_log_open(), 0);
    EXPECT_EQ(ata::call_log_prepare(), 0);
    std::vector<ata::call_record> rows;
    std::string error;
    EXPECT_EQ(ata::call_log_read(db.c_str(), 0, &rows, &error), 0) << error;
    EXPECT_TRUE(rows.empty());
    sqlite3* h = nullptr;
    // A read-only connection cannot create the file or the table, so what it finds was made by the
    // prepare call.
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*) FROM sqlite_master WHERE name='call_log'", -1,
                                 &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(h);
    ata::call_log_close();
}

}  // namespace

namespace {

// The ids of the rows, oldest first, as another program reads them.
std::vector<int64_t> row_ids(const std::string& path) {
    std::vector<int64_t> ids;
    sqlite3* h = nullptr;
    // Read-only, so looking never creates a store; a missing file or table gives an empty list.
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT id FROM call_log ORDER BY id", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return ids;
}

}  // namespace

// A call's end is told before its row is written: the id given at the queue is the row's.
TEST_F(call_log, a_record_is_given_the_id_its_row_gets) {
    call_record r = EVERY_END[0];
    // The table not read yet: no id to give, the row gets the table's own.
    EXPECT_EQ(call_log_add_numbered(r), 0);
    // 0 means that the id is not known yet. It is no row number, as the row itself gets 1.
    EXPECT_EQ(r.id, 0);
    sb.advance(CALL_LOG_GATHER_MS);
    EXPECT_EQ(row_ids(db), (std::vector<int64_t>{1}));
    // From the write on the ids are known; in one batch and the next.
    std::vector<int64_t> given;
    for (int i = 1; i < 4; ++i) {
        call_record c = EVERY_END[i];
        EXPECT_EQ(call_log_add_numbered(c), 0);
        given.push_back(c.id);
        // Writes after the second record, so ids 2 and 3 belong to one batch and 4 to the next.
        if (i == 2) sb.advance(CALL_LOG_GATHER_MS);
    }
    sb.advance(CALL_LOG_GATHER_MS);
    EXPECT_EQ(given, (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(row_ids(db), (std::vector<int64_t>{1, 2, 3, 4}));

    // Another program wrote a row with the next id meanwhile: the record takes the next free
    // one, and the queue goes on.
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h,
                               "INSERT INTO call_log(id, start, line, direction, caller, called, answered,"
                               " duration, end_reason) VALUES (5, 1, 0, 'gsm-to-voip', '', '', NULL, 0, 'busy')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    call_record late = EVERY_END[4];
    EXPECT_EQ(call_log_add_numbered(late), 0);
    // The log still counts from its own last write and has not seen the foreign row, so it gives
    // 5. The row then lands on 6: an id given at the queue can differ from the stored one if
    // another program writes in between.
    EXPECT_EQ(late.id, 5);
    sb.advance(CALL_LOG_GATHER_MS);
    EXPECT_EQ(call_log_pending(), 0);
    EXPECT_EQ(row_ids(db), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    call_record next = EVERY_END[5];
    EXPECT_EQ(call_log_add_numbered(next), 0);
    // The count has moved past the collision, so the next id is 7 and not 6.
    EXPECT_EQ(next.id, 7);
    sb.advance(CALL_LOG_GATHER_MS);

    // A restart reads the largest id; a factory reset starts the ids again.
    call_log_close();
    ASSERT_EQ(call_log_open(), 0);
    // Preparing reads the largest id, 7, so the next record can be numbered 8 at once. Without it
    // the id would be 0, as at the start of this test.
    ASSERT_EQ(call_log_prepare(), 0);
    call_record after = EVERY_END[6];
    EXPECT_EQ(call_log_add_numbered(after), 0);
    EXPECT_EQ(after.id, 8);
    // The queued record is dropped before the reset; left in the queue, it would be written into
    // the emptied store afterwards.
    EXPECT_EQ(call_log_discard(), 1);
    EXPECT_EQ(syscfg_reset(), 0);
    call_record fresh = EVERY_END[0];
    EXPECT_EQ(call_log_add_numbered(fresh), 0);
    // The reset makes the next id unknown again until a write, and the row starts over at 1.
    EXPECT_EQ(fresh.id, 0);
    sb.advance(CALL_LOG_GATHER_MS);
    EXPECT_EQ(row_ids(db), (std::vector<int64_t>{1}));
}
