// A small HTTP server in the loop for "/metrics": one request per connection, answered and
// closed. Bounded: a few connections at once, a request of at most HTTP_REQUEST_MAX bytes that
// must be whole within HTTP_REQUEST_MS, nothing kept after the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ata::fleet {

constexpr int HTTP_CONNECTIONS = 8;
constexpr std::size_t HTTP_REQUEST_MAX = 4096;
constexpr int HTTP_REQUEST_MS = 5000;

// The answer to a request's bytes: "200" with the body for "GET /metrics", else 404, 405 or
// 400; done false while the request is not whole yet. Pure.
struct http_answer {
    bool done = false;
    int status = 0;
    std::string bytes;  // the whole answer, status line, headers and body
};
using metrics_fn = std::string (*)(void* ctx);
http_answer http_respond(std::string_view request, metrics_fn body, void* ctx);

// Listens on address:port (IPv4); 0, or -1 when it cannot (logged). port 0 takes a free one.
int http_listen(const std::string& address, int port, metrics_fn body, void* ctx);
// The port listened on (after http_listen with port 0), or -1.
int http_port();
void http_close();

}  // namespace ata::fleet
