// The fleet bridge's outbox: what was taken from the daemon and not yet acknowledged by the
// broker, in one SQLite file of the bridge's own (WAL: a crash of the process loses no
// committed row), bounded, the oldest rows going first. It is written in batches: the bridge
// gathers a short window of messages and acknowledgements and commits them together, so that a
// message the broker acknowledged within its window never reaches the file at all. The tokens
// of the commands carried out live beside the messages, so that a command repeated after a
// restart is not carried out again. What a window took before its commit is noted in a file
// beside the database with one plain write, so that a bridge killed inside a window loses
// none of it: the next open stores it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/payload.hpp"

namespace ata::fleet {

inline constexpr const char OUTBOX_PATH[] = "/var/lib/atafleet/outbox.db";
constexpr int OUTBOX_DEFAULT_MAX = 5000;

struct outbox_row {
    int64_t id = 0;       // 0 until stored
    std::string topic;    // relative to "FLEET_TOPIC/FLEET_ID/", or whole when absolute
    std::string payload;
    bool absolute = false;       // a response topic the request named
    std::string correlation;     // MQTT v5 correlation data of a response
    int64_t at = 0;              // wall time (s) it was taken
};

struct token_row {
    std::string token;
    int64_t at = 0;       // wall time (s) of the first answer
    std::string reply;    // that answer's payload
};

// The records of a pending file's bytes, up to the first that is not whole (a write cut short).
std::vector<outbox_row> pending_records(std::string_view bytes);

class outbox {
public:
    outbox() = default;
    ~outbox() { close(); }
    outbox(const outbox&) = delete;
    outbox& operator=(const outbox&) = delete;

    // Opens (creating file and tables, adding the columns an older file lacks) the database at
    // path; 0, or -1 with *error.
    int open(const std::string& path, std::string* error);
    void close();
    bool is_open() const { return db_ != nullptr; }
    // One transaction: appends the rows (their ids set), removes the rows of remove, keeps at
    // most max_rows (the oldest going, counted in dropped()), stores the tokens and forgets
    // those older than forget_before. 0; or -1 (logged once until it succeeds again) when the
    // file could not take it, with nothing changed.
    int commit(const std::vector<outbox_row*>& add, const std::vector<int64_t>& remove, int max_rows,
               const std::vector<token_row>& tokens, int64_t forget_before);
    // Appends rows taken since the last commit to the pending file (PATH.pending), one write
    // for all of them; every commit that succeeds empties it, and open() stores what a killed
    // process left in it. 0, or -1 when it could not be written (logged once while it lasts).
    int note(const std::vector<const outbox_row*>& rows);
    // Up to n rows with an id above after, oldest first.
    std::vector<outbox_row> after(int64_t after, int n);
    int64_t depth() const { return depth_; }
    int64_t last_id() const { return last_id_; }
    // The wall time the oldest row was taken, or 0 when there is none.
    int64_t oldest_at();
    // The tokens answered since the time given.
    std::vector<token_row> tokens_since(int64_t since);
    uint64_t dropped() const { return dropped_; }
    // Figures kept across restarts (the calls counted from the records), name -> value.
    std::map<std::string, int64_t> counters();
    int save_counters(const std::map<std::string, int64_t>& values);  // all of them replaced; 0 or -1
    // Bounds the file to pages of its page size (a full disk, for tests; 0: no bound).
    void limit_pages(int pages);

private:
    bool exec(const char* sql, bool quiet = false);
    void take_pending();
    void empty_pending();
    sqlite3_stmt* prepared(int which, const char* sql);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmts_[4] = {};
    int64_t depth_ = 0, last_id_ = 0;
    uint64_t dropped_ = 0;
    bool failing_ = false;
    int pending_fd_ = -1;
    bool pending_dirty_ = false, pending_failing_ = false;
};

}  // namespace ata::fleet
