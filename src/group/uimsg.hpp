// The "ui/1.0" text messages of the group mode: one message per UDP datagram, a start line,
// "key: value" header lines, a blank line and an optional body sized by "Content-Length".
// The reader works on the datagram held in a read state; the parsers are pure over bytes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string_view>

#include "util/text.hpp"

constexpr int UIMSG_MAX_ATTRS = 16;
constexpr int UIMSG_BUF_SIZE = 512;   // one datagram as the reader takes it in
constexpr int UIMSG_MAX_BODY = UIMSG_BUF_SIZE;  // a body never claims more than that

struct uimsg_attr {
    ata::text<33> key;     // up to 32 characters
    ata::text<129> value;  // up to 128 characters
};

struct uimsg {
    ata::text<33> type;  // leading run of letters, digits, '_' and '-'
    uimsg_attr attrs[UIMSG_MAX_ATTRS];  // in header order; unused slots stay empty
    int32_t body_len;    // "Content-Length", 0 when none
    char* body;          // body_len + 2 zeroed bytes, or null; freed by uimsg_free_body
};

// Read state; both group records begin with it.
struct uimsg_conn {
    int fd;
    char* rpos;
    int32_t rleft;  // never negative
    char rbuf[UIMSG_BUF_SIZE];
};

// Writer: each writes a NUL-terminated text into buf (512 bytes unless said) and returns its length.
int add_type_line(char* buf, const char* type, const char* word2);
int add_content_len(char* buf, int length);
int add_endofmsg(char* buf);
// Start line with type in both words, body unchanged, then "\n\n", into a 128-byte buffer
// (cut there). Returns the length to send, or -1 for a null buf.
int pack_event(char* buf, const char* type, const char* body);
constexpr int UIMSG_PACK_SIZE = 128;

// Reader over conn; the receives at the end of the data never wait.
int conn_readchar(uimsg_conn* conn);
char* conn_readline(uimsg_conn* conn, char* out, int size);
int conn_read(uimsg_conn* conn, char* dst, int n);
int parse_attr(std::string_view line, uimsg_attr* attr);
// 1 parsed (body in msg->body, may be null); 0 the first line was empty; -1 error (no body kept).
int receive_and_parse_uimsg(uimsg_conn* conn, uimsg* msg);
void uimsg_free_body(uimsg* msg);

// Parses one datagram held in memory (no socket behind it: reading past the end finds nothing).
// Bytes beyond UIMSG_BUF_SIZE are not seen, as on the socket. Same results as above.
int uimsg_parse_datagram(std::string_view bytes, uimsg_conn* conn, uimsg* msg);

// The receive step shared by the group server and client: on a readable event, takes one
// datagram from fd into conn (the sender into *peer), parses it and hands it to handler.
using uimsg_handler = void (*)(void* owner, const uimsg* msg);
void uimsg_receive(uimsg_conn* conn, int events, int fd, sockaddr_in* peer, socklen_t* peer_len,
                   uimsg_handler handler, void* owner);

// Case-insensitive prefix test used for message types and header keys.
bool uimsg_prefix(std::string_view text, std::string_view prefix);
