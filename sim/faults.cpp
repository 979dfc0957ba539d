/*
 * Puts a running system under stress in three ways: floods of messages to a UDP port or the input
 * pipe, an exclusive lock on the settings database, and a file system filled to the last byte.
 * flood_udp() and flood_pipe() open a descriptor and pass it to begin(); from there tick() sends
 * what is due for all floods from one shared timer. The lock is released by a timer of its own,
 * while the filler file stays until store_unfill() or the destructor removes it.
 */
#include "faults.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr int kTickMs = 5;
constexpr int64_t kMaxPerTick = 5000;  // the loop keeps serving the rest of the board

// Replaces "%n" by the number: "call %n" with 3 gives "call 3". A '%' followed by anything else is
// copied as it is.
std::string numbered(const std::string& text, int64_t n) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += std::to_string(n);
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Cuts to tenths without rounding: 2000 gives "2s", 1500 "1.5s" and 1999 "1.9s".
std::string seconds(int64_t ms) {
    std::string out = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        out += '.';
        out += std::to_string(ms % 1000 / 100);
    }
    out += 's';
    return out;
}

}  // namespace

faults::faults(loop& l, journal& j, std::string root) : loop_(l), journal_(j), root_(std::move(root)) {}

faults::~faults() {
    if (tick_timer_ != 0) loop_.cancel(tick_timer_);
    for (flood& f : floods_)
        if (f.fd >= 0) ::close(f.fd);
    if (unlock_timer_ != 0) loop_.cancel(unlock_timer_);
    // Closing a connection with an open transaction rolls it back, which also frees the lock.
    if (lock_db_ != nullptr) sqlite3_close_v2(lock_db_);
    if (filled_) ::unlink(fill_path().c_str());
}

