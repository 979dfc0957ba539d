// Faults the board can be put through: floods of a UDP port on loopback and of the control
// pipe, a store held locked by another writer, and a store with no room left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "journal.hpp"
#include "loop.hpp"

struct sqlite3;

namespace sim {

class faults {
public:
    faults(loop& l, journal& j, std::string root);
    ~faults();
    faults(const faults&) = delete;
    faults& operator=(const faults&) = delete;

    // Sends text as datagrams to 127.0.0.1:port (never anywhere else), rate a second for ms,
    // in the background on the loop. "%n" in text becomes the datagram's number, from 1, so
    // that a flood can bring a new group number in every datagram.
    bool flood_udp(int port, std::string text, int64_t ms, int rate, std::string* error);
    // The same with lines written into ROOT/etc/ipin (a newline added to each).
    bool flood_pipe(std::string text, int64_t ms, int rate, std::string* error);
    void flood_stop();
    int floods_running() const { return static_cast<int>(floods_.size()); }

    // Another writer holds an exclusive transaction on the store for ms.
    bool store_lock(int64_t ms, std::string* error);
    bool store_locked() const { return lock_db_ != nullptr; }
    // Fills the file system that holds the store, so that its writes fail for want of room.
    // Refused on a file system larger than kFillLimit: run under a small tmpfs.
    bool store_fill(std::string* error);
    bool store_unfill(std::string* error);
    bool store_filled() const { return filled_; }
    static constexpr int64_t kFillLimit = 256LL << 20;

    std::string status() const;  // "name=value" lines

private:
    struct flood {
        std::string what;  // "udp 45001" or "pipe"
        int fd = -1;
        int port = 0;
        std::string text;
        int64_t start = 0, end = 0;
        int rate = 0;
        int64_t sent = 0, refused = 0;
    };
    bool begin(flood f, std::string* error);
    void tick();
    bool send_one(flood& f);
    void finish(flood& f);
    void unlock();
    std::string fill_path() const;

    loop& loop_;
    journal& journal_;
    std::string root_;
    std::vector<flood> floods_;
    int tick_timer_ = 0;
    sqlite3* lock_db_ = nullptr;
    int unlock_timer_ = 0;
    bool filled_ = false;
};

}  // namespace sim
