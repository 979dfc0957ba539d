/*
 * Keeps messages, command tokens and counters in SQLite, with an append-only pending file for what
 * no transaction holds yet. note() appends rows to that file, and commit() stores a batch in one
 * transaction and then empties it. open() prepares the tables first, then feeds any records left
 * in the pending file through commit(). The row count and last id are held in memory and change
 * only after a successful COMMIT, so they follow the file without queries. Repeated failures are
 * logged once, through the failing flags.
 */
#include "fleet/outbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "util/log.hpp"

namespace ata::fleet {
namespace {

// Indexes into stmts_, which has four places: a new value needs a larger array.
enum { INSERT, REMOVE, TOKEN, SELECT_AFTER };

// Gives 0 when the query fails or has no row, so a caller cannot tell these from a stored 0.
int64_t scalar(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    int64_t n = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

bool has_column(sqlite3* db, const char* column) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(outbox)", -1, &st, nullptr) != SQLITE_OK) return false;
    // Column 1 of table_info holds the column's name.
    while (sqlite3_step(st) == SQLITE_ROW)
        found = found || std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) == column;
    sqlite3_finalize(st);
    return found;
}

std::string text_of(sqlite3_stmt* st, int col) {
    // Read as a blob with its length, so zero bytes inside a payload survive. NULL and an empty
    // value both become an empty string. The pointer is fetched before the length, the order
    // SQLite advises.
    const void* p = sqlite3_column_blob(st, col);
    return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
                        : std::string();
}

// A pending record: 'M', the lengths of topic, payload and correlation (4 bytes each), the
// time taken (8 bytes), absolute (1 byte), then the three texts. Host order: the file never
// leaves the machine.
constexpr std::size_t PENDING_HEAD = 1 + 3 * 4 + 8 + 1;

void put(std::string* out, const void* p, std::size_t n) { out->append(static_cast<const char*>(p), n); }

// The head is 1 + 12 + 8 + 1 = 22 bytes, so a row with a topic of 5 bytes, a payload of 20 and no
// correlation takes 47. The id is not written, as the row has none yet.
void put_record(std::string* out, const outbox_row& r) {
    const uint32_t lens[3] = {static_cast<uint32_t>(r.topic.size()), static_cast<uint32_t>(r.payload.size()),
                              static_cast<uint32_t>(r.correlation.size())};
    const char abs = r.absolute ? 1 : 0;
    out->push_back('M');
    put(out, lens, sizeof lens);
    put(out, &r.at, sizeof r.at);
    put(out, &abs, 1);
    out->append(r.topic).append(r.payload).append(r.correlation);
}

}  // namespace

// Walks the bytes record by record and returns rows with id 0. Given one record of 47 bytes and a
// second cut to 30, it returns the first: for the second, 30 - 22 = 8 is less than its body of 25.
std::vector<outbox_row> pending_records(std::string_view bytes) {
    std::vector<outbox_row> out;
    while (bytes.size() >= PENDING_HEAD && bytes[0] == 'M') {
        uint32_t lens[3];
        outbox_row r;
        // Copied rather than cast, because the fields sit at odd offsets (1 and 13) and are not
        // aligned.
        std::memcpy(lens, bytes.data() + 1, sizeof lens);
        std::memcpy(&r.at, bytes.data() + 1 + sizeof lens, sizeof r.at);
        r.absolute = bytes[PENDING_HEAD - 1] != 0;
        // Summed in 64 bits, since three 32-bit lengths from a damaged record could wrap to a
        // small number and pass the check below. The subtraction there cannot go below zero, as
        // the loop has made sure of a full head.
        const uint64_t body = uint64_t{lens[0]} + lens[1] + lens[2];
        if (bytes.size() - PENDING_HEAD < body) break;
        const char* p = bytes.data() + PENDING_HEAD;
        r.topic.assign(p, lens[0]);
        r.payload.assign(p + lens[0], lens[1]);
        r.correlation.assign(p + lens[0] + lens[1], lens[2]);
        out.push_back(std::move(r));
        bytes.remove_prefix(PENDING_HEAD + body);
    }
    return out;
}

// Callers pass failing_ as quiet, so an outage that lasts is not logged at each attempt.
bool outbox::exec(const char* sql, bool quiet) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (!quiet) ATA_LOG(FAILED, "FAILED: outbox: %s", msg != nullptr ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return false;
}

