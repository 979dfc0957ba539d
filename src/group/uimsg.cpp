#include "group/uimsg.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/framework.hpp"
#include "platform/log_input.hpp"
#include "util/log.hpp"
#include "util/text_view.hpp"

namespace {

// Every line logged here is caused by a datagram from the LAN.
constexpr auto DATAGRAM = ata::log_input::datagram;

bool is_type_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_key_char(unsigned char c) { return is_type_char(c) || c == ' '; }

// atoi-like (leading blanks, sign, digits, anything after ignored), saturating instead of
// overflowing: a huge value from the LAN must stay huge, not wrap to something small.
int32_t read_decimal(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > INT32_MAX) {
            // One past INT32_MAX is enough to mark overflow and still lets the sign decide:
            // "99999999999" ends as 2147483647 and "-99999999999" as -2147483648.
            v = static_cast<int64_t>(INT32_MAX) + 1;
            break;
        }
    }
    if (negative) return v > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-v);
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

int write_cut(char* buf, std::size_t size, const char* fmt, const char* a, const char* b) {
    int r = std::snprintf(buf, size, fmt, a, b);
    if (r < 0) {
        buf[0] = '\0';
        return 0;
    }
    // snprintf returns the length the full text would have had; a cut text is size - 1 long, so
    // 600 characters into 512 bytes report 511.
    return r < static_cast<int>(size) ? r : static_cast<int>(size) - 1;
}

}  // namespace

bool uimsg_prefix(std::string_view text, std::string_view prefix) {
    return ata::starts_nocase(text, prefix);
}

int add_type_line(char* buf, const char* type, const char* word2) {
    return write_cut(buf, UIMSG_BUF_SIZE, "%s %s ui/1.0\n", type, word2);
}

int add_content_len(char* buf, int length) {
    int r = std::snprintf(buf, UIMSG_BUF_SIZE, "Content-Length: %d\n", length);
    return r < UIMSG_BUF_SIZE ? r : UIMSG_BUF_SIZE - 1;
}

int add_endofmsg(char* buf) {
    std::memcpy(buf, "\n\n", 3);
    return 2;
}

int pack_event(char* buf, const char* type, const char* body) {
    if (buf == nullptr) return -1;
    if (type == nullptr) type = "";
    if (body == nullptr) body = "";
    // The cut takes the end of the text first, so a long body loses the closing "\n\n". Type "Ack"
    // with body "num: 5" gives 15 + 6 + 2 = 23 characters.
    int r = std::snprintf(buf, UIMSG_PACK_SIZE, "%s %s ui/1.0\n%s\n\n", type, type, body);
    if (r < 0) {
        buf[0] = '\0';
        return 0;
    }
    return r < UIMSG_PACK_SIZE ? r : UIMSG_PACK_SIZE - 1;
}

int conn_readchar(uimsg_conn* conn) {
    if (conn->rleft <= 0) {
        conn->rleft = 0;
        std::memset(conn->rbuf, 0, sizeof conn->rbuf);
        ssize_t r = ::recv(conn->fd, conn->rbuf, sizeof conn->rbuf, MSG_DONTWAIT);
        if (r <= 0) return -1;
        conn->rleft = static_cast<int32_t>(r);
        conn->rpos = conn->rbuf;
    }
    // Through unsigned char a byte 0xFF comes back as 255 and not as the -1 that means end.
    int c = static_cast<unsigned char>(*conn->rpos);
    ++conn->rpos;
    --conn->rleft;
    return c;
}

// Null means an unusable out or size, or not one byte left; an empty line comes back as "", and a
// last line without a line feed is returned like the others. A line longer than size - 1 is split,
// its remainder being read as the next line.
char* conn_readline(uimsg_conn* conn, char* out, int size) {
    if (out == nullptr || size < 2) return nullptr;
    int c = conn_readchar(conn);
    if (c < 0) return nullptr;
    int n = 0;
    if (c != '\n') {
        out[n++] = static_cast<char>(c);
        while (n < size - 1) {
            c = conn_readchar(conn);
            if (c < 0 || c == '\n') break;
            out[n++] = static_cast<char>(c);
        }
    }
    if (n > 0 && out[n - 1] == '\r') --n;
    out[n] = '\0';
    return out;
}

// Empties the buffer first and asks the socket only for what is missing. The count may be short of
// n, and dst gets no NUL. Once some bytes were buffered, a failed receive is not an error: 4
// buffered bytes for n = 10 then return 4.
int conn_read(uimsg_conn* conn, char* dst, int n) {
    if (dst == nullptr || n < 0) return -1;
    if (conn->rleft >= n) {
        std::memcpy(dst, conn->rpos, static_cast<std::size_t>(n));
        conn->rpos += n;
        conn->rleft -= n;
        return n;
    }
    if (conn->rleft > 0) {
        int got = conn->rleft;
        std::memcpy(dst, conn->rpos, static_cast<std::size_t>(got));
        conn->rpos += got;
        conn->rleft = 0;
        ssize_t r = ::recv(conn->fd, dst + got, static_cast<std::size_t>(n - got), MSG_DONTWAIT);
        return got + (r > 0 ? static_cast<int>(r) : 0);
    }
    ssize_t r = ::recv(conn->fd, dst, static_cast<std::size_t>(n), MSG_DONTWAIT);
    return r < 0 ? -1 : static_cast<int>(r);
}

