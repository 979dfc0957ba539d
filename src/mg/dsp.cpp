/*
 * Stands in for device nodes with Unix packet sockets served from the event loop. on_listen
 * accepts a connection, whose first packet is a greeting that fixes its role; after that on_conn
 * takes audio blocks on role 0 and answers control requests on role 1. Tones and prompts leave
 * through the hooks stored by dsp_serve, while dsp_stream sends the caller's audio to the readers.
 * The nodes, hooks and stream counters are shared without a lock, so everything here must run on
 * one thread.
 */
#include "mg/dsp.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mg/link.hpp"
#include "platform/board_wire.hpp"
#include "platform/framework.hpp"
#include "platform/path_root.hpp"
#include "util/log.hpp"

// libre last: its headers define min and max, which no later header may meet.
extern "C" {
#include <re.h>
#include <rem.h>
}
#undef min
#undef max

namespace ata::mg {
namespace {

constexpr uint32_t kHelloMagic = 0x45444f4e;

enum class node_kind : uint8_t { ctl, audio, gpio };

struct node;
// One accepted socket; fd -1 marks the record as free. Two connections of one session with
// different roles point at each other through partner, which owns nothing: the records belong to
// the node.
struct conn {
    node* owner = nullptr;
    int fd = -1;
    bool hello = false;
    uint32_t role = 0, flags = 0, session = 0;
    conn* partner = nullptr;
};

// Connections are held by pointer because the loop's callbacks keep their raw addresses, which
// must not move when the vector grows.
struct node {
    node_kind kind;
    int line;
    std::string path;
    int listen_fd = -1;
    std::vector<std::unique_ptr<conn>> conns;
};

std::vector<std::unique_ptr<node>> nodes;
dsp_hooks hooks;
// Both counters run on from call to call and wrap at their width. Every audio node gets the same
// values, since the block is built once for all of them.
uint8_t stream_seq = 0;
uint16_t stream_time = 0;

// Least significant byte first, whatever the host's own order: bytes 04 03 02 01 read as
// 0x01020304.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A closed connection's record stays, to be used again by a later one: an event of the same
// pass may still name it.
void drop(conn* c) {
    conn* partner = c->partner;
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->hello = false;
    // Cleared before the partner is dropped: the partner still points back here, and the call that
    // comes back finds nothing to follow, which ends the recursion.
    c->partner = nullptr;
    // Closing either connection closes the node for both sides.
    if (partner != nullptr) drop(partner);
}

// Changes arg in place, and on_conn sends those bytes back as the answer. err is set only along
// with -1.
int ioctl_result(node& n, uint32_t req, uint8_t* arg, uint32_t len, int* err) {
    switch (n.kind) {
        case node_kind::ctl:
            // A tone request with fewer than 4 argument bytes is not an error; it falls through
            // and is accepted without calling the hook.
            if (req == ata::board::DSP_REQ_TONE && len >= 4) {
                if (hooks.tone != nullptr) hooks.tone(hooks.ctx, n.line, get32(arg));
                return 0;
            }
            // Key detection, pins, microphone gain: taken; a bank read finds no pin set.
            if (len > 2 && req == ata::board::DSP_REQ_PIN_BANK) std::memset(arg + 2, 0, len - 2);
            return 0;
        case node_kind::audio:
            if (req == ata::board::DSP_REQ_CODEC) return 0;
            *err = ENOTTY;
            return -1;
        // The first 4 argument bytes go back as they came; only what follows is zeroed.
        case node_kind::gpio:
            // No pins: every read finds 0.
            if (len > 4) std::memset(arg + 4, 0, len - 4);
            return 0;
    }
    return 0;
}

// A block has a 6-byte header with the word count in byte 2, then the words. A short block,
// another kind of node or an unset hook means it is dropped silently.
void on_block(node& n, const uint8_t* b, size_t len) {
    if (n.kind != node_kind::audio || hooks.prompt == nullptr || len < 6) return;
    const int words = b[2];
    // The loop stops at whichever ends first: the announced words, the bytes received or this
    // array. 40 words give 80 samples, 10 ms at 8 kHz.
    int16_t pcm[128];
    int k = 0;
    // Each word carries two A-law samples, the earlier in its high byte.
    for (int w = 0; w < words && 6 + 2 * static_cast<size_t>(w) + 1 < len && k + 1 < 128; ++w) {
        pcm[k++] = g711_alaw2pcm(b[6 + 2 * w + 1]);
        pcm[k++] = g711_alaw2pcm(b[6 + 2 * w]);
    }
    if (k > 0) hooks.prompt(hooks.ctx, n.line, pcm, k);
}

void on_conn(void* arg, int, int fd) {
    auto* c = static_cast<conn*>(arg);
    // An event queued before the record was dropped can still arrive here; a different fd shows
    // that it is not for the present connection.
    if (c->fd != fd) return;
    node& n = *c->owner;
    for (;;) {
        uint8_t buf[65536 + 16];
        const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            drop(c);
            return;
        }
        if (got < 0) return;
        const size_t len = static_cast<size_t>(got);
        if (!c->hello) {
            // The greeting is exactly 16 bytes: magic, role (0 or 1), flags and a session that is
            // not 0. Anything else closes the connection.
            if (len != 16 || get32(buf) != kHelloMagic || get32(buf + 12) == 0 || get32(buf + 4) > 1) {
                drop(c);
                return;
            }
            c->hello = true;
            c->role = get32(buf + 4);
            c->flags = get32(buf + 8);
            c->session = get32(buf + 12);
            // The first connection of a session finds no match and waits unpaired; the second
            // one's greeting links both.
            for (auto& o : n.conns) {
                if (o.get() != c && o->fd >= 0 && o->hello && o->partner == nullptr && o->session == c->session &&
                    o->role != c->role) {
                    o->partner = c;
                    c->partner = o.get();
                    break;
                }
            }
            continue;
        }
        if (c->role == 0) {
            on_block(n, buf, len);
            continue;
        }
        uint8_t reply[65536 + 16];
        int err = 0;
        int result = -1;
        uint32_t alen = 0;
        if (len >= 8) {
            alen = get32(buf + 4);
            // The announced length is cut to what really arrived: a 20-byte packet claiming 100 is
            // handled with 12.
            if (alen > len - 8) alen = static_cast<uint32_t>(len - 8);
            result = ioctl_result(n, get32(buf), buf + 8, alen, &err);
        } else {
            err = EINVAL;
        }
        // The reply is the result, the error number (0 on success), the argument length, then the
        // argument as ioctl_result left it.
        put32(reply, static_cast<uint32_t>(result));
        put32(reply + 4, static_cast<uint32_t>(result < 0 ? err : 0));
        put32(reply + 8, alen);
        if (alen > 0) std::memcpy(reply + 12, buf + 8, alen);
        send(fd, reply, 12 + alen, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

void on_listen(void* arg, int, int fd) {
    auto* n = static_cast<node*>(arg);
    for (;;) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        // A free record is used again before the list grows. It is reset first, so the new
        // connection has to greet afresh.
        conn* raw = nullptr;
        for (auto& old : n->conns)
            if (old->fd < 0) raw = old.get();
        if (raw == nullptr) {
            n->conns.push_back(std::make_unique<conn>());
            raw = n->conns.back().get();
        }
        *raw = conn{};
        raw->owner = n;
        raw->fd = c;
        register_sock(c, 1, raw, on_conn);
    }
}

bool listen_node(node_kind kind, int line, const char* path) {
    auto n = std::make_unique<node>();
    n->kind = kind;
    n->line = line;
    n->path = root_path(path);
    sockaddr_un a;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || !fill_unix_addr(&a, n->path)) {
        ATA_LOG(FAILED, "FAILED: cannot serve %s", n->path.c_str());
        if (fd >= 0) close(fd);
        return false;
    }
    // A socket file left by an earlier run would make bind fail. This also takes the path from a
    // server still running, which is why gpio_serve probes before it calls here.
    unlink(n->path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 16) < 0) {
        ATA_LOG(FAILED, "FAILED: cannot serve %s: %s", n->path.c_str(), std::strerror(errno));
        close(fd);
        return false;
    }
    n->listen_fd = fd;
    // The raw pointer stays valid after the move below, which moves only the owning pointer and
    // not the node.
    register_sock(fd, 1, n.get(), on_listen);
    nodes.push_back(std::move(n));
    return true;
}

}  // namespace

