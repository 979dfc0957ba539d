// The group client: tells the group server this gateway's GSM number and whether its line is
// idle. Finds the server from "GROUP_SVR" or by broadcast discovery, then keeps it informed.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "group/uimsg.hpp"
#include "platform/framework.hpp"

constexpr uint16_t GROUP_CLI_PORT_BASE = 45000;  // + line index
constexpr int GROUP_DISCOVERY_MS = 6000;
constexpr int GROUP_KEEPALIVE_MS = 30000;

struct group_cli {
    uimsg_conn conn;        // conn.fd: the client socket
    int32_t line;              // index of the line it reports
    const int32_t* in_use;     // the line's use, reported as "state"; not owned
    std::string num;        // "GSM_NUMBER"
    sockaddr_in peer;       // sender of the last datagram
    socklen_t peer_len;
};

// Process-wide: the server's address (addr_len 0 while unknown) and the two timers.
extern sockaddr_in svr_addr;
extern socklen_t addr_len;
extern timer_handle discovery;
extern timer_handle keepalive;

// Null when not in client mode, without "GSM_NUMBER", on failure, or when a client exists.
// in_use is the line's own value, read at every message.
group_cli* cli_create(int32_t line, const int32_t* in_use);
// Sends a KeepAlive when the server is known and restarts the keep-alive timer. -1 for null.
int keepAlive(group_cli* cli);
int sendDiscovery(group_cli* cli);

// For tests only: frees the gateway's group client (its socket closed), destroys the two timers
// and forgets the server, so that cli_create can make a client again.
void cli_reset_for_tests();
