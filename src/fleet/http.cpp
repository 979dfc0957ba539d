/*
 * Serves the metrics text over HTTP with libmicrohttpd, without a thread of its own. http_listen
 * hands the library's epoll descriptor to the program's event loop and adds a one-second timer;
 * both call run, and the library calls on_request from inside it. The one server's state is in
 * srv, which http_close resets, so a second http_listen replaces the first.
 */
#include "fleet/http.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/framework.hpp"
#include "util/log.hpp"

namespace ata::fleet {
namespace {

struct server {
    MHD_Daemon* daemon = nullptr;
    int epoll_fd = -1;
    int port = -1;
    metrics_fn body = nullptr;
    void* ctx = nullptr;
    timer_handle tick = nullptr;
};
server srv;

// The body is copied because callers pass temporaries that are gone before the library has sent
// it. MHD_destroy_response gives up only this function's reference; a queued response keeps its
// own until sent.
MHD_Result queue(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                 const char* allow = nullptr) {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result rc = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return rc;
}

MHD_Result on_request(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char*, size_t* upload_size, void**) {
    // The method is looked at before the path, so a POST to an unknown path gets 405 and not 404.
    // HEAD takes the same way as GET, and the library leaves the body out.
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        *upload_size = 0;  // a body is not read
        return queue(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain", "GET, HEAD");
    }
    if (std::strcmp(url, "/metrics") != 0) return queue(c, MHD_HTTP_NOT_FOUND, "only /metrics\n", "text/plain");
    return queue(c, MHD_HTTP_OK, srv.body(srv.ctx), "text/plain; version=0.0.4; charset=utf-8");
}

void run() {
    if (srv.daemon != nullptr) MHD_run(srv.daemon);
}

}  // namespace

// Port 0 lets the system choose one, which http_port then tells. ctx is kept as a bare pointer and
// must stay valid until http_close. An earlier server is closed even when this call fails.
int http_listen(const std::string& address, int port, metrics_fn body, void* ctx) {
    http_close();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Tests the int itself, since the 16-bit cast above would turn 65536 into 0.
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        ATA_LOG(FAILED,
            "FAILED: metrics: %s:%d is no IPv4 address and port", address.c_str(), port);
        return -1;
    }
    srv.body = body;
    srv.ctx = ctx;
    srv.daemon = MHD_start_daemon(MHD_USE_EPOLL, static_cast<uint16_t>(port), nullptr, nullptr, &on_request,
                                  nullptr, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&a),
                                  MHD_OPTION_CONNECTION_LIMIT, HTTP_CONNECTIONS, MHD_OPTION_CONNECTION_TIMEOUT,
                                  HTTP_IDLE_S, MHD_OPTION_CONNECTION_MEMORY_LIMIT, HTTP_CONNECTION_MEMORY,
                                  MHD_OPTION_END);
    if (srv.daemon == nullptr) {
        // Logged first, as %m reads errno, which later calls may change.
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        ATA_LOG(FAILED, "FAILED: metrics: cannot listen on %s:%d", address.c_str(), port);
        return -1;
    }
    const MHD_DaemonInfo* e = MHD_get_daemon_info(srv.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const MHD_DaemonInfo* p = MHD_get_daemon_info(srv.daemon, MHD_DAEMON_INFO_BIND_PORT);
    srv.epoll_fd = e != nullptr ? e->epoll_fd : -1;
    srv.port = p != nullptr ? p->port : port;
    register_sock(srv.epoll_fd, 1, nullptr, [](void*, int, int) { run(); });
    // Idle connections are closed by the library's own timeouts, looked at once a second.
    srv.tick = create_timer(1000, nullptr, [](void*) {
        run();
        return 0;
    });
    start_timer(srv.tick, -1);
    ATA_LOG(INFO, "metrics on http://%s:%d/metrics", address.c_str(), srv.port);
    return 0;
}

int http_port() { return srv.daemon != nullptr ? srv.port : -1; }

// Does no harm when nothing is open. The timer goes before the daemon it drives, and the fresh srv
// makes run do nothing and http_port give -1.
void http_close() {
    if (srv.tick != nullptr) destroy_timer(srv.tick);
    srv.tick = nullptr;
    if (srv.daemon != nullptr) MHD_stop_daemon(srv.daemon);
    srv = server{};
}

}  // namespace ata::fleet
