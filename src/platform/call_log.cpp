/*
 * Moves call records through a fixed ring in memory into one table, and reads that table back for
 * printing. Adding a record copies it to the ring and arms a timer; the timer's flush runs
 * write_queue in a store transaction, and the ring advances after that transaction succeeds, so a
 * failed write keeps the records. Ring, timer and next row id sit in one shared writer, which
 * call_log_open must set up before records are accepted. The reading half uses none of that state:
 * it opens its own read-only connection, turns stored texts back into enum values and formats the
 * rows.
 */
#include "platform/call_log.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <type_traits>

#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

namespace ata {

namespace {

// In SQLite an INTEGER PRIMARY KEY is the rowid itself: binding null for it makes SQLite pick the
// largest id plus one, and bind_id relies on that.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS call_log(id INTEGER PRIMARY KEY, start INTEGER NOT NULL,"
    " line INTEGER NOT NULL, direction TEXT NOT NULL, caller TEXT NOT NULL,"
    " called TEXT NOT NULL, answered INTEGER, duration INTEGER NOT NULL,"
    " end_reason TEXT NOT NULL)";
constexpr const char* kInsert =
    "INSERT INTO call_log(start, line, direction, caller, called, answered, duration,"
    " end_reason, id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// coalesce turns the null that max gives on an empty table into 0, so the first id handed out is
// 1.
constexpr const char* kLargestId = "SELECT coalesce(max(id), 0) FROM call_log";
// Works on ids, not on a row count: with a largest id of 1500 and 1000 to keep, ids up to 500 go
// and 501 to 1500 stay. Gaps in the ids use up places, so fewer rows than the limit may remain.
constexpr const char* kPrune =
    "DELETE FROM call_log WHERE id <= (SELECT max(id) FROM call_log) - ?1";

// The queue lives here, fixed: CALL_LOG_QUEUE records, the only memory call records take. Its
// slots are left unmade until a record is copied in, so that the pages of a queue that never
// fills never become resident.
union record_slot {
    call_record r;
    record_slot() {}
};
// A slot is overwritten by placement new without destroying its old record, which works only while
// a record has nothing to release.
static_assert(std::is_trivially_copyable_v<call_record> &&
              std::is_trivially_destructible_v<call_record>);

// The waiting records are the count slots from head on, wrapping at CALL_LOG_QUEUE; slots outside
// that run hold old or unmade records and must not be read.
struct writer {
    bool open = false;
    timer_handle timer = nullptr;
    record_slot queue[CALL_LOG_QUEUE];
    int head = 0, count = 0;
    bool failing = false;  // the last write failed; logged once until one succeeds
    int64_t next_id = 0;   // the id the next record queued gets; 0: the table's not read yet
};

writer& W() {
    static writer w;
    return w;
}

// Extended result codes keep the primary code in the low byte, so SQLITE_BUSY_SNAPSHOT, 517, still
// counts as busy: 517 & 0xFF is 5.
bool busy_code(int rc) {
    const int base = rc & 0xFF;
    return base == SQLITE_BUSY || base == SQLITE_LOCKED;
}

int flush_timer(void*) {
    call_log_flush();
    return 0;
}

// -1 means the table could not be read, which learn_ids ignores; 0 is a real answer, an empty
// table.
int64_t largest_id(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int64_t id = -1;
    if (sqlite3_prepare_v2(db, kLargestId, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        id = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return id;
}

// The ids given at the queue go on from the largest the table holds.
void learn_ids(int64_t largest) {
    writer& w = W();
    // Moves next_id up, never down: with 41 in the table it becomes 42, but a next_id already at
    // 45 stays, so ids given to records still queued are not given twice.
    if (largest >= 0 && w.next_id <= largest) w.next_id = largest + 1;
}

// Binds all of 1 to 8 for each record, since sqlite3_reset keeps the previous bindings. The
// direction and end texts are literals, so SQLite may keep their pointers; the numbers are copied.
void bind_record(sqlite3_stmt* st, const call_record& r) {
    sqlite3_bind_int64(st, 1, r.start);
    sqlite3_bind_int(st, 2, r.line);
    sqlite3_bind_text(st, 3, call_direction_text(r.direction), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, r.caller.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, r.called.c_str(), -1, SQLITE_TRANSIENT);
    if (r.answered >= 0)
        sqlite3_bind_int64(st, 6, r.answered);
    else
        sqlite3_bind_null(st, 6);
    sqlite3_bind_int(st, 7, r.duration);
    sqlite3_bind_text(st, 8, call_end_text(r.end), -1, SQLITE_STATIC);
}

// The id given at the queue, unless the table holds it (or a larger one) already: then the
// next free one, so that a row another program wrote never stops the queue.
void bind_id(sqlite3_stmt* st, const call_record& r, int64_t largest) {
    // With 41 as the largest, a record numbered 42 keeps its id; one numbered 40, or 0 for none,
    // is stored under 42.
    if (r.id > largest)
        sqlite3_bind_int64(st, 9, r.id);
    else
        sqlite3_bind_null(st, 9);
}

int step_done(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Inside the store's transaction: the table when missing, every queued record, the rows past
// the limit. The statements are made for the one write: a batch is rare, and nothing of it
// stays in memory between calls.
int write_queue(sqlite3* db, void* ctx) {
    writer& w = W();
    int* written = static_cast<int*>(ctx);
    int rc = sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* prune = nullptr;
    int64_t largest = largest_id(db);
    if ((rc = sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr)) == SQLITE_OK &&
        (rc = sqlite3_prepare_v2(db, kPrune, -1, &prune, nullptr)) == SQLITE_OK) {
        // Reads the ring without moving head or count: the transaction can still fail after this
        // function returns, and the records must then be there for the next try.
        for (int i = 0; i < w.count && rc == SQLITE_OK; ++i) {
            const call_record& r = w.queue[(w.head + i) % CALL_LOG_QUEUE].r;
            bind_record(insert, r);
            bind_id(insert, r, largest);
            rc = step_done(insert);
            // The next record is checked against the row just written: with 41 in the table and
            // ids 0 and 42 queued, the first takes 42 and the second moves to 43.
            if (rc == SQLITE_OK) largest = sqlite3_last_insert_rowid(db);
        }
        if (rc == SQLITE_OK) {
            sqlite3_bind_int(prune, 1, CALL_LOG_KEEP);
            rc = step_done(prune);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(prune);
    if (rc == SQLITE_OK) {
        *written = w.count;
        learn_ids(largest);
    }
    return rc;
}

int create_table(sqlite3* db, void*) {
    const int rc = sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) learn_ids(largest_id(db));
    return rc;
}

// Releases records from the front of the ring: with head 60 and 6 written, head wraps to 2. Call
// it only once the transaction has succeeded.
void written_out(int written) {
    writer& w = W();
    w.head = (w.head + written) % CALL_LOG_QUEUE;
    w.count -= written;
}

void arm(int ms) {
    writer& w = W();
    if (w.timer == nullptr) return;
    set_timer_interval(w.timer, ms);
    start_timer(w.timer, 1);
}

// ---- reading and printing ----

bool utf8_char(const unsigned char* s, std::size_t n, std::size_t* len) {
    const unsigned char b = s[0];
    // The lead byte gives the length. C0 and C1 could only begin overlong forms and F5 and up lie
    // past the last code point, so they get 0, as do continuation bytes.
    std::size_t k = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                              : (b >= 0xF0 && b <= 0xF4)   ? 4 : 0;
    *len = 1;
    if (k == 0 || k > n) return false;
    for (std::size_t i = 1; i < k; ++i)
        if ((s[i] & 0xC0) != 0x80) return false;
    // Second bytes that the general check lets through: after E0, below A0 is overlong; after ED,
    // A0 and up is a surrogate; after F0, below 90 is overlong; after F4, 90 and up lies above
    // U+10FFFF.
    if (k == 3 && ((b == 0xE0 && s[1] < 0xA0) || (b == 0xED && s[1] >= 0xA0))) return false;
    if (k == 4 && ((b == 0xF0 && s[1] < 0x90) || (b == 0xF4 && s[1] >= 0x90))) return false;
    *len = k;
    return true;
}

void json_string(std::string* out, const char* s) {
    out->push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const std::size_t n = std::strlen(s);
    for (std::size_t i = 0; i < n;) {
        std::size_t k = 1;
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out->append(esc);
        } else if (!utf8_char(p + i, n - i, &k)) {
            // utf8_char has left k at 1, so one bad byte becomes one replacement character and
            // scanning resumes at the next byte: C3 followed by 41 gives the replacement and then
            // A.
            out->append("\\ufffd");
        } else {
            out->append(s + i, k);
        }
        i += k;
    }
    out->push_back('"');
}

std::string shown(const char* s) {
    std::string v = *s != '\0' ? s : "-";
    for (char& c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return v;
}

std::string local_time(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    tm parts{};
    char buf[32];
    if (localtime_r(&tt, &parts) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S",
                                                            &parts) == 0)
        return std::to_string(t);
    return buf;
}

// Compares with call_direction_text, so the spelling lives in one place. A value added to the enum
// must join this list too, or call_log_read leaves its rows out; end_of works the same way.
bool direction_of(const char* s, call_direction* d) {
    for (call_direction v : {call_direction::gsm_to_voip, call_direction::voip_to_gsm})
        if (std::strcmp(s, call_direction_text(v)) == 0) {
            *d = v;
            return true;
        }
    return false;
}

bool end_of(const char* s, call_end* e) {
    for (call_end v : {call_end::answered, call_end::refused, call_end::busy, call_end::no_answer,
                       call_end::password_failed, call_end::released_gsm,
                       call_end::released_voip})
        if (std::strcmp(s, call_end_text(v)) == 0) {
            *e = v;
            return true;
        }
    return false;
}

// Exactly `digits` decimal digits at *p; moves past them.
bool fixed_number(const char** p, int digits, int* v) {
    *v = 0;
    for (int i = 0; i < digits; ++i) {
        // The terminating zero is not a digit, so a short string ends the parse here and is never
        // read past its end.
        const char c = (*p)[i];
        if (c < '0' || c > '9') return false;
        *v = *v * 10 + (c - '0');
    }
    *p += digits;
    return true;
}

}  // namespace

// These texts are stored in the table: changing one makes call_log_read skip the rows already
// written with it.
const char* call_direction_text(call_direction d) {
    switch (d) {
    case call_direction::gsm_to_voip:
        return "gsm-to-voip";
    case call_direction::voip_to_gsm:
        return "voip-to-gsm";
    }
    return "?";
}

const char* call_end_text(call_end e) {
    switch (e) {
    case call_end::answered:
        return "answered";
    case call_end::refused:
        return "refused";
    case call_end::busy:
        return "busy";
    case call_end::no_answer:
        return "no answer";
    case call_end::password_failed:
        return "password failed";
    case call_end::released_gsm:
        return "released by GSM";
    case call_end::released_voip:
        return "released by VoIP";
    }
    return "?";
}

int call_log_open() {
    writer& w = W();
    w.open = true;
    w.failing = false;
    w.next_id = 0;
    if (w.timer == nullptr) w.timer = create_timer(CALL_LOG_GATHER_MS, nullptr, flush_timer);
    return w.timer != nullptr ? 0 : -1;
}

int call_log_prepare() {
    if (!W().open) return -1;
    const int rc = syscfg_own_transaction(create_table, nullptr);
    if (rc == SQLITE_OK) return 0;
    ATA_LOG(FAILED, "FAILED: call log: %s", sqlite3_errstr(rc));
    return -1;
}

int call_log_add_numbered(call_record& r) {
    writer& w = W();
    r.id = w.open && w.next_id > 0 ? w.next_id++ : 0;
    return call_log_add(r);
}

int call_log_add(const call_record& r) {
    writer& w = W();
    if (!w.open) return -1;
    int result = 0;
    if (w.count == CALL_LOG_QUEUE) {
        ATA_LOG(FAILED, "FAILED: call log: %d records wait for the store, the oldest is dropped",
                CALL_LOG_QUEUE);
        // With head 5 and 64 records, the oldest is in slot 5: head moves to 6, count to 63, and
        // the new record goes to (6 + 63) % 64, which is slot 5 again.
        w.head = (w.head + 1) % CALL_LOG_QUEUE;
        --w.count;
        result = 1;
    }
    new (&w.queue[(w.head + w.count) % CALL_LOG_QUEUE].r) call_record(r);
    ++w.count;
    // The first record of a batch arms the write; later ones join it, and a retry already
    // waiting keeps its time: a busy store is not asked again at once. A batch that fills half
    // the queue is written on the next pass, before records are dropped.
    if (w.timer == nullptr) return result;
    if (!timer_is_running(w.timer)) arm(CALL_LOG_GATHER_MS);
    else if (!w.failing && w.count >= CALL_LOG_QUEUE / 2) arm(0);
    return result;
}

int call_log_flush() {
    writer& w = W();
    if (w.count == 0) return 0;
    if (!w.open) return -1;
    int written = 0;
    const int rc = syscfg_own_transaction(write_queue, &written);
    if (rc == SQLITE_OK) {
        if (w.failing) ATA_LOG(INFO,
            "call log: %d records written, the store answers again", written);
        w.failing = false;
        written_out(written);
        // The queue is empty now. Stopping the timer also gives the next record its full gathering
        // time, because call_log_add arms that time only when the timer is not running.
        if (w.timer != nullptr) stop_timer(w.timer);
        return written;
    }
    if (!w.failing) {
        if (busy_code(rc))
            ATA_LOG(FAILED, "FAILED: call log: store busy, %d records kept", w.count);
        else
            ATA_LOG(FAILED, "FAILED: call log: %s, %d records kept", sqlite3_errstr(rc), w.count);
    }
    w.failing = true;
    arm(kSyscfgRetryMs);
    return -1;
}

int call_log_pending() { return W().count; }

// The log stays open: records added afterwards queue as usual, without an id until the table has
// been read again.
int call_log_discard() {
    writer& w = W();
    const int dropped = w.count;
    w.head = w.count = 0;
    w.next_id = 0;  // the reset empties the table: its ids start again
    if (w.timer != nullptr) stop_timer(w.timer);
    w.failing = false;
    if (dropped > 0) ATA_LOG(INFO, "call log: %d records not written, taken by the reset", dropped);
    return dropped;
}

void call_log_close() {
    writer& w = W();
    if (w.count > 0 && w.open) {
        int written = 0;
        // Calls the transaction directly because call_log_flush takes no lock wait of its own and
        // would arm a retry on failure, which is no use while closing.
        if (syscfg_own_transaction(write_queue, &written, CALL_LOG_CLOSE_BUSY_MS) == SQLITE_OK)
            written_out(written);
    }
    if (w.count > 0) ATA_LOG(FAILED, "FAILED: call log: %d records not written", w.count);
    w.head = w.count = 0;
    if (w.timer != nullptr) stop_timer(w.timer);
    w.open = false;
    w.next_id = 0;
    w.failing = false;
}

int call_log_read(const char* db_path, int64_t since, std::vector<call_record>* out,
                  std::string* error) {
    out->clear();
    sqlite3* db = nullptr;
    // The message is copied before the connection closes, because the text from sqlite3_errmsg
    // belongs to the connection. Closing a null handle does nothing, so this also serves before
    // the open.
    auto fail = [&](const char* why) {
        if (error != nullptr) *error = std::string(db_path != nullptr ? db_path : "") + ": " + why;
        sqlite3_close_v2(db);
        return -1;
    };
    if (db_path == nullptr || *db_path == '\0') return fail("no database path");
    if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        return fail(db != nullptr ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_busy_timeout(db, 1500);
    sqlite3_stmt* st = nullptr;
    // The table is looked up first because preparing a select on a missing one is an error, and a
    // store without it should just give no rows.
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND"
                               " name='call_log'",
                           -1, &st, nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(db));
    const bool has_table = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
    sqlite3_finalize(st);
    if (!has_table) {
        sqlite3_close_v2(db);
        return 0;
    }
    if (sqlite3_prepare_v2(db, "SELECT start, line, direction, caller, called, answered,"
                               " duration, end_reason FROM call_log WHERE start >= ?1"
                               " ORDER BY start, id",
                           -1, &st, nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(db));
    sqlite3_bind_int64(st, 1, since);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        call_record r;
        // The pointer SQLite returns does not outlast the next step, so the texts are compared or
        // copied into the record at once.
        auto text = [&](int col) {
            const unsigned char* v = sqlite3_column_text(st, col);
            return v != nullptr ? reinterpret_cast<const char*>(v) : "";
        };
        if (!direction_of(text(2), &r.direction) || !end_of(text(7), &r.end)) continue;
        r.start = sqlite3_column_int64(st, 0);
        r.line = sqlite3_column_int(st, 1);
        r.caller.assign(text(3));
        r.called.assign(text(4));
        r.answered = sqlite3_column_type(st, 5) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, 5);
        r.duration = sqlite3_column_int(st, 6);
        out->push_back(r);
    }
    sqlite3_finalize(st);
    // Rows read before an error stay in *out, so a caller must look at the result first.
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return 0;
}

int64_t call_log_parse_time(const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    const char* p = text;
    bool digits = true;
    for (const char* q = text; *q != '\0'; ++q) digits = digits && *q >= '0' && *q <= '9';
    // All digits means seconds: "2026" is 2026 seconds after the epoch, not a year.
    if (digits) {
        // Eighteen digits fit in an int64_t, whose largest value has nineteen, so strtoll cannot
        // overflow.
        if (std::strlen(text) > 18) return -1;
        return std::strtoll(text, nullptr, 10);
    }
    int y, mo, d, h = 0, mi = 0, s = 0;
    if (!fixed_number(&p, 4, &y) || *p++ != '-' || !fixed_number(&p, 2, &mo) || *p++ != '-' ||
        !fixed_number(&p, 2, &d))
        return -1;
    if (*p == ' ' || *p == 'T') {
        ++p;
        if (!fixed_number(&p, 2, &h) || *p++ != ':' || !fixed_number(&p, 2, &mi)) return -1;
        if (*p == ':' && (++p, !fixed_number(&p, 2, &s))) return -1;
    }
    if (*p != '\0' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
        return -1;
    tm parts{};
    parts.tm_year = y - 1900;
    parts.tm_mon = mo - 1;
    parts.tm_mday = d;
    parts.tm_hour = h;
    parts.tm_min = mi;
    parts.tm_sec = s;
    // -1 lets mktime work out whether daylight saving applies on that date.
    parts.tm_isdst = -1;
    const time_t t = std::mktime(&parts);
    // mktime carries a day the month does not have into the next month: 2026-02-31 comes back as 3
    // March, and tm_mday 3 no longer equals 31.
    if (t == static_cast<time_t>(-1) || parts.tm_mday != d) return -1;  // 2026-02-31
    return static_cast<int64_t>(t);
}

void call_log_format(const std::vector<call_record>& rows, bool json, std::string* out) {
    out->clear();
    char buf[512];
    if (json) {
        out->append("[");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const call_record& r = rows[i];
            out->append(i == 0 ? "\n" : ",\n");
            std::snprintf(buf, sizeof buf, "{\"start\":%lld,\"line\":%d,\"direction\":\"%s\",",
                          static_cast<long long>(r.start), r.line,
                          call_direction_text(r.direction));
            out->append(buf);
            out->append("\"caller\":");
            json_string(out, r.caller.c_str());
            out->append(",\"called\":");
            json_string(out, r.called.c_str());
            if (r.answered >= 0)
                std::snprintf(buf, sizeof buf, ",\"answered\":%lld",
                              static_cast<long long>(r.answered));
            else
                std::snprintf(buf, sizeof buf, ",\"answered\":null");
            out->append(buf);
            std::snprintf(buf, sizeof buf, ",\"duration\":%d,\"end\":\"%s\"}", r.duration,
                          call_end_text(r.end));
            out->append(buf);
        }
        out->append(rows.empty() ? "]\n" : "\n]\n");
        return;
    }
    // 19 is the width of a local time such as 2026-01-02 03:04:05, and 11 that of "gsm-to-voip".
    // Longer values push the columns right rather than being cut.
    const char* fmt = "%-19s  %4s  %-11s  %-20s  %-20s  %-19s  %8s  %s\n";
    std::snprintf(buf, sizeof buf, fmt, "START", "LINE", "DIRECTION", "CALLER", "CALLED",
                  "ANSWERED", "DURATION", "END");
    out->append(buf);
    for (const call_record& r : rows) {
        std::snprintf(buf, sizeof buf, fmt, local_time(r.start).c_str(),
                      std::to_string(r.line).c_str(), call_direction_text(r.direction),
                      shown(r.caller.c_str()).c_str(), shown(r.called.c_str()).c_str(),
                      r.answered >= 0 ? local_time(r.answered).c_str() : "-",
                      std::to_string(r.duration).c_str(), call_end_text(r.end));
        out->append(buf);
    }
}

int call_log_print(const char* db_path, const char* since, bool json, FILE* out) {
    int64_t from = 0;
    if (since != nullptr) {
        from = call_log_parse_time(since);
        if (from < 0) {
            std::fprintf(stderr,
                         "syscfg: calls: --since %s: not a time (seconds since the epoch, or "
                         "YYYY-MM-DD[ HH:MM[:SS]])\n",
                         since);
            return 2;
        }
    }
    std::vector<call_record> rows;
    std::string error;
    if (call_log_read(db_path, from, &rows, &error) != 0) {
        std::fprintf(stderr, "syscfg: calls: %s\n", error.c_str());
        return 1;
    }
    std::string text;
    call_log_format(rows, json, &text);
    std::fwrite(text.data(), 1, text.size(), out);
    return std::ferror(out) != 0 ? 1 : 0;
}

}  // namespace ata
