/*
 * Carries voice frames between the module and a frame_hook over one of two kinds of port; K
 * remembers the kind for writes and state. The serial kind is kept here in P, while calls for the
 * other go on to alsa_port. on_readable gathers serial bytes into whole frames for the hook, and
 * after a failed open or a lost port on_retry runs try_open until it succeeds.
 */
#include "mg/voice_port.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mg/alsa_port.hpp"
#include "platform/framework.hpp"
#include "platform/path_root.hpp"
#include "util/log.hpp"

namespace ata::mg {
namespace {

constexpr int kFrameBytes = kFrameSamples * 2;

struct port_state {
    std::string path;
    int fd = -1;
    frame_hook hook = nullptr;
    void* ctx = nullptr;
    uint8_t partial[kFrameBytes];
    int have = 0;
    timer_handle retry = nullptr;
    bool failing = false;
    // The rest of a frame the port took only in part: written first, so frames stay whole.
    uint8_t out_rest[kFrameBytes];
    int out_have = 0;
};
port_state P;

// The partial frame is forgotten, or its bytes would shift every sample read after the reopening.
void lost() {
    if (P.fd >= 0) close(P.fd);
    P.fd = -1;
    P.have = 0;
    if (P.retry != nullptr) start_timer(P.retry, 1);
}

// An event for a descriptor that is no longer the port's is ignored. Reads go on until the port
// has no more, and may split frames anywhere: of 500 bytes, 320 make a frame and 180 wait in
// partial for the next 140.
void on_readable(void*, int events, int fd) {
    if (fd != P.fd) return;
    for (;;) {
        uint8_t buf[4 * kFrameBytes];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            ATA_LOG(FAILED, "FAILED: voice port %s: %s", P.path.c_str(), n == 0 ? "hung up" : std::strerror(errno));
            lost();
            return;
        }
        if (n < 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            P.partial[P.have++] = buf[i];
            if (P.have < kFrameBytes) continue;
            int16_t frame[kFrameSamples];
            // Low byte first whatever the host's order: bytes FE FF give -2.
            for (int s = 0; s < kFrameSamples; ++s)
                frame[s] = static_cast<int16_t>(P.partial[2 * s] | (P.partial[2 * s + 1] << 8));
            P.have = 0;
            if (P.hook != nullptr) P.hook(P.ctx, frame);
        }
    }
    (void)events;
}

bool try_open() {
    const std::string real = root_path(P.path);
    // Non-blocking, because on_readable reads until EAGAIN and a full port must not hold up the
    // loop in serial_write.
    const int fd = open(real.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only the first failure of a row is logged; a successful open clears the mark.
        if (!P.failing) ATA_LOG(FAILED, "FAILED: voice port %s: %s (tried again every second)", real.c_str(), std::strerror(errno));
        P.failing = true;
        return false;
    }
    termios t{};
    // A path that is no terminal is used as it is. On a terminal, raw mode keeps the driver from
    // translating or acting on sample bytes that look like control characters; the speed stays as
    // it was.
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &t);
    }
    P.fd = fd;
    P.have = 0;
    P.failing = false;
    register_sock(fd, 1, nullptr, on_readable);
    ATA_LOG(INFO, "voice port %s open", real.c_str());
    return true;
}

int on_retry(void*) {
    stop_timer(P.retry);
    if (P.fd < 0 && !try_open()) start_timer(P.retry, 1);
    return 0;
}

port_kind K = port_kind::serial;

// The hook and the timer are set before the first try, since frames and a loss can follow as soon
// as the port is open. After -1 the retry keeps running until voice_port_close.
int serial_open(const std::string& path, frame_hook hook, void* ctx) {
    P.path = path;
    P.hook = hook;
    P.ctx = ctx;
    P.retry = create_timer(kVoiceRetryMs, nullptr, on_retry);
    if (try_open()) return 0;
    start_timer(P.retry, 1);
    return -1;
}

void serial_close() {
    if (P.fd >= 0) close(P.fd);
    destroy_timer(P.retry);
    P = port_state{};
}

// If the port takes 200 of 320 bytes, 120 wait in out_rest. If the next call gets only 100 of
// those out, 20 move to the front and the new frame is dropped.
void serial_write(const int16_t* frame) {
    if (P.fd < 0) return;
    if (P.out_have > 0) {
        const ssize_t n = write(P.fd, P.out_rest, static_cast<size_t>(P.out_have));
        if (n > 0) {
            std::memmove(P.out_rest, P.out_rest + n, static_cast<size_t>(P.out_have - n));
            P.out_have -= static_cast<int>(n);
        }
        if (P.out_have > 0) return;  // still full: this frame is dropped whole
    }
    uint8_t buf[kFrameBytes];
    for (int s = 0; s < kFrameSamples; ++s) {
        buf[2 * s] = static_cast<uint8_t>(frame[s] & 0xff);
        buf[2 * s + 1] = static_cast<uint8_t>((frame[s] >> 8) & 0xff);
    }
    const ssize_t n = write(P.fd, buf, sizeof buf);
    // A full port drops the frame, as a late sample would be lost on the line; a frame taken in
    // part is finished before the next.
    if (n > 0 && n < kFrameBytes) {
        P.out_have = kFrameBytes - static_cast<int>(n);
        std::memcpy(P.out_rest, buf + n, static_cast<size_t>(P.out_have));
    }
}

}  // namespace

int voice_port_open(port_kind kind, const std::string& name, frame_hook hook, void* ctx) {
    voice_port_close();
    K = kind;
    switch (kind) {
        case port_kind::serial: return serial_open(name, hook, ctx);
        case port_kind::alsa: return alsa_port_open(name, hook, ctx);
    }
    return -1;
}

// Closes both kinds whatever K says, so a change of kind leaves no port of the other open.
void voice_port_close() {
    serial_close();
    alsa_port_close();
}

void voice_port_write(const int16_t* frame) {
    switch (K) {
        case port_kind::serial: serial_write(frame); return;
        case port_kind::alsa: alsa_port_write(frame); return;
    }
}

bool voice_port_up() {
    switch (K) {
        case port_kind::serial: return P.fd >= 0;
        case port_kind::alsa: return alsa_port_up();
    }
    return false;
}

}  // namespace ata::mg
