/*
 * Serves one simulated device node over a Unix socket, turning pairs of connections into opens
 * that a handler sees. A connection waits in pending_ until its first record arrives, then in
 * halves_ until the other role of the same session turns up, and then both descriptors move into a
 * node_open in open_. From there data records go to on_write, while control requests go to
 * on_ioctl and are answered at once. Everything runs in callbacks of the loop, and the descriptors
 * are non-blocking. listen() must succeed before anything is accepted, and it may be called again
 * after stop().
 */
#include "node.hpp"
#include "layout.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t hello_magic = 0x45444f4e;
constexpr uint32_t role_data = 0;
constexpr uint32_t role_ctl = 1;

// Reads the low byte first: 4e 4f 44 45 gives 0x45444f4e. The unsigned cast keeps a byte of 0x80
// or more from sign-extending over the higher bits.
uint32_t get32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

node_server::node_server(loop& l, std::string daemon_path, std::string sock_path, node_handler& h)
    : loop_(l), path_(std::move(daemon_path)), sock_path_(std::move(sock_path)), handler_(h) {}

// Closing the remaining opens calls on_close, so the handler and the loop must outlive the server.
node_server::~node_server() {
    close_all();
    if (listen_fd_ >= 0) {
        loop_.unwatch(listen_fd_);
        ::close(listen_fd_);
        ::unlink(sock_path_.c_str());
    }
}

std::string node_server::flags_text(uint32_t flags) {
    std::string s;
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        s = "O_RDONLY";
        break;
    case O_WRONLY:
        s = "O_WRONLY";
        break;
    default:
        s = "O_RDWR";
        break;
    }
    if (flags & O_NONBLOCK) s += "|O_NONBLOCK";
    return s;
}

bool node_server::listen() {
    sockaddr_un addr{};
    if (!fill_unix_addr(&addr, sock_path_)) {
        errno = ENAMETOOLONG;
        return false;
    }
    ::unlink(sock_path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return false;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listen_fd_, 16) < 0) {
        // close() may change errno, and the caller is promised the reason bind or listen failed.
        int e = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        errno = e;
        return false;
    }
    loop_.watch(listen_fd_, [this](int, short) { accept_one(); });
    return true;
}

void node_server::accept_one() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        pending_.push_back(fd);
        loop_.watch(fd, [this](int f, short) { on_pending(f); });
    }
}

void node_server::on_pending(int fd) {
    // Larger than the 16-byte hello on purpose: recv cuts a longer record to the buffer, so a
    // 16-byte buffer would let an overlong one pass the length check.
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::erase(pending_, fd);
    loop_.unwatch(fd);
    // The length is tested first, so the fields are read only from a full record: magic, role,
    // flags, session. Session 0 is refused.
    if (n != 16 || get32(buf) != hello_magic || get32(buf + 12) == 0 ||
        get32(buf + 4) > role_ctl) {
        ::close(fd);  // not a hello: the open fails on the daemon's side
        return;
    }
    half h{fd, get32(buf + 4), get32(buf + 8), get32(buf + 12)};
    auto partner = std::find_if(halves_.begin(), halves_.end(), [&](const half& x) {
        return x.session == h.session && x.role != h.role;
    });
    if (partner == halves_.end()) {
        halves_.push_back(h);
        return;
    }
    // Copied before the erase, which invalidates the iterator. The two halves may arrive in either
    // order.
    half other = *partner;
    halves_.erase(partner);
    auto o = std::make_unique<node_open>();
    o->id = ++opens_;
    o->session = h.session;
    o->data_fd = h.role == role_data ? h.fd : other.fd;
    o->ctl_fd = h.role == role_ctl ? h.fd : other.fd;
    // The flags of the data half count; those of the control half are ignored.
    o->flags = h.role == role_data ? h.flags : other.flags;
    int dfd = o->data_fd, cfd = o->ctl_fd;
    open_.push_back(std::move(o));
    loop_.watch(dfd, [this](int f, short ev) { on_data(f, ev); });
    loop_.watch(cfd, [this](int f, short ev) { on_ctl(f, ev); });
    handler_.on_open(*open_.back());
}

