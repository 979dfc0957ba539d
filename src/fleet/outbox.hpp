// The fleet bridge's outbox: every event and reply is written here before it is published, and
// its row goes only once the broker acknowledged it (QoS 1), so nothing received is lost while
// the broker is away or across a restart of the bridge. One SQLite file of the bridge's own
// (WAL: a crash of the process loses no committed row); bounded, the oldest rows going first.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fleet/payload.hpp"

namespace ata::fleet {

inline constexpr const char OUTBOX_PATH[] = "/var/lib/atafleet/outbox.db";
constexpr int OUTBOX_DEFAULT_MAX = 5000;

struct outbox_row {
    int64_t id = 0;
    std::string topic;    // relative to "FLEET_TOPIC/FLEET_ID/"
    std::string payload;
};

class outbox {
public:
    outbox() = default;
    ~outbox() { close(); }
    outbox(const outbox&) = delete;
    outbox& operator=(const outbox&) = delete;

    // Opens (creating file and table) the database at path; 0, or -1 with *error.
    int open(const std::string& path, std::string* error);
    void close();
    bool is_open() const { return db_ != nullptr; }
    // Appends the messages in one transaction; then keeps at most max_rows, removing the oldest
    // (counted in dropped()). 0, or -1 when the database failed (logged).
    int add(const std::vector<message>& messages, int max_rows);
    // Up to n rows with an id above after, oldest first.
    std::vector<outbox_row> after(int64_t after, int n);
    // Removes the rows, in one transaction. 0 or -1.
    int remove(const std::vector<int64_t>& ids);
    int64_t depth();
    uint64_t dropped() const { return dropped_; }

private:
    bool exec(const char* sql);
    sqlite3* db_ = nullptr;
    uint64_t dropped_ = 0;
};

}  // namespace ata::fleet