int parse_attr(std::string_view line, uimsg_attr* attr) {
    attr->key.clear();
    attr->value.clear();
    std::size_t k = 0;
    while (k < line.size() && is_key_char(static_cast<unsigned char>(line[k]))) ++k;
    attr->key.assign(line.substr(0, k));
    if (k >= line.size()) return -1;  // the line ends with the key
    // Either a ':' follows the key, or some other character with a blank after it: "num= 5" also
    // reads as key "num", value "5".
    bool separator = line[k] == ':' || (k + 1 < line.size() && line[k + 1] == ' ');
    if (!separator) return -1;
    // The value starts two characters after the key: "num: 1234" and "action:Ack" -> "ck".
    if (k + 2 < line.size()) attr->value.assign(line.substr(k + 2));
    return 0;
}

void uimsg_free_body(uimsg* msg) {
    std::free(msg->body);
    msg->body = nullptr;
}

int receive_and_parse_uimsg(uimsg_conn* conn, uimsg* msg) {
    *msg = uimsg{};
    char line[UIMSG_BUF_SIZE];
    if (conn_readline(conn, line, sizeof line) == nullptr) return -1;
    if (line[0] == '\0') return 0;
    ATA_LOG_INPUT(DATAGRAM, INFO, "msg line: \"%s\"", line);
    std::string_view start(line);
    std::size_t t = 0;
    while (t < start.size() && is_type_char(static_cast<unsigned char>(start[t]))) ++t;
    msg->type.assign(start.substr(0, t));

    for (int i = 0; i < UIMSG_MAX_ATTRS; ++i) {
        if (conn_readline(conn, line, sizeof line) == nullptr) break;
        ATA_LOG_INPUT(DATAGRAM, INFO, "header line: \"%s\"", line);
        if (line[0] == '\0') break;
        if (parse_attr(line, &msg->attrs[i]) < 0) {
            ATA_LOG_INPUT(DATAGRAM, INFO, "invalid attribute line: %s", line);
            uimsg_free_body(msg);
            return -1;
        }
        if (::strcasecmp(msg->attrs[i].key.c_str(), "Content-Length") == 0)
            msg->body_len = read_decimal(msg->attrs[i].value.view());
    }
    if (msg->body_len <= 0) return 1;
    // A body can only be as long as what one datagram brings in; more is a lie from the sender.
    if (msg->body_len > UIMSG_MAX_BODY) {
        ATA_LOG_INPUT(DATAGRAM, INFO, "invalid Content-Length: %d", msg->body_len);
        return -1;
    }
    msg->body = static_cast<char*>(std::calloc(static_cast<std::size_t>(msg->body_len) + 2, 1));
    if (msg->body == nullptr) return -1;
    if (conn_read(conn, msg->body, msg->body_len) < 0) {
        uimsg_free_body(msg);
        return -1;
    }
    ATA_LOG_INPUT(DATAGRAM, INFO, "\n%s", msg->body);
    return 1;
}

int uimsg_parse_datagram(std::string_view bytes, uimsg_conn* conn, uimsg* msg) {
    *msg = uimsg{};
    std::memset(conn, 0, sizeof *conn);
    // A receive on descriptor -1 fails at once, which the readers take as the end of the data.
    conn->fd = -1;
    std::size_t n = bytes.size() < sizeof conn->rbuf ? bytes.size() : sizeof conn->rbuf;
    std::memcpy(conn->rbuf, bytes.data(), n);
    conn->rpos = conn->rbuf;
    conn->rleft = static_cast<int32_t>(n);
    if (n == 0) return 0;
    return receive_and_parse_uimsg(conn, msg);
}

void uimsg_receive(uimsg_conn* conn, int events, int fd, sockaddr_in* peer, socklen_t* peer_len,
                   uimsg_handler handler, void* owner) {
    if ((events & ATA_EV_READ) == 0) return;
    uimsg msg{};
    std::memset(conn->rbuf, 0, sizeof conn->rbuf);
    ssize_t r = -1;
    for (int attempt = 0; attempt < 6; ++attempt) {
        *peer_len = sizeof *peer;
        r = ::recvfrom(fd, conn->rbuf, sizeof conn->rbuf, 0, reinterpret_cast<sockaddr*>(peer), peer_len);
        if (r >= 0 || errno != EAGAIN) break;
    }
    if (r < 0) {
        ATA_LOG_INPUT(DATAGRAM, SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    conn->fd = fd;
    conn->rpos = conn->rbuf;
    conn->rleft = static_cast<int32_t>(r);
    if (r == 0) return;
    if (receive_and_parse_uimsg(conn, &msg) <= 0) return;
    handler(owner, &msg);
    uimsg_free_body(&msg);
}
