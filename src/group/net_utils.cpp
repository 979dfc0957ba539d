#include "group/net_utils.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "group/ifi.hpp"
#include "util/log.hpp"

namespace {

// The blanks strtol skips in the C locale, tested without depending on the current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One number as strtol reads it in base 10: blanks, a sign, digits. False without a digit.
// The value saturates at limit + 1 so that an overflow can never pass a range check.
bool read_number(std::string_view s, std::size_t& i, long limit, long& value) {
    while (i < s.size() && is_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t digits = 0;
    long v = 0;
    // Digits beyond the limit are consumed but no longer added. With limit 255, "99999" stops
    // growing at 999 and is then set to 256, which the caller's range check refuses.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
        if (v <= limit) v = v * 10 + (s[i] - '0');
    if (digits == 0) return false;
    if (v > limit) v = limit + 1;
    value = negative ? -v : v;
    return true;
}

}  // namespace

int socket_init(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        ::close(fd);
        return -1;
    }
    return fd;
}

int parse_inet_addr(std::string_view text, sockaddr_in* out) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    // The numbers are stored in reading order, which is already network byte order, so the later
    // copy needs no htonl.
    unsigned char octets[4];
    for (int n = 0; n < 4; ++n) {
        long v = 0;
        if (!read_number(text, i, 255, v) || v < 0 || v > 255) return -1;
        octets[n] = static_cast<unsigned char>(v);
        if (n < 3) {
            // A dot must follow directly after each of the first three numbers; blanks are
            // accepted only before a number.
            if (i >= text.size() || text[i] != '.') return -1;
            ++i;
        }
    }
    long port = 0;
    if (i < text.size() && text[i] == ':') {
        ++i;
        // A negative port is refused too: it would wrap to a valid-looking one.
        if (!read_number(text, i, 65535, port) || port < 0 || port > 65535) return -1;
    }
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&out->sin_addr, octets, sizeof octets);
    return 0;
}

// addr_len is only read, as the room available, and is not updated. On failure addr keeps its old
// content.
int sock_aton(const char* text, sockaddr* addr, socklen_t* addr_len) {
    if (text == nullptr || addr == nullptr || addr_len == nullptr) return -1;
    sockaddr_in parsed{};
    if (parse_inet_addr(text, &parsed) < 0) return -1;
    if (*addr_len < static_cast<socklen_t>(sizeof parsed)) return -1;
    std::memcpy(addr, &parsed, sizeof parsed);
    return 0;
}

int broadcast(int fd, const void* data, int len, int flags, uint16_t port) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    ifi_info* list = get_ifi_infos(fd, IFI_BRDADDR);
    if (list == nullptr) {
        ATA_LOG(FAILED, "FAILED: no interface to broadcast on");
        return -1;
    }
    int result = -1;
    for (ifi_info* ifi = list; ifi != nullptr; ifi = ifi->next) {
        if (ifi->brdaddr == nullptr) continue;
        ifi->brdaddr->sin_port = htons(port);
        ssize_t sent = ::sendto(fd, data, static_cast<std::size_t>(len), flags,
                                reinterpret_cast<sockaddr*>(ifi->brdaddr), sizeof *ifi->brdaddr);
        if (sent < 0) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            result = static_cast<int>(sent);
            break;
        }
        result = static_cast<int>(sent);
    }
    free_ifi_infos(list);
    return result;
}