// Compiles a statement at its first use and reuses it until close(). The text is looked at only
// that first time, so one index must always come with the same SQL. After a failure the place
// stays null and the next call tries again.
sqlite3_stmt* outbox::prepared(int which, const char* sql) {
    if (stmts_[which] == nullptr &&
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmts_[which], nullptr) != SQLITE_OK)
        return nullptr;
    sqlite3_reset(stmts_[which]);
    // Old bindings point into the previous caller's rows (SQLITE_STATIC), which may be gone by
    // now.
    sqlite3_clear_bindings(stmts_[which]);
    return stmts_[which];
}

int outbox::open(const std::string& path, std::string* error) {
    close();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        *error = path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open");
        close();
        return -1;
    }
    // Waits up to a second for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 1000);
    // With WAL, synchronous=NORMAL does not sync at each commit: a power cut may undo the latest
    // ones but leaves the file consistent. AUTOINCREMENT never gives an id out twice, so a reader
    // that remembers an id does not mistake a new row for an old one.
    bool ok = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") &&
              exec("CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "topic TEXT NOT NULL, payload BLOB NOT NULL)") &&
              exec("CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, n INTEGER NOT NULL)") &&
              exec("CREATE TABLE IF NOT EXISTS tokens (token TEXT PRIMARY KEY, at INTEGER NOT NULL, "
                   "reply BLOB NOT NULL)");
    // Files of an earlier bridge lack these; their rows are relative and of unknown age.
    if (ok && !has_column(db_, "at"))
        ok = exec("ALTER TABLE outbox ADD COLUMN at INTEGER NOT NULL DEFAULT 0") &&
             exec("ALTER TABLE outbox ADD COLUMN absolute INTEGER NOT NULL DEFAULT 0") &&
             exec("ALTER TABLE outbox ADD COLUMN correlation BLOB");
    if (!ok) {
        *error = path + ": " + sqlite3_errmsg(db_);
        close();
        return -1;
    }
    // Must precede take_pending(), whose commit() counts on from these two.
    depth_ = scalar(db_, "SELECT count(*) FROM outbox");
    last_id_ = scalar(db_, "SELECT coalesce(max(id), 0) FROM outbox");
    const std::string pending = path + ".pending";
    // O_APPEND lets note() write at the end without seeking, also after the file was cut to
    // nothing. If this open fails the outbox still works, but note() returns -1.
    pending_fd_ = ::open(pending.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (pending_fd_ < 0) ATA_LOG(FAILED, "FAILED: outbox: cannot open %s: %m", pending.c_str());
    else take_pending();
    return 0;
}

// What a process killed inside a window had noted goes into the file, after every older row.
void outbox::take_pending() {
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::pread(pending_fd_, buf, sizeof buf, static_cast<off_t>(bytes.size()))) > 0)
        bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.empty()) return;
    std::vector<outbox_row> rows = pending_records(bytes);
    // Pointers are taken only once rows is complete, since a growing vector would move its
    // elements.
    std::vector<outbox_row*> add;
    for (outbox_row& r : rows) add.push_back(&r);
    // The file is known to hold bytes, and empty_pending() does nothing without this flag.
    pending_dirty_ = true;
    // Not one whole record, only a piece of one: there is nothing to store, so the file is just
    // emptied.
    if (rows.empty()) {
        empty_pending();
        return;
    }
    // The bound is set so high that no row is dropped here; the caller's own limit applies at its
    // next commit. Without tokens the last argument is not used.
    if (commit(add, {}, 1 << 30, {}, 0) == 0)
        ATA_LOG(INFO, "outbox: %zu messages taken before the bridge stopped kept", rows.size());
}

void outbox::empty_pending() {
    // The flag saves a system call when nothing was noted. It stays set if the truncation fails,
    // so the next commit tries again.
    if (!pending_dirty_ || pending_fd_ < 0) return;
    if (::ftruncate(pending_fd_, 0) == 0) pending_dirty_ = false;
}

