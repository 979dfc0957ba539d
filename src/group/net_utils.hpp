// Small IPv4/UDP helpers of the group mode: a bound UDP socket, address settings with an
// optional port, and one datagram to the broadcast address of every interface.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string_view>

// UDP socket with SO_REUSEADDR, bound to INADDR_ANY:port, blocking. -1 on failure.
int socket_init(uint16_t port);

// "a.b.c.d" or "a.b.c.d:port" (port 0 when none). 0, or -1 when the text does not parse.
int parse_inet_addr(std::string_view text, sockaddr_in* out);
// Parses text into addr when *addr_len is at least the size of an IPv4 address; 0 or -1.
int sock_aton(const char* text, sockaddr* addr, socklen_t* addr_len);

// Sends data to port at the broadcast address of every interface that is up, not loopback and
// not an alias. Count of the last datagram sent, or a negative result.
int broadcast(int fd, const void* data, int len, int flags, uint16_t port);
