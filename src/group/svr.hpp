// The group server: keeps the list of clients it hears from and points the GSM module's
// unconditional call forwarding at the number of one idle client, taking idle ones in turn.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "group/uimsg.hpp"
#include "platform/framework.hpp"

struct datalist;
struct gsm_module;

constexpr uint16_t GROUP_SVR_PORT = 45001;
constexpr int GROUP_MEMBER_EXPIRY_MS = 65000;
// Clients report every 30 s. A member not heard from for longer than that and a margin is
// not made the forwarding target: it has most likely gone, and its expiry would only move the
// forwarding once more (a group that falls silent together would queue two commands per
// member, each with its pause, ahead of the module's call commands).
constexpr int GROUP_MEMBER_FRESH_MS = 35000;
constexpr int GROUP_CF_PAUSE_MS = 6000;
// A group is a handful of gateways; numbers heard beyond this are refused until members expire,
// so that a LAN flood of invented numbers costs neither time nor memory.
constexpr int GROUP_MAX_MEMBERS = 32;
// Longest "num" taken from a client, and longest "GSM_NUMBER" a client reports: the forwarding
// command 'AT+CCFC=0,3,"N"' must go out whole.
constexpr std::size_t GROUP_NUM_MAX = 49;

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
    int64_t heard_ms; // framework time of its last Discovery or KeepAlive
};

extern group_svr* svr;  // null unless this gateway is the group server

group_svr* svr_create();
// The module the forwarding commands go to, given by the start-up (null: none).
namespace ata::group {
void set_module(gsm_module* module);
}  // namespace ata::group
void reset_cli_cf();
struct group_member* get_idle_cli();
struct group_member* search_exist_num(datalist* list, const char* num);
void call_forward(const char* num, int mode);
void handle_keep_alive(group_svr* server, const uimsg* msg);
struct group_member* client_create(group_svr* server, const char* num, int32_t state);
int cli_expiry(struct group_member* member);
void cli_keepalive(struct group_member* member, int32_t state);

// A "num" that may go into a forwarding command: an optional leading '+', then digits only,
// GROUP_NUM_MAX characters at most. The client checks its own number with the same test.
bool group_num_valid(std::string_view num);

// For tests only: frees the group server with its members (their timers destroyed, the socket
// closed), so that svr_create can make a server again.
void svr_reset_for_tests();
