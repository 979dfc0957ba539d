/*
 * Gives callers one set of open, read, write, ioctl and close calls for three kinds of node: a
 * real device file, an in-process double reached over a socketpair, and a simulated node behind a
 * Unix socket, with a second connection for ioctls. dev_open picks the kind and records the last
 * two in a table keyed by descriptor; the other calls look the number up there and treat a missing
 * one as a real file. Descriptors must therefore be closed with dev_close, which also removes the
 * entry. dev_lost and dev_reopen change what is behind a number while the number stays.
 */
#include "platform/device.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/path_root.hpp"
#include "util/log.hpp"

namespace ata {
namespace {

constexpr uint32_t kHelloMagic = 0x45444f4e;
constexpr uint32_t kRoleData = 0;
constexpr uint32_t kRoleControl = 1;
// The longest a simulated ioctl waits for its answer, including the wait for replies still owed
// from earlier ones.
constexpr int kReplyTimeoutMs = 2000;
constexpr size_t kMaxIoctlArg = 64 * 1024;

// An entry in the table has exactly one of these: a double, a control connection of 0 or more, or
// the reserved mark. A real device has no entry.
struct node {
    device_double* dbl = nullptr;  // in-process double, or
    int control = -1;              // control connection of a simulated node
    int stale_replies = 0;         // replies still owed for requests that timed out
    bool reserved = false;         // a number kept for a node not open
};

std::unordered_map<std::string, device_double*>& doubles() {
    static std::unordered_map<std::string, device_double*> m;
    return m;
}
// Peers of earlier opens of a double: kept open (the daemon may still use those descriptors)
// until the doubles are removed.
std::vector<int>& retired_peers() {
    static std::vector<int> v;
    return v;
}
std::unordered_map<int, node>& nodes() {
    static std::unordered_map<int, node> m;
    return m;
}

void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int connect_node(const std::string& where, uint32_t role, int flags, uint32_t session) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (where.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(sa.sun_path, where.c_str(), where.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // The first packet tells the server what this connection is for: four little-endian words, of
    // which the session pairs a data connection with its control connection.
    unsigned char hello[16];
    put32(hello, kHelloMagic);
    put32(hello + 4, role);
    put32(hello + 8, static_cast<uint32_t>(flags));
    put32(hello + 12, session);
    if (send(fd, hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) {
        close(fd);
        errno = EIO;
        return -1;
    }
    return fd;
}

uint32_t next_session() {
    static uint32_t counter = 0;
    uint32_t s = (static_cast<uint32_t>(getpid()) << 12) ^ ++counter;
    return s != 0 ? s : 1;
}

int set_nonblock(int fd, bool on) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return -1;
    return fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

// Receives one reply packet on the control connection before the deadline; its length or -1.
ssize_t recv_reply(int control, std::vector<unsigned char>& buf, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - mono_ms();
        if (left <= 0) return -1;
        pollfd p{control, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        // MSG_TRUNC makes recv return the packet's full length even when buf is shorter, so an
        // oversized reply fails the caller's length check instead of passing cut off.
        const ssize_t n = recv(control, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return n <= 0 ? -1 : n;  // 0: the server closed the node
    }
}

// Sends request, length and argument in one packet and expects result, errno, length and argument
// back, so arg is both input and output. An 8-byte argument makes a 16-byte request and needs a
// 20-byte reply.
int ioctl_node(int fd, node& n, uint32_t request, void* arg, size_t arg_len) {
    if (arg_len > kMaxIoctlArg || (arg_len > 0 && arg == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<unsigned char> out(8 + arg_len);
    put32(out.data(), request);
    put32(out.data() + 4, static_cast<uint32_t>(arg_len));
    if (arg_len > 0) std::memcpy(out.data() + 8, arg, arg_len);
    if (send(n.control, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        errno = EIO;
        return -1;
    }
    std::vector<unsigned char> in(12 + arg_len + 1);
    const int64_t deadline = mono_ms() + kReplyTimeoutMs;
    // Replies come in request order: first skip those of requests that timed out before.
    while (n.stale_replies > 0) {
        if (recv_reply(n.control, in, deadline) < 0) break;
        --n.stale_replies;
    }
    // If the owed replies did not all arrive, the next packet would belong to an older request, so
    // this call counts as unanswered too: one owed and none received makes two owed.
    const ssize_t got = n.stale_replies > 0 ? -1 : recv_reply(n.control, in, deadline);
    if (got < 0) {
        ++n.stale_replies;
        ATA_LOG(FAILED, "FAILED: ioctl 0x%x on node %d: no reply", request, fd);
        errno = EIO;
        return -1;
    }
    if (got < 12 || get32(in.data() + 8) != arg_len || static_cast<size_t>(got) != 12 + arg_len) {
        ATA_LOG(FAILED,
            "FAILED: ioctl 0x%x on node %d: malformed reply of %zd bytes", request, fd, got);
        errno = EIO;
        return -1;
    }
    const auto result = static_cast<int32_t>(get32(in.data()));
    const auto err = static_cast<int32_t>(get32(in.data() + 4));
    // Copied back before the result is judged, so arg can change even when the call returns -1.
    if (arg_len > 0) std::memcpy(arg, in.data() + 12, arg_len);
    if (result < 0) {
        errno = err > 0 ? err : EIO;
        return -1;
    }
    return result;
}

bool is_node(int fd) { return nodes().count(fd) != 0; }

bool quiet_open = false;  // a node waited for is tried every second: its owner logs once

// The callers' own lines say only what failed; this one says which file (under the root).
int dev_open_failed(const std::string& where) {
    if (!quiet_open) ATA_LOG(FAILED, "FAILED: open %s: %m", where.c_str());
    return -1;
}

}  // namespace

int dev_open(const char* path, int flags) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Doubles are matched on the path as given, before root_path is applied, and win over a file
    // of that name.
    if (auto it = doubles().find(path); it != doubles().end()) {
        device_double* dbl = it->second;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        if ((flags & O_NONBLOCK) != 0) set_nonblock(sv[0], true);
        if (dbl->peer_fd >= 0) retired_peers().push_back(dbl->peer_fd);
        dbl->peer_fd = sv[1];
        ++dbl->opens;
        nodes()[sv[0]] = node{dbl, -1, 0};
        return sv[0];
    }

    const std::string where = root_path(path);
    auto failed = [&where]() { return dev_open_failed(where); };
    int fd = open(where.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
        // The kernel may hand out a number whose entry was left behind by a plain close; kept,
        // that entry would send a real file's reads to recv.
        nodes().erase(fd);
        return fd;
    }
    // On Linux, opening a socket file fails with ENXIO; other errors are reported as they are.
    if (errno != ENXIO) return failed();

    // A socket file: a simulated node. Data connection first, then control, one session.
    const uint32_t session = next_session();
    const int data = connect_node(where, kRoleData, flags, session);
    if (data < 0) return failed();
    const int control = connect_node(where, kRoleControl, flags, session);
    if (control < 0) {
        const int e = errno;
        close(data);
        errno = e;
        return failed();
    }
    if ((flags & O_NONBLOCK) != 0) set_nonblock(data, true);
    nodes()[data] = node{nullptr, control, 0};
    return data;
}

namespace {
bool is_reserved(int fd) {
    auto it = nodes().find(fd);
    if (it == nodes().end() || !it->second.reserved) return false;
    errno = ENODEV;
    return true;
}
}  // namespace

bool dev_reserved(int fd) {
    auto it = nodes().find(fd);
    return it != nodes().end() && it->second.reserved;
}

int dev_reserve() {
    // An unconnected socket: never readable, and nothing reaches anyone through it.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    node n;
    n.reserved = true;
    nodes()[fd] = n;
    return fd;
}

// Puts a reserved socket behind fd, so callers holding the number can keep it and get ENODEV until
// dev_reopen fills it again. The spare is made first: if that fails, fd is untouched.
int dev_lost(int fd) {
    if (fd < 0) return -1;
    const int spare = dev_reserve();
    if (spare < 0) return -1;
    if (auto it = nodes().find(fd); it != nodes().end() && it->second.control >= 0)
        close(it->second.control);
    nodes().erase(fd);
    // The old file goes with its last descriptor, and the event loop's watch with it.
    const int r = dup3(spare, fd, O_CLOEXEC);
    nodes().erase(spare);
    close(spare);
    if (r < 0) return -1;
    node n;
    n.reserved = true;
    nodes()[fd] = n;
    return 0;
}

// The new node is opened before the old one is given up, so a failed open leaves fd as it was.
// With a negative fd it returns the new descriptor, as dev_open would.
int dev_reopen(int fd, const char* path, int flags) {
    quiet_open = true;
    const int fresh = dev_open(path, flags);
    quiet_open = false;
    if (fresh < 0 || fd < 0 || fresh == fd) return fresh;
    node moved;
    if (auto it = nodes().find(fresh); it != nodes().end()) moved = it->second;
    const bool tracked = nodes().count(fresh) != 0;
    if (auto it = nodes().find(fd); it != nodes().end() && it->second.control >= 0)
        close(it->second.control);
    nodes().erase(fd);
    if (dup3(fresh, fd, O_CLOEXEC) < 0) {
        const int e = errno;
        dev_close(fresh);
        errno = e;
        return -1;
    }
    // The control connection now passes to fd's entry, so fresh gets a plain close: dev_close on
    // its entry would shut that connection. With fd 7 and fresh 12, the node answers on 7 and 12
    // is free again.
    nodes().erase(fresh);
    close(fresh);
    if (tracked) nodes()[fd] = moved;
    return fd;
}

// Tells a node that has gone from a passing error such as EAGAIN. The list includes EIO, which
// dev_read gives for a closed peer, and ENODEV, which a reserved number gives.
bool dev_gone(int err) {
    return err == EIO || err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ENODEV ||
           err == EBADF || err == ENXIO;
}

ssize_t dev_read(int fd, void* buf, size_t len) {
    // Reserved numbers are in the table too, so they must be turned away before is_node would send
    // them to recv.
    if (is_reserved(fd)) return -1;
    if (!is_node(fd)) return read(fd, buf, len);
    const ssize_t n = recv(fd, buf, len, 0);
    if (n == 0 && len > 0) {
        // The other side closed the node; a device would report an I/O error.
        errno = EIO;
        return -1;
    }
    return n;
}

ssize_t dev_write(int fd, const void* buf, size_t len) {
    if (is_reserved(fd)) return -1;
    if (!is_node(fd)) return write(fd, buf, len);
    const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) errno = EIO;
    return n;
}

int dev_ioctl(int fd, uint32_t request, void* arg, size_t arg_len) {
    auto it = nodes().find(fd);
    if (it == nodes().end()) return ioctl(fd, static_cast<unsigned long>(request), arg);
    node& n = it->second;
    if (n.reserved) {
        errno = ENODEV;
        return -1;
    }
    if (n.dbl != nullptr) {
        int err = 0;
        const int r = n.dbl->on_ioctl(request, arg, arg_len, &err);
        if (r < 0) {
            errno = err != 0 ? err : EIO;
            return -1;
        }
        return r;
    }
    return ioctl_node(fd, n, request, arg, arg_len);
}

int dev_close(int fd) {
    if (auto it = nodes().find(fd); it != nodes().end()) {
        if (it->second.control >= 0) close(it->second.control);
        nodes().erase(it);
    }
    return close(fd);
}

// The table does not own dbl. Nodes already open keep pointing at it after its path is removed,
// and dev_ioctl calls through that pointer, so it must outlive them.
void install_device_double(const char* path, device_double* dbl) {
    if (path == nullptr) return;
    if (dbl == nullptr) {
        doubles().erase(path);
        return;
    }
    doubles()[path] = dbl;
}

// Closes the doubles' ends but not the descriptors dev_open returned: those lose their entries,
// are treated as real files from then on, and remain for their holders to close.
void remove_device_doubles() {
    for (auto& [path, dbl] : doubles()) {
        if (dbl->peer_fd >= 0) close(dbl->peer_fd);
        dbl->peer_fd = -1;
    }
    doubles().clear();
    for (int fd : retired_peers()) close(fd);
    retired_peers().clear();
    for (auto it = nodes().begin(); it != nodes().end();) {
        if (it->second.dbl != nullptr) it = nodes().erase(it);
        else ++it;
    }
}

}  // namespace ata
