#include "group/ifi.hpp"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/log.hpp"

namespace {

// Entries of the interface list; the list is re-read larger until two reads agree.
constexpr int IFC_FIRST_ENTRIES = 100;
// The buffer grows by this much per read: 100 entries, then 110, then 120.
constexpr int IFC_MORE_ENTRIES = 10;

// Allocated with calloc because free_ifi_infos releases the addresses with free; null when memory
// runs out.
sockaddr_in* copy_addr(const sockaddr& a) {
    auto* copy = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
    if (copy != nullptr) std::memcpy(copy, &a, sizeof(sockaddr_in));
    return copy;
}

// Reads one address of the interface named in entry with request; null when it has none.
sockaddr_in* ioctl_addr(int fd, unsigned long request, const ifreq& entry) {
    // A separate record is used because the reply overwrites the union that holds the entry's own
    // address.
    ifreq probe{};
    std::memcpy(probe.ifr_name, entry.ifr_name, sizeof probe.ifr_name);
    if (::ioctl(fd, request, &probe) < 0) return nullptr;
    // Every address reply lands in the same place of the request record.
    return copy_addr(probe.ifr_addr);
}

// The whole interface list, or null (logged) with nothing left allocated.
char* read_ifconf(int fd, int& length) {
    int size = IFC_FIRST_ENTRIES * static_cast<int>(sizeof(ifreq));
    int last = 0;
    bool succeeded = false;
    for (;;) {
        char* buf = static_cast<char*>(std::calloc(1, static_cast<std::size_t>(size)));
        if (buf == nullptr) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            return nullptr;
        }
        ifconf ifc{};
        ifc.ifc_len = size;
        ifc.ifc_buf = buf;
        if (::ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            if (errno != EINVAL || succeeded) {
                ATA_LOG(FAILED, "FAILED: the list of interfaces cannot be read");
                std::free(buf);
                return nullptr;
            }
        } else {
            if (succeeded && ifc.ifc_len == last) {
                length = ifc.ifc_len;
                return buf;
            }
            succeeded = true;
            last = ifc.ifc_len;
        }
        std::free(buf);
        size += IFC_MORE_ENTRIES * static_cast<int>(sizeof(ifreq));
    }
}

}  // namespace

int inet_addr_matches(const sockaddr* own, const sockaddr* other) {
    if (own->sa_family != other->sa_family || own->sa_family != AF_INET) return 0;
    sockaddr_in a{}, b{};
    std::memcpy(&a, own, sizeof a);
    std::memcpy(&b, other, sizeof b);
    return a.sin_addr.s_addr == htonl(INADDR_ANY) || a.sin_addr.s_addr == b.sin_addr.s_addr;
}

ifi_info* get_ifi_infos(int fd, int options) {
    sockaddr_in own{};
    socklen_t own_len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) < 0) return nullptr;
    int length = 0;
    char* buf = read_ifconf(fd, length);
    if (buf == nullptr) return nullptr;

    ifi_info* head = nullptr;
    // tail points at the link to fill next, which keeps the system's order and needs no special
    // case for the first entry.
    ifi_info** tail = &head;
    for (int off = 0; off + static_cast<int>(sizeof(ifreq)) <= length; off += sizeof(ifreq)) {
        ifreq entry;
        std::memcpy(&entry, buf + off, sizeof entry);
        if (!inet_addr_matches(reinterpret_cast<sockaddr*>(&own), &entry.ifr_addr)) continue;
        entry.ifr_name[IFNAMSIZ - 1] = '\0';
        // An alias shows by the colon in its name, as in "eth0:1".
        if ((options & IFI_ALIASES) == 0 && std::strchr(entry.ifr_name, ':') != nullptr) continue;
        ifreq probe{};
        std::memcpy(probe.ifr_name, entry.ifr_name, sizeof probe.ifr_name);
        // The interface may have disappeared since the table was read; it is then left out and the
        // others are still listed.
        if (::ioctl(fd, SIOCGIFFLAGS, &probe) < 0) continue;
        auto flags = static_cast<uint16_t>(probe.ifr_flags);
        if ((flags & IFF_UP) == 0) continue;
        if ((flags & IFF_LOOPBACK) != 0 && (options & IFI_LOOPBACK) == 0) continue;

        auto* ifi = static_cast<ifi_info*>(std::calloc(1, sizeof(ifi_info)));
        // When memory runs out, the entries gathered so far are returned. The new one is linked
        // only once it has its address, so a listed entry never has a null addr.
        if (ifi == nullptr) break;
        std::memcpy(ifi->ifname, entry.ifr_name, sizeof ifi->ifname);
        ifi->ifname[sizeof ifi->ifname - 1] = '\0';
        ifi->flags = flags;
        ifi->addr = copy_addr(entry.ifr_addr);
        if (ifi->addr == nullptr) {
            std::free(ifi);
            break;
        }
        ifi->addr->sin_port = own.sin_port;
        *tail = ifi;
        tail = &ifi->next;
        // A failed query leaves the optional address null without dropping the interface, so users
        // of the list must test for it.
        if ((flags & IFF_BROADCAST) != 0 && (options & IFI_BRDADDR) != 0)
            ifi->brdaddr = ioctl_addr(fd, SIOCGIFBRDADDR, entry);
        if ((flags & IFF_POINTOPOINT) != 0 && (options & IFI_DSTADDR) != 0)
            ifi->dstaddr = ioctl_addr(fd, SIOCGIFDSTADDR, entry);
        if ((options & IFI_NETMASK) != 0) ifi->netmask = ioctl_addr(fd, SIOCGIFNETMASK, entry);
    }
    std::free(buf);
    return head;
}

void free_ifi_infos(ifi_info* list) {
    while (list != nullptr) {
        // The link is read before its node is freed; an empty list or null optional addresses need
        // no special handling.
        ifi_info* next = list->next;
        std::free(list->addr);
        std::free(list->brdaddr);
        std::free(list->dstaddr);
        std::free(list->netmask);
        std::free(list);
        list = next;
    }
}