int dsp_serve(int lines, const dsp_hooks& h) {
    hooks = h;
    int result = 0;
    // Control nodes exist for real lines only, audio nodes for at least two: one line gives
    // vpdspctl0, vpdsp0 and vpdsp1. A failure is remembered while the others are still served.
    for (int i = 0; i < (lines < 2 ? 2 : lines); ++i) {
        char ctl[32], audio[32];
        std::snprintf(ctl, sizeof ctl, "/dev/vpdspctl%d", i);
        std::snprintf(audio, sizeof audio, "/dev/vpdsp%d", i);
        if (i < lines && !listen_node(node_kind::ctl, i, ctl)) result = -1;
        if (!listen_node(node_kind::audio, i, audio)) result = -1;
    }
    return result;
}

int gpio_serve() {
    const std::string path = root_path("/dev/gpio");
    sockaddr_un a;
    if (!fill_unix_addr(&a, path)) return -1;
    // A leftover file without a listener refuses the connection, so only a live server counts as
    // taken.
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool taken = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    if (taken) return 0;
    return listen_node(node_kind::gpio, 0, "/dev/gpio") ? 1 : -1;
}

void dsp_stop() {
    for (auto& n : nodes) {
        for (auto& c : n->conns) drop(c.get());
        if (n->listen_fd >= 0) close(n->listen_fd);
        unlink(n->path.c_str());
    }
    nodes.clear();
}

void dsp_stream(const int16_t* frame) {
    for (int half = 0; half < 2; ++half) {
        // 40 words fill bytes 6 to 85; the rest of the 128 stays zero and is sent too.
        uint8_t b[kBlockBytes] = {};
        b[0] = 1;
        b[2] = 40;
        b[3] = stream_seq++;
        // The time advances by 40 a block, one per word of two samples, so the very first block
        // carries 40.
        stream_time = static_cast<uint16_t>(stream_time + 40);
        b[4] = static_cast<uint8_t>(stream_time & 0xff);
        b[5] = static_cast<uint8_t>(stream_time >> 8);
        const int16_t* s = frame + half * 80;
        for (int w = 0; w < 40; ++w) {
            // Mirrors on_block: sample 0 goes to byte 7 and sample 1 to byte 6.
            b[6 + 2 * w + 1] = g711_pcm2alaw(s[2 * w]);
            b[6 + 2 * w] = g711_pcm2alaw(s[2 * w + 1]);
        }
        // Only greeted role 0 connections opened read-only get the block. A reader whose queue is
        // full loses it, as waiting would hold up the loop.
        for (auto& n : nodes) {
            if (n->kind != node_kind::audio) continue;
            for (auto& c : n->conns)
                if (c->fd >= 0 && c->hello && c->role == 0 && (c->flags & O_ACCMODE) == O_RDONLY)
                    send(c->fd, b, sizeof b, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
}

}  // namespace ata::mg
