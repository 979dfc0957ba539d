/*
 * Serves the metrics page from the event loop with a fixed set of connection slots in srv.
 * on_listen puts each accepted socket in a free slot, on_client gathers bytes until http_respond
 * says the request is done, and send_some writes the answer and frees the slot. on_tick carries on
 * unfinished writes and ends connections past their deadline. http_listen must run first; it
 * starts the timer that the slow paths depend on.
 */
#include "fleet/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/framework.hpp"
#include "platform/log.hpp"

namespace ata::fleet {
namespace {

// A slot is free while fd is negative. A non-empty out means the request has been answered and the
// slot is only writing.
struct connection {
    int fd = -1;
    std::string in, out;
    std::size_t sent = 0;
    // Set once at accept and not moved by progress, so it bounds reading and writing together.
    int64_t deadline = 0;
};

struct server {
    int fd = -1;
    int port = -1;
    metrics_fn body = nullptr;
    void* ctx = nullptr;
    connection conns[HTTP_CONNECTIONS];
    timer_handle tick = nullptr;
};
server srv;

std::string answer(int status, const char* reason, const std::string& type, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
    return out + body;
}

// Resetting the whole slot clears old request bytes and the sent count, so the next caller starts
// from nothing. A free slot may be dropped again.
void drop(connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c = connection{};
}

// Writes what the socket takes now; the tick writes the rest.
void send_some(connection& c) {
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the process by default.
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) break;
        c.sent += static_cast<std::size_t>(n);
    }
    // Reached both when all is sent and when the socket fails. After send_some the slot may
    // therefore be free, and callers must check fd before using it again.
    drop(c);
}

void on_client(void* arg, int events, int) {
    auto* c = static_cast<connection*>(arg);
    // Input that comes after the answer is queued is left unread, so out is not replaced halfway
    // through a write.
    if (c->fd < 0 || (events & (ATA_EV_READ | ATA_EV_ERROR)) == 0 || !c->out.empty()) return;
    char buf[1024];
    ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        drop(*c);
        return;
    }
    c->in.append(buf, static_cast<std::size_t>(n));
    // The gathered bytes are parsed afresh after each read. http_respond is done at
    // HTTP_REQUEST_MAX at the latest, so in stays under 4096 + 1024 bytes.
    http_answer a = http_respond(c->in, srv.body, srv.ctx);
    if (!a.done) return;
    c->out = std::move(a.bytes);
    send_some(*c);
}

void on_listen(void*, int events, int fd) {
    if ((events & ATA_EV_READ) == 0) return;
    // Accepts until the call fails, so one event takes in several waiting callers.
    for (;;) {
        int cfd = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) return;
        connection* slot = nullptr;
        for (connection& c : srv.conns)
            if (c.fd < 0) {
                slot = &c;
                break;
            }
        if (slot == nullptr) {  // busy: the newest caller waits for none of ours
            ::close(cfd);
            continue;
        }
        slot->fd = cfd;
        slot->deadline = ata::now_ms() + HTTP_REQUEST_MS;
        // The slot's address is the callback argument. It stays good because conns is a fixed
        // array whose elements do not move.
        register_sock(cfd, 1, slot, on_client);
    }
}

int on_tick(void*) {
    const int64_t now = ata::now_ms();
    for (connection& c : srv.conns) {
        if (c.fd < 0) continue;
        if (!c.out.empty()) send_some(c);
        // fd is tested again because send_some may just have dropped the slot.
        if (c.fd >= 0 && now >= c.deadline) drop(c);
    }
    return 0;
}

}  // namespace

// Calls body only for a valid GET or HEAD of /metrics, so refused requests cost no metrics run.
// The path is checked before the method: a POST to another path gets 404, not 405.
http_answer http_respond(std::string_view req, metrics_fn body, void* ctx) {
    http_answer a;
    const std::size_t end = req.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (req.size() < HTTP_REQUEST_MAX) return a;
        a.done = true;
        a.status = 431;
        a.bytes = answer(431, "Request Header Fields Too Large", "text/plain", "request too large\n");
        return a;
    }
    a.done = true;
    const std::string_view line = req.substr(0, req.find("\r\n"));
    const std::size_t sp1 = line.find(' ');
    // A missing first space is carried into sp2, so one test covers both. In "GET /metrics
    // HTTP/1.1" the spaces are at 3 and 12.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
        a.status = 400;
        a.bytes = answer(400, "Bad Request", "text/plain", "bad request\n");
        return a;
    }
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    if (target != "/metrics") {
        a.status = 404;
        a.bytes = answer(404, "Not Found", "text/plain", "only /metrics is here\n");
        return a;
    }
    if (method != "GET" && method != "HEAD") {
        a.status = 405;
        a.bytes = answer(405, "Method Not Allowed", "text/plain", "GET only\n");
        return a;
    }
    a.status = 200;
    a.bytes = answer(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body(ctx));
    // HEAD keeps the Content-Length a GET would have; only the bytes after the first blank line
    // are cut.
    if (method == "HEAD") a.bytes.resize(a.bytes.find("\r\n\r\n") + 4);
    return a;
}

// Closes the earlier listener first, so a failed call leaves none running. ctx is kept as a bare
// pointer and must stay valid as long as requests can arrive.
int http_listen(const std::string& address, int port, metrics_fn body, void* ctx) {
    http_close();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        ATA_LOG(2, "FAILED: metrics: %s is no IPv4 address", address.c_str());
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ATA_LOG(1, "SYS ERROR: %m");
        ATA_LOG(2, "FAILED: metrics: cannot listen on %s:%d", address.c_str(), port);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // With port 0 the kernel picks the port, and getsockname reads it back for http_port and the
    // log.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    srv.fd = fd;
    srv.port = ntohs(sa.sin_port);
    srv.body = body;
    srv.ctx = ctx;
    register_sock(fd, 1, nullptr, on_listen);
    // The timer is made once and reused, since http_close only stops it.
    if (srv.tick == nullptr) srv.tick = create_timer(100, nullptr, on_tick);
    start_timer(srv.tick, -1);
    ATA_LOG(4, "metrics on http://%s:%d/metrics", address.c_str(), srv.port);
    return 0;
}

int http_port() { return srv.port; }

// Cuts off answers still being written. It may run before any listen or twice, as closed
// descriptors are held as -1.
void http_close() {
    for (connection& c : srv.conns) drop(c);
    if (srv.fd >= 0) ::close(srv.fd);
    srv.fd = -1;
    srv.port = -1;
    if (srv.tick != nullptr) stop_timer(srv.tick);
}

}  // namespace ata::fleet
