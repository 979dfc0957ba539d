// "/metrics" over HTTP, served by Debian's libmicrohttpd inside our loop (its epoll descriptor
// is watched like any other, no thread of its own). Bounded by the library's options: a few
// connections at once, a small memory per connection, idle ones closed after HTTP_IDLE_S.
// GET /metrics answers 200 with the exposition; another path 404; another method 405.
#pragma once

#include <string>

namespace ata::fleet {

constexpr unsigned HTTP_CONNECTIONS = 8;
constexpr unsigned HTTP_IDLE_S = 5;
constexpr std::size_t HTTP_CONNECTION_MEMORY = 16384;

using metrics_fn = std::string (*)(void* ctx);

// Listens on address:port (IPv4); 0, or -1 when it cannot (logged). port 0 takes a free one.
int http_listen(const std::string& address, int port, metrics_fn body, void* ctx);
// The port listened on (after http_listen with port 0), or -1.
int http_port();
void http_close();

}  // namespace ata::fleet
