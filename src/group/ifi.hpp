// The list of local IPv4 interfaces with their addresses, as the interface ioctls report them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

struct ifi_info {
    char ifname[16];
    uint16_t flags;        // IFF_* as read with SIOCGIFFLAGS
    sockaddr_in* addr;     // port: that of the socket asked
    sockaddr_in* netmask;  // or null
    sockaddr_in* brdaddr;  // or null
    sockaddr_in* dstaddr;  // or null
    ifi_info* next;
};

// Option bits of get_ifi_infos.
constexpr int IFI_ALIASES = 1;
constexpr int IFI_LOOPBACK = 2;
constexpr int IFI_BRDADDR = 4;
constexpr int IFI_DSTADDR = 8;
constexpr int IFI_NETMASK = 16;

// Interfaces up whose address matches fd's own (any when fd is bound to 0.0.0.0), in the order
// the system lists them; null on failure or when none is selected.
ifi_info* get_ifi_infos(int fd, int options);
void free_ifi_infos(ifi_info* list);

// 1 when other is a candidate for a socket bound to own: same family, IPv4, own 0.0.0.0 or equal.
int inet_addr_matches(const sockaddr* own, const sockaddr* other);
