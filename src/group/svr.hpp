// The group server: keeps the list of clients it hears from and points the GSM module's
// unconditional call forwarding at the number of one idle client, taking idle ones in turn.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "group/uimsg.hpp"
#include "platform/framework.hpp"

struct datalist;

constexpr uint16_t GROUP_SVR_PORT = 45001;
constexpr int GROUP_MEMBER_EXPIRY_MS = 65000;
constexpr int GROUP_CF_PAUSE_MS = 6000;

struct group_svr {
    uimsg_conn conn;     // conn.fd: the server socket
    datalist* members;   // group_member pointers, in selection order
    sockaddr_in peer;    // sender of the last datagram
    socklen_t peer_len;
};

// glibc declares a function group_member(gid_t), which hides this name unless it is written
// "struct group_member".
struct group_member {
    group_svr* owner;
    timer_handle expiry_timer;
    std::string num;  // members are told apart by number alone
    int32_t state;    // the client's in_use: 0 idle, 1 busy, 2 busy on a predefined forward
    int32_t cf;       // 1 while the forwarding is registered to num
};

extern group_svr* svr;  // null unless this gateway is the group server

group_svr* svr_create();
void reset_cli_cf();
struct group_member* get_idle_cli();
struct group_member* search_exist_num(datalist* list, const char* num);
void call_forward(const char* num, int mode);
void handle_keep_alive(group_svr* server, const uimsg* msg);
struct group_member* client_create(group_svr* server, const char* num, int32_t state);
int cli_expiry(struct group_member* member);
void cli_keepalive(struct group_member* member, int32_t state);

// A "num" from the LAN that may go into a forwarding command: an optional leading '+', then
// digits only, short enough for the command to be sent whole.
bool group_num_valid(std::string_view num);

// For tests only: frees the group server with its members (their timers destroyed, the socket
// closed), so that svr_create can make a server again.
void svr_reset_for_tests();