bool faults::flood_udp(int port, std::string text, int64_t ms, int rate, std::string* error) {
    if (port <= 0 || port > 65535) {
        *error = "bad port " + std::to_string(port);
        return false;
    }
    flood f;
    f.what = "udp " + std::to_string(port);
    f.port = port;
    f.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (f.fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Loopback only: a flood never leaves the machine (or the test's network namespace).
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(f.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        *error = std::string("connect 127.0.0.1: ") + std::strerror(errno);
        ::close(f.fd);
        return false;
    }
    f.text = std::move(text);
    // Holds the duration for now; begin() turns it into a point in time.
    f.end = ms;
    f.rate = rate;
    return begin(std::move(f), error);
}

bool faults::flood_pipe(std::string text, int64_t ms, int rate, std::string* error) {
    flood f;
    f.what = "pipe";
    std::string path = root_ + "/etc/ipin";
    // Without O_NONBLOCK, open() would wait here for a reader and halt the loop; with it, a pipe
    // without a reader fails with ENXIO.
    f.fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0) {
        *error = "open " + path + ": " + std::strerror(errno) +
                 (errno == ENXIO ? " (nobody reads the pipe)" : "");
        return false;
    }
    f.text = std::move(text) + "\n";
    f.end = ms;
    f.rate = rate;
    return begin(std::move(f), error);
}

// Takes over the descriptor: it is closed here on refusal, and by finish() or the destructor later
// on.
bool faults::begin(flood f, std::string* error) {
    if (f.rate <= 0 || f.end <= 0) {
        *error = "a flood needs a rate and a time above 0";
        ::close(f.fd);
        return false;
    }
    f.start = mono_ms();
    // From duration to deadline: 3000 with a start at 10000 becomes 13000.
    f.end += f.start;
    journal_.add("sim", dir::note, "flood", f.what,
                 "flood of " + f.what + " for " + seconds(f.end - f.start) + " at " +
                     std::to_string(f.rate) + "/s: " + printable(f.text));
    floods_.push_back(std::move(f));
    // The first flood sends its first message at once; a later one joins the timer that is already
    // running.
    if (tick_timer_ == 0) tick();
    return true;
}

// The number counts from 1 and includes refused messages, so a refused one leaves a gap in what
// the receiver sees. A partial write counts as refused.
bool faults::send_one(flood& f) {
    std::string msg = numbered(f.text, f.sent + f.refused + 1);
    ssize_t n = f.port != 0 ? ::send(f.fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                            : ::write(f.fd, msg.data(), msg.size());
    return n == static_cast<ssize_t>(msg.size());
}

void faults::tick() {
    // The timer that led here has fired, and begin() takes 0 to mean that none is pending.
    tick_timer_ = 0;
    int64_t now = mono_ms();
    for (flood& f : floods_) {
        // Held at the deadline, so a late tick does not add messages: 200 per second for 3 seconds
        // makes 601 at most, whenever the last tick comes.
        int64_t t = std::min(now, f.end);
        // Computed from the start and not from the last tick, so delays do not add up. At 200 per
        // second, 25 ms after the start, 6 messages are due.
        int64_t due = f.rate * (t - f.start) / 1000 + 1;
        int64_t n = std::min(due - (f.sent + f.refused), kMaxPerTick);
        for (int64_t i = 0; i < n; ++i) (send_one(f) ? f.sent : f.refused) += 1;
    }
    for (auto it = floods_.begin(); it != floods_.end();) {
        // Tested after sending, so that a flood gets its last share before it is closed.
        if (now < it->end) {
            ++it;
            continue;
        }
        finish(*it);
        it = floods_.erase(it);
    }
    if (!floods_.empty()) tick_timer_ = loop_.after(kTickMs, [this] { tick(); });
}

void faults::finish(flood& f) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    journal_.add("sim", dir::note, "flood-end", f.what,
                 "flood of " + f.what + " ended: " + std::to_string(f.sent) + " sent, " +
                     std::to_string(f.refused) + " refused by a full buffer");
}

void faults::flood_stop() {
    for (flood& f : floods_) finish(f);
    floods_.clear();
    if (tick_timer_ != 0) loop_.cancel(tick_timer_);
    tick_timer_ = 0;
}

// Holds the database for ms milliseconds and returns at once after taking it. A lock_db_ that is
// not null means "locked" here and in status(), so the failure paths set it back to null.
bool faults::store_lock(int64_t ms, std::string* error) {
    if (lock_db_ != nullptr) {
        *error = "the store is locked already";
        return false;
    }
    std::string path = root_ + "/etc/syscfg.db";
    if (sqlite3_open_v2(path.c_str(), &lock_db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *error = "cannot open " + path + ": " + sqlite3_errmsg(lock_db_);
        sqlite3_close_v2(lock_db_);
        lock_db_ = nullptr;
        return false;
    }
    // A writer of the daemon may be busy this instant: wait for it as another program would.
    sqlite3_busy_timeout(lock_db_, 2000);
    char* msg = nullptr;
    // EXCLUSIVE takes the lock now, where a plain BEGIN would put it off until the first access.
    // The call can block the loop for as long as the busy timeout.
    if (sqlite3_exec(lock_db_, "BEGIN EXCLUSIVE", nullptr, nullptr, &msg) != SQLITE_OK) {
        *error = std::string("BEGIN EXCLUSIVE: ") + (msg != nullptr ? msg : "failed");
        sqlite3_free(msg);
        sqlite3_close_v2(lock_db_);
        lock_db_ = nullptr;
        return false;
    }
    journal_.add("store", dir::note, "lock", seconds(ms),
                 "another writer holds the store for " + seconds(ms));
    unlock_timer_ = loop_.after(ms, [this] {
        // Cleared first, so that the destructor does not cancel a timer that has already fired.
        unlock_timer_ = 0;
        unlock();
    });
    return true;
}

void faults::unlock() {
    if (lock_db_ == nullptr) return;
    sqlite3_exec(lock_db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(lock_db_);
    lock_db_ = nullptr;
    journal_.add("store", dir::note, "unlock", "", "the other writer lets the store go");
}

std::string faults::fill_path() const { return root_ + "/etc/.filler"; }

bool faults::store_fill(std::string* error) {
    if (filled_) {
        *error = "the store's file system is full already";
        return false;
    }
    // This local name does not get in the way of dir::note below, as a name before "::" is looked
    // up among types and namespaces only.
    std::string dir = root_ + "/etc";
    struct statvfs fs{};
    if (::statvfs(dir.c_str(), &fs) != 0) {
        *error = "statvfs " + dir + ": " + std::strerror(errno);
        return false;
    }
    // The total size and not the free space: 4096 blocks of 4096 bytes are 16 MiB.
    int64_t size = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
    if (size > kFillLimit) {
        *error = dir + " lies on a file system of " + std::to_string(size >> 20) +
                 " MiB; filling it is only done on one of at most " +
                 std::to_string(kFillLimit >> 20) + " MiB (a small tmpfs)";
        return false;
    }
    int fd = ::open(fill_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "open " + fill_path() + ": " + std::strerror(errno);
        return false;
    }
    static const char zeros[64 * 1024] = {};
    int64_t written = 0;
    // Big pieces first, then ever smaller ones, until not one byte more fits.
    for (size_t piece = sizeof zeros; piece > 0; piece /= 2) {
        for (;;) {
            ssize_t n = ::write(fd, zeros, piece);
            if (n <= 0) break;
            written += n;
        }
    }
    ::fsync(fd);
    ::close(fd);
    filled_ = true;
    journal_.add("store", dir::note, "fill", std::to_string(written),
                 "file system of the store full (" + std::to_string(written >> 10) + " KiB of filler)");
    return true;
}

bool faults::store_unfill(std::string* error) {
    if (!filled_) {
        *error = "the store's file system was not filled";
        return false;
    }
    ::unlink(fill_path().c_str());
    filled_ = false;
    journal_.add("store", dir::note, "unfill", "", "room on the store's file system again");
    return true;
}

// Gives one item per line, such as "flood=udp 5000 sent 12 refused 0" or "store_locked=no".
std::string faults::status() const {
    std::string s = "floods=" + std::to_string(floods_.size()) + "\n";
    for (const flood& f : floods_)
        s += "flood=" + f.what + " sent " + std::to_string(f.sent) + " refused " +
             std::to_string(f.refused) + "\n";
    s += std::string("store_locked=") + (lock_db_ != nullptr ? "yes" : "no") + "\n";
    s += std::string("store_filled=") + (filled_ ? "yes" : "no") + "\n";
    return s;
}

}  // namespace sim