int outbox::note(const std::vector<const outbox_row*>& rows) {
    if (pending_fd_ < 0 || rows.empty()) return pending_fd_ < 0 ? -1 : 0;
    std::string bytes;
    for (const outbox_row* r : rows) put_record(&bytes, *r);
    // Set before the write, because one that fails halfway may still leave bytes in the file.
    pending_dirty_ = true;
    if (::write(pending_fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        if (pending_failing_) ATA_LOG(INFO, "outbox: pending file written again");
        pending_failing_ = false;
        return 0;
    }
    if (!pending_failing_) ATA_LOG(FAILED, "FAILED: outbox: cannot note messages in the pending file: %m");
    pending_failing_ = true;
    return -1;
}

void outbox::close() {
    if (pending_fd_ >= 0) ::close(pending_fd_);
    pending_fd_ = -1;
    pending_dirty_ = false;
    // Statements are finalized before the database is closed: sqlite3_close refuses while one is
    // left. The pending file keeps its contents for the next open().
    for (sqlite3_stmt*& st : stmts_) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
}

void outbox::limit_pages(int pages) {
    if (db_ == nullptr) return;
    // SQLite keeps this limit per connection and not in the file, so it has to be set again after
    // each open(). A write beyond it fails, which sends commit() down its failure path.
    const std::string sql = "PRAGMA max_page_count=" + std::to_string(pages > 0 ? pages : 1073741823);
    exec(sql.c_str());
}

int outbox::commit(const std::vector<outbox_row*>& add, const std::vector<int64_t>& remove, int max_rows,
                   const std::vector<token_row>& tokens, int64_t forget_before) {
    if (db_ == nullptr) return -1;
    // With nothing to store, what the window had noted needs no keeping either, so the pending
    // file is emptied without a transaction. The row limit and the forgetting of tokens are not
    // applied on this path.
    if (add.empty() && remove.empty() && tokens.empty()) {
        empty_pending();
        return 0;
    }
    // Takes the write lock at once, so a busy file shows here and not halfway through the batch.
    bool ok = exec("BEGIN IMMEDIATE", failing_);
    int64_t added = 0, removed = 0, last = last_id_;
    if (ok && !add.empty()) {
        sqlite3_stmt* st = prepared(INSERT,
                                    "INSERT INTO outbox (topic, payload, at, absolute, correlation) VALUES (?, ?, ?, ?, ?)");
        ok = st != nullptr;
        for (outbox_row* r : add) {
            if (!ok) break;
            sqlite3_reset(st);
            // SQLITE_STATIC makes no copy: the caller's rows have to stay unchanged until the step
            // is done.
            sqlite3_bind_text(st, 1, r->topic.data(), static_cast<int>(r->topic.size()), SQLITE_STATIC);
            // An empty payload is stored as a blob of no length, not as NULL, which the column
            // would refuse: data() of a string is never null.
            sqlite3_bind_blob(st, 2, r->payload.data(), static_cast<int>(r->payload.size()), SQLITE_STATIC);
            sqlite3_bind_int64(st, 3, r->at);
            sqlite3_bind_int(st, 4, r->absolute ? 1 : 0);
            if (r->correlation.empty()) sqlite3_bind_null(st, 5);
            else sqlite3_bind_blob(st, 5, r->correlation.data(), static_cast<int>(r->correlation.size()), SQLITE_STATIC);
            ok = sqlite3_step(st) == SQLITE_DONE;
            if (ok) {
                // The caller's row learns its id before the COMMIT; the failure path sets it back
                // to 0.
                r->id = last = sqlite3_last_insert_rowid(db_);
                ++added;
            }
        }
    }
    if (ok && !remove.empty()) {
        sqlite3_stmt* st = prepared(REMOVE, "DELETE FROM outbox WHERE id = ?");
        ok = st != nullptr;
        for (int64_t id : remove) {
            if (!ok) break;
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, id);
            ok = sqlite3_step(st) == SQLITE_DONE;
            // Counts rows really deleted. An id already dropped for lack of room, or given twice,
            // adds 0, and depth_ stays right.
            removed += sqlite3_changes(db_);
        }
    }
    if (ok && !tokens.empty()) {
        sqlite3_stmt* st = prepared(TOKEN, "INSERT OR REPLACE INTO tokens (token, at, reply) VALUES (?, ?, ?)");
        ok = st != nullptr;
        for (const token_row& t : tokens) {
            if (!ok) break;
            sqlite3_reset(st);
            sqlite3_bind_text(st, 1, t.token.data(), static_cast<int>(t.token.size()), SQLITE_STATIC);
            sqlite3_bind_int64(st, 2, t.at);
            sqlite3_bind_blob(st, 3, t.reply.data(), static_cast<int>(t.reply.size()), SQLITE_STATIC);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        // Old tokens are forgotten only in a commit that stores new ones. One taken exactly at
        // forget_before stays.
        if (ok) {
            const std::string sql = "DELETE FROM tokens WHERE at < " + std::to_string(forget_before);
            ok = exec(sql.c_str(), failing_);
        }
    }
    // With 4990 rows, 20 added, 5 removed and a limit of 5000, over is 5 and the five lowest ids
    // go. A batch larger than the limit loses its own first rows this way.
    int64_t over = depth_ + added - removed - max_rows;
    if (ok && over > 0) {
        const std::string sql = "DELETE FROM outbox WHERE id IN (SELECT id FROM outbox ORDER BY id LIMIT " +
                                std::to_string(over) + ")";
        ok = exec(sql.c_str(), failing_);
    }
    if (ok) ok = exec("COMMIT", failing_);
    if (!ok) {
        // Logged before the ROLLBACK, which would replace SQLite's message. The ROLLBACK is quiet
        // because it fails itself when BEGIN never succeeded.
        if (!failing_) ATA_LOG(FAILED, "FAILED: outbox: %s", sqlite3_errmsg(db_));
        failing_ = true;
        exec("ROLLBACK", true);
        for (outbox_row* r : add) r->id = 0;
        return -1;
    }
    if (failing_) ATA_LOG(INFO, "outbox: written again");
    failing_ = false;
    if (over > 0) {
        // Only the first drop is logged, as dropped_ is not set back; later ones show in the
        // count.
        if (dropped_ == 0) ATA_LOG(FAILED, "FAILED: outbox full (%d rows): the oldest are dropped", max_rows);
        dropped_ += static_cast<uint64_t>(over);
    } else {
        over = 0;
    }
    // Changed only now that the transaction stands, so a failed commit leaves both figures as they
    // were.
    depth_ += added - removed - over;
    last_id_ = last;
    // Comes after the COMMIT: emptied earlier, the window's rows would be in neither file if the
    // process died in between.
    empty_pending();
    return 0;
}

// The given id itself is left out, so passing the last id received reads on from there. A closed
// outbox or a failed query gives an empty list.
std::vector<outbox_row> outbox::after(int64_t after, int n) {
    std::vector<outbox_row> out;
    if (db_ == nullptr) return out;
    sqlite3_stmt* st = prepared(SELECT_AFTER,
                                "SELECT id, topic, payload, at, absolute, correlation FROM outbox WHERE id > ? "
                                "ORDER BY id LIMIT ?");
    if (st == nullptr) return out;
    sqlite3_bind_int64(st, 1, after);
    sqlite3_bind_int(st, 2, n);
    while (sqlite3_step(st) == SQLITE_ROW) {
        outbox_row r;
        r.id = sqlite3_column_int64(st, 0);
        r.topic = text_of(st, 1);
        r.payload = text_of(st, 2);
        r.at = sqlite3_column_int64(st, 3);
        r.absolute = sqlite3_column_int(st, 4) != 0;
        r.correlation = text_of(st, 5);
        out.push_back(std::move(r));
    }
    sqlite3_reset(st);
    return out;
}

int64_t outbox::oldest_at() {
    // depth_ answers for an empty table without a query. A row from a file that had no time column
    // also gives 0, the default it was migrated with.
    if (db_ == nullptr || depth_ == 0) return 0;
    return scalar(db_, "SELECT at FROM outbox ORDER BY id LIMIT 1");
}

std::vector<token_row> outbox::tokens_since(int64_t since) {
    std::vector<token_row> out;
    if (db_ == nullptr) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT token, at, reply FROM tokens WHERE at >= ? ORDER BY at", -1, &st,
                           nullptr) != SQLITE_OK)
        return out;
    // The time given is included, and the result runs from the oldest token to the newest.
    sqlite3_bind_int64(st, 1, since);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back({text_of(st, 0), sqlite3_column_int64(st, 1), text_of(st, 2)});
    sqlite3_finalize(st);
    return out;
}

// An empty map may mean no counters, a closed outbox or a failed query.
std::map<std::string, int64_t> outbox::counters() {
    std::map<std::string, int64_t> out;
    sqlite3_stmt* st = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, "SELECT name, n FROM counters", -1, &st, nullptr) != SQLITE_OK)
        return out;
    while (sqlite3_step(st) == SQLITE_ROW) out[text_of(st, 0)] = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    return out;
}

// Deletes and inserts in one transaction, so a failure leaves the old figures in place. A name
// missing from values is gone afterwards. failing_ is only read here, to keep quiet during an
// outage that commit() has already logged.
int outbox::save_counters(const std::map<std::string, int64_t>& values) {
    if (db_ == nullptr || !exec("BEGIN IMMEDIATE", failing_)) return -1;
    bool ok = exec("DELETE FROM counters", failing_);
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db_, "INSERT INTO counters (name, n) VALUES (?, ?)", -1, &st, nullptr) == SQLITE_OK;
    for (const auto& [name, n] : values) {
        if (!ok) break;
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, n);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (ok && exec("COMMIT", failing_)) return 0;
    exec("ROLLBACK", true);
    return -1;
}

}  // namespace ata::fleet
