// What atamg's in-process tests share: libre's loop turned once, a loopback UDP peer, one RTP
// packet of a peer's, and the share of a tone's power in samples.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <re.h>
}
#undef min
#undef max

namespace mg_testing {

// One pass of libre's loop: what its sockets hold is delivered, then it returns (its timer
// that is due at once cancels the loop). Nothing of the media's timing depends on it.
inline void libre_turn() {
    tmr t;
    tmr_init(&t);
    tmr_start(&t, 0, [](void*) { re_cancel(); }, nullptr);
    re_main(nullptr);
    tmr_cancel(&t);
}

// A non-blocking UDP socket on 127.0.0.1 and a port of the system's choice; -1 on failure.
inline int udp_socket(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// One 20 ms packet of a peer's (payload type 0, PCMU, unless told) from fd to 127.0.0.1:port;
// true when it went whole.
inline bool send_peer_packet(int fd, uint16_t port, uint8_t type = 0) {
    uint8_t pkt[12 + 160] = {0x80, type, 0, 1, 0, 0, 0, 160, 1, 2, 3, 4};
    std::memset(pkt + 12, 0xff, 160);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof pkt);
}

// Power of freq in samples, against their whole power (0..1).
inline double share(const std::vector<int16_t>& s, double freq) {
    const double w = 2 * M_PI * freq / 8000;
    double re = 0, im = 0, all = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        re += s[i] * std::cos(w * static_cast<double>(i));
        im += s[i] * std::sin(w * static_cast<double>(i));
        all += static_cast<double>(s[i]) * s[i];
    }
    return all == 0 ? 0 : 2 * (re * re + im * im) / (static_cast<double>(s.size()) * all);
}

}  // namespace mg_testing
