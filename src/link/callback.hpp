// The link of a line channel to the media process "mg": one Unix datagram socket per line,
// bound at "/tmp/.ippui%d" and sending to "/tmp/.ippui_cli%d", plus the dispatch of the
// lines the media process sends back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct fxo_channel;

struct ipp_link {
    fxo_channel* owner;
    alignas(8) unsigned char peer[128];  // sockaddr_un of "/tmp/.ippui_cli%d" (under the root)
    uint32_t peer_len;
    int sock;
};

// Creates, binds and watches the channel's link and sets channel->link; null on failure
// (nothing stays registered then).
ipp_link* callback_create(fxo_channel* channel, const char* bind_path);
// Binds the link's socket at bind_path and watches it; the socket or -1.
int ipp_callback_init(ipp_link* link, const char* bind_path);
// A datagram socket bound at path (daemon path, resolved under the root); sock < 0 asks for a
// new socket. Any file at path is removed first. The socket or -1.
int unix_datagram_sock_create(int sock, const char* path);
void set_default_path(ipp_link* link, int32_t id);

// Sends len bytes of text and a newline as one datagram. Bytes sent, or -1 after the failure
// handling: "mg" is killed on a registered line and the line is logged out.
int unix_write(fxo_channel* channel, const char* text, std::size_t len);

// Framework callback of the link socket (arg: the ipp_link).
void ipp_info_callback(void* link, int events, int sock);
// Handles one received datagram of n bytes in buf, which holds at least n + 1 bytes with
// buf[n] == 0: a "MSG" datagram whole, anything else line by line.
void ipp_dispatch_datagram(fxo_channel* channel, char* buf, std::size_t n);
// Handles one line (or one whole "MSG" datagram); text is trimmed in place.
void process_ipp_info(fxo_channel* channel, char* text);
void handle_SVRD_info(fxo_channel* channel);
void handle_RSIP_info(fxo_channel* channel);
// Rewrites a "PDIAL" number with the line's PSTN plan in place; text points into a buffer of
// size bytes. Returns the number (inside text, leading blanks skipped).
char* get_pdial_num(fxo_channel* channel, char* text, std::size_t size);

