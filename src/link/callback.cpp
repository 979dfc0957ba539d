#include "link/callback.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/framework.hpp"
#include "platform/local_surface.hpp"
#include "link/ippmsg.hpp"
#include "platform/path_root.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

// set_default_path copies a whole sockaddr_un into peer and would overrun it if this did not hold.
static_assert(sizeof(sockaddr_un) <= sizeof(ipp_link::peer), "peer holds a Unix address");

namespace {

constexpr int kSendRetries = 5;  // immediate retries after EAGAIN
constexpr int kRecvRetries = 5;

link_datagram_hook datagram_hook = nullptr;
constexpr unsigned kStrangerLogEvery = 100;  // dropped datagrams of other users: logged 1 in N

// One datagram and its sender's user: the credentials the kernel attaches (SO_PASSCRED), so
// the sender cannot claim another's. A datagram without them counts as nobody's (uid -1).
ssize_t recv_with_sender(int sock, char* buf, std::size_t len, uid_t* uid) {
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    *uid = static_cast<uid_t>(-1);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *uid = cred.uid;
        }
    }
    return n;
}

// Fills a Unix address with the rooted path; false when it does not fit (a cut path would
// name another socket).
bool fill_unix_addr(sockaddr_un& addr, const char* path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string full = ata::root_path(path);
    // An equal size is refused too: the last byte must stay zero as the terminator, because unlink
    // reads sun_path as a C string.
    if (full.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, full.data(), full.size());
    return true;
}

}  // namespace

int unix_datagram_sock_create(int sock, const char* path) {
    bool created = false;
    if (sock < 0) {
        sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            return -1;
        }
        created = true;
    }
    sockaddr_un addr;
    if (!fill_unix_addr(addr, path)) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        if (created) ::close(sock);
        return -1;
    }
    ::unlink(addr.sun_path);  // a socket file of an earlier run must not block the bind
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        if (created) ::close(sock);
        return -1;
    }
    // Its name is in a shared folder: only this user (and root) may send to it, whatever the
    // umask, and each datagram carries its sender's credentials for the check on receipt.
    ::chmod(addr.sun_path, 0600);
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    return sock;
}

int ipp_callback_init(ipp_link* link, const char* bind_path) {
    int sock = unix_datagram_sock_create(-1, bind_path);
    if (sock < 0) return -1;
    // The link becomes the callback's argument, so it must stay allocated for as long as the
    // socket is registered.
    register_sock(sock, 1, link, ipp_info_callback);
    link->sock = sock;
    return sock;
}

void set_default_path(ipp_link* link, int32_t id) {
    std::memset(link->peer, 0, sizeof link->peer);
    ata::text<32> path;
    path.format("/tmp/.ippui_cli%d", id);
    sockaddr_un addr;
    if (!fill_unix_addr(addr, path.c_str())) ATA_LOG(INFO, "peer path of line %d too long", id);
    std::memcpy(link->peer, &addr, sizeof addr);
    link->peer_len = sizeof(sockaddr_un);
}

void link_set_datagram_hook(link_datagram_hook hook) { datagram_hook = hook; }

ipp_link* callback_create(void* owner, int32_t id, const char* bind_path) {
    auto* link = new (std::nothrow) ipp_link{};
    if (link == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return nullptr;
    }
    link->sock = -1;
    link->owner = owner;  // before the socket is watched: the callback reads it
    if (ipp_callback_init(link, bind_path) < 0)
        ATA_LOG(FAILED, "FAILED: no socket for line %d's link at %s", id,
                bind_path != nullptr ? bind_path : "?");
    set_default_path(link, id);
    return link;
}

int link_send(ipp_link* link, const char* text, std::size_t len) {
    if (link == nullptr) return -1;
    char newline = '\n';
    iovec iov[2] = {{const_cast<char*>(text), len}, {&newline, 1}};
    msghdr msg{};
    msg.msg_name = link->peer;
    msg.msg_namelen = link->peer_len;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    // The peer's name is in a shared folder: a socket another user bound there is not the
    // media process, and hears nothing of the line.
    const auto* peer = reinterpret_cast<const sockaddr_un*>(link->peer);
    uid_t owner = 0;
    if (!ata::trusted_file(peer->sun_path, &owner) && owner != 0) {
        if (!link->peer_refused)
            ATA_LOG(FAILED, "FAILED: %s belongs to uid %u, not to the media process: nothing sent",
                    peer->sun_path, static_cast<unsigned>(owner));
        link->peer_refused = true;
        errno = EACCES;
        ATA_LOG(INFO, "sock %d: %m", link->sock);
        return -1;
    }
    link->peer_refused = false;
    for (int attempt = 0; attempt <= kSendRetries; ++attempt) {
        ssize_t r = ::sendmsg(link->sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<int>(r);
        if (errno != EAGAIN) break;
    }
    ATA_LOG(INFO, "sock %d: %m", link->sock);
    return -1;
}


void ipp_info_callback(void* arg, int events, int sock) {
    if ((events & 1) == 0) return;
    auto* link = static_cast<ipp_link*>(arg);
    // The last byte always stays a terminator: a datagram of 1024 bytes or more gives up its
    // tail instead of being read past.
    char buf[ata::ipp::kDatagramMax] = {};
    ssize_t n = -1;
    uid_t sender = 0;
    for (int attempt = 0; attempt <= kRecvRetries; ++attempt) {
        n = recv_with_sender(sock, buf, sizeof buf - 1, &sender);
        if (n >= 0 || errno != EAGAIN) break;
    }
    if (n < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    // Any user can send to a name in /tmp: only the media process's user (ours, or root) is
    // heard; another's "PDIAL" must not make the module dial.
    if (!ata::trusted_uid(sender)) {
        if (link->stranger_drops++ % kStrangerLogEvery == 0)
            ATA_LOG(FAILED,
                "FAILED: datagram from uid %u dropped (%u so far): not the media process",
                    static_cast<unsigned>(sender), link->stranger_drops);
        return;
    }
    if (datagram_hook != nullptr) datagram_hook(link->owner, buf, static_cast<std::size_t>(n));
}