node_open* node_server::by_fd(int fd) {
    for (auto& o : open_)
        if (o->data_fd == fd || o->ctl_fd == fd) return o.get();
    return nullptr;
}

void node_server::on_data(int fd, short) {
    node_open* o = by_fd(fd);
    if (o == nullptr) return;
    // Drain: a query that arrives on the control socket after these blocks must see them.
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close_open(fd);
            return;
        }
        if (n < 0) return;
        // The handler must not close this open from on_write, because o is used again for the next
        // record.
        handler_.on_write(*o, std::string_view(buf, static_cast<size_t>(n)));
    }
}

void node_server::on_ctl(int fd, short) {
    node_open* o = by_fd(fd);
    if (o == nullptr) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close_open(fd);
        return;
    }
    if (n < 0) return;
    if (n < 8) {
        // Not a request: still one reply, so that the daemon's wait ends at once.
        std::string reply;
        put32(reply, static_cast<uint32_t>(-1));
        put32(reply, EINVAL);
        put32(reply, 0);
        ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    uint32_t request = get32(buf);
    uint32_t len = get32(buf + 4);
    // The claimed length is cut to what arrived: a 12-byte record claiming 100 leaves 4 argument
    // bytes.
    if (len > static_cast<uint32_t>(n) - 8) len = static_cast<uint32_t>(n) - 8;
    std::string arg(buf + 8, len);
    int err = 0;
    int result = handler_.on_ioctl(*o, request, arg, &err);
    arg.resize(len, '\0');  // the reply carries exactly the request's n bytes
    std::string reply;
    put32(reply, static_cast<uint32_t>(result));
    put32(reply, static_cast<uint32_t>(result < 0 ? err : 0));
    put32(reply, len);
    reply += arg;
    ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void node_server::close_open(int fd) {
    auto it = std::find_if(open_.begin(), open_.end(), [fd](const std::unique_ptr<node_open>& o) {
        return o->data_fd == fd || o->ctl_fd == fd;
    });
    if (it == open_.end()) return;
    // Taken out of the list first, so opens() no longer shows it during on_close, yet the object
    // lives until that call returns. Its descriptors are closed by then and must not be used.
    std::unique_ptr<node_open> o = std::move(*it);
    open_.erase(it);
    loop_.unwatch(o->data_fd);
    loop_.unwatch(o->ctl_fd);
    ::close(o->data_fd);
    ::close(o->ctl_fd);
    handler_.on_close(*o);
}

// Doesn't wait: a full queue or a vanished peer gives false, and MSG_NOSIGNAL keeps the latter
// from raising SIGPIPE.
bool node_server::send(const node_open& o, std::string_view record) {
    ssize_t n = ::send(o.data_fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(record.size());
}

// The pointers are borrowed and hold only until the open in question closes.
std::vector<node_open*> node_server::opens() {
    std::vector<node_open*> v;
    for (auto& o : open_) v.push_back(o.get());
    return v;
}

void node_server::stop(bool remove) {
    close_all();
    if (listen_fd_ >= 0) {
        loop_.unwatch(listen_fd_);
        ::close(listen_fd_);
        // Makes serving() false and keeps the destructor from closing the descriptor again.
        listen_fd_ = -1;
    }
    if (remove) ::unlink(sock_path_.c_str());
}

void node_server::close_all() {
    while (!open_.empty()) close_open(open_.front()->data_fd);
    // These connections and the halves below never reached on_open, so they are closed without
    // on_close.
    for (int fd : pending_) {
        loop_.unwatch(fd);
        ::close(fd);
    }
    pending_.clear();
    for (auto& h : halves_) {
        loop_.unwatch(h.fd);
        ::close(h.fd);
    }
    halves_.clear();
}

}  // namespace sim
