/*
 * Keeps messages in an SQLite table until the caller removes them. add() stores a batch and trims
 * the table to its bound, after() reads rows in id order from a given position, and remove()
 * deletes those the caller is done with. The methods share one connection: open() must succeed
 * first, and without it add() and remove() return -1, after() gives no rows and depth() gives 0.
 */
#include "fleet/outbox.hpp"

#include "platform/log.hpp"

namespace ata::fleet {

bool outbox::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    ATA_LOG(2, "FAILED: outbox: %s", msg != nullptr ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return false;
}

int outbox::open(const std::string& path, std::string* error) {
    close();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        *error = path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open");
        close();
        return -1;
    }
    sqlite3_busy_timeout(db_, 1000);
    // AUTOINCREMENT never gives an id out twice, even after the newest rows were deleted, so a
    // position passed to after() stays valid. Under WAL, synchronous=NORMAL does not sync at each
    // commit.
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
        !exec("CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "topic TEXT NOT NULL, payload BLOB NOT NULL)")) {
        *error = path + ": " + sqlite3_errmsg(db_);
        close();
        return -1;
    }
    return 0;
}

void outbox::close() {
    // sqlite3_close() needs all statements finalized; the methods here do that before they return.
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
}

int outbox::add(const std::vector<message>& messages, int max_rows) {
    if (db_ == nullptr) return -1;
    // Takes the write lock at once, so a wait for another writer happens here, under the busy
    // timeout, and not midway through the batch.
    if (!exec("BEGIN IMMEDIATE")) return -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO outbox (topic, payload) VALUES (?, ?)", -1, &st,
                           nullptr) != SQLITE_OK) {
        ATA_LOG(2, "FAILED: outbox: %s", sqlite3_errmsg(db_));
        exec("ROLLBACK");
        return -1;
    }
    bool ok = true;
    for (const message& m : messages) {
        // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; they outlive the step
        // below.
        sqlite3_bind_text(st, 1, m.topic.data(), static_cast<int>(m.topic.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, m.payload.data(), static_cast<int>(m.payload.size()), SQLITE_STATIC);
        // One failed row makes ok false for good, and the whole batch is rolled back.
        ok = sqlite3_step(st) == SQLITE_DONE && ok;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    const int64_t have = depth();
    // depth() already sees the rows just inserted. With 4999 rows, 3 new ones and a bound of 5000,
    // have is 5002 and the two lowest ids go, in the same transaction.
    if (ok && have > max_rows) {
        const std::string sql = "DELETE FROM outbox WHERE id IN (SELECT id FROM outbox ORDER BY id LIMIT " +
                                std::to_string(have - max_rows) + ")";
        if (exec(sql.c_str())) {
            if (dropped_ == 0) ATA_LOG(2, "FAILED: outbox full (%d rows): the oldest are dropped", max_rows);
            dropped_ += static_cast<uint64_t>(have - max_rows);
        }
    }
    if (!ok) {
        ATA_LOG(2, "FAILED: outbox: %s", sqlite3_errmsg(db_));
        exec("ROLLBACK");
        return -1;
    }
    return exec("COMMIT") ? 0 : -1;
}

std::vector<outbox_row> outbox::after(int64_t after, int n) {
    std::vector<outbox_row> out;
    if (db_ == nullptr) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id, topic, payload FROM outbox WHERE id > ? ORDER BY id LIMIT ?",
                           -1, &st, nullptr) != SQLITE_OK)
        return out;
    sqlite3_bind_int64(st, 1, after);
    sqlite3_bind_int(st, 2, n);
    while (sqlite3_step(st) == SQLITE_ROW) {
        outbox_row r;
        r.id = sqlite3_column_int64(st, 0);
        r.topic.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, 1)));
        const void* p = sqlite3_column_blob(st, 2);
        // SQLite returns a null pointer for an empty blob, which assign() must not be given.
        r.payload.assign(p != nullptr ? static_cast<const char*>(p) : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
        out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
}

int outbox::remove(const std::vector<int64_t>& ids) {
    // An empty list succeeds without opening a transaction.
    if (db_ == nullptr || ids.empty()) return db_ == nullptr ? -1 : 0;
    if (!exec("BEGIN IMMEDIATE")) return -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM outbox WHERE id = ?", -1, &st, nullptr) != SQLITE_OK) {
        exec("ROLLBACK");
        return -1;
    }
    for (int64_t id : ids) {
        sqlite3_bind_int64(st, 1, id);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return exec("COMMIT") ? 0 : -1;
}

int64_t outbox::depth() {
    if (db_ == nullptr) return 0;
    sqlite3_stmt* st = nullptr;
    int64_t n = 0;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM outbox", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

}  // namespace ata::fleet
