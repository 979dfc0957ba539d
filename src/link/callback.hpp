// The link of a line to the media process "mg": one Unix datagram socket per line, bound at
// "/tmp/.ippui%d" and sending to "/tmp/.ippui_cli%d". What the datagrams mean is the line's
// business (channel/dispatch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct ipp_link {
    void* owner;  // the line; context of the datagram hook
    alignas(8) unsigned char peer[128];  // sockaddr_un of "/tmp/.ippui_cli%d" (under the root)
    uint32_t peer_len;
    int sock;
    bool peer_refused = false;     // the peer's socket file is another user's (logged once)
    unsigned stranger_drops = 0;   // datagrams of other users dropped
};

// Creates, binds and watches the link of line id (owner: the line); null only when it cannot
// be allocated. A socket that cannot be bound is logged and left at -1, for ipp_callback_init
// to try again.
ipp_link* callback_create(void* owner, int32_t id, const char* bind_path);
// Binds the link's socket at bind_path and watches it; the socket or -1.
int ipp_callback_init(ipp_link* link, const char* bind_path);
// A datagram socket bound at path (daemon path, resolved under the root); sock < 0 asks for a
// new socket. Any file at path is removed first. The socket or -1.
int unix_datagram_sock_create(int sock, const char* path);
void set_default_path(ipp_link* link, int32_t id);

// Sends len bytes of text and a newline as one datagram: bytes sent, or -1 (logged).
int link_send(ipp_link* link, const char* text, std::size_t len);

// Framework callback of the link socket (arg: the ipp_link): each datagram read goes to the
// datagram hook with buf[n] == 0.
void ipp_info_callback(void* link, int events, int sock);
using link_datagram_hook = void (*)(void* owner, char* buf, std::size_t n);
void link_set_datagram_hook(link_datagram_hook hook);
