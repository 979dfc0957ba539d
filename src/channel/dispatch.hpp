// What the line does with the media process: what it sends ("hd", "hu", numbers, ...), and the
// dispatch of the lines the media process sends back (command lines become events of the line,
// registration, keys, protocol dial numbers, message relay).
#pragma once

#include <cstddef>
#include <cstdint>

struct fxo_channel;

// Sends len bytes of text and a newline as one datagram. Bytes sent, or -1 after the failure
// handling: "mg" is killed on a registered line and the line is logged out.
int unix_write(fxo_channel* channel, const char* text, std::size_t len);
// A fixed text to the media process.
void fxo_send_text(fxo_channel* channel, const char* text);

// Handles one received datagram of n bytes in buf, which holds at least n + 1 bytes with
// buf[n] == 0: a "MSG" datagram whole, anything else line by line.
void ipp_dispatch_datagram(fxo_channel* channel, char* buf, std::size_t n);
// The link's datagram hook: owner is the line.
void ipp_datagram(void* owner, char* buf, std::size_t n);
// Handles one line (or one whole "MSG" datagram); text is trimmed in place.
void process_ipp_info(fxo_channel* channel, char* text);
void handle_SVRD_info(fxo_channel* channel);
void handle_RSIP_info(fxo_channel* channel);
// Rewrites a "PDIAL" number with the line's PSTN plan in place; text points into a buffer of
// size bytes. Returns the number (inside text, leading blanks skipped).
char* get_pdial_num(fxo_channel* channel, char* text, std::size_t size);
