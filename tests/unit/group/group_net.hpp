// Network fixtures of the group tests. Every socket here talks to 127.0.0.1 only, or lives in
// a private network namespace that the test enters and leaves again (broadcast tests).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace group_test {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A UDP socket of the test, bound to 127.0.0.1 (port 0: any free one) or to any address.
struct udp {
    int fd = -1;
    explicit udp(uint16_t port = 0, bool any = false) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = loopback(port);
        if (any) a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~udp() {
        if (fd >= 0) close(fd);
    }
    udp(const udp&) = delete;
    udp& operator=(const udp&) = delete;
    uint16_t port() const { return port_of(fd); }

    bool send_to(uint16_t port, const std::string& bytes) const {
        sockaddr_in to = loopback(port);
        return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }
    // One datagram, waiting at most wait_ms for the kernel to hand it over; "" when none.
    std::string recv(int wait_ms = 1000, sockaddr_in* from = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return {};
        char buf[2048];
        sockaddr_in src{};
        socklen_t len = sizeof src;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
        if (from != nullptr) *from = src;
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string{};
    }
    // Every datagram already waiting (none are expected to be in flight).
    std::vector<std::string> drain(std::vector<sockaddr_in>* from = nullptr) const {
        std::vector<std::string> out;
        for (;;) {
            sockaddr_in src{};
            std::string d = recv(0, &src);
            if (d.empty()) return out;
            out.push_back(d);
            if (from != nullptr) from->push_back(src);
        }
    }
};

inline bool set_link_up(const char* name) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    close(fd);
    return ok;
}

// Without root, a user namespace of the process's own (its user mapped to root there) gives
// the right to make network namespaces. There is no way back to the host's network from it, so
// the process first moves into a namespace of its own with only loopback, up, and stays there:
// from then on every test of the process, and every namespace made later, is off the host.
// False when the kernel or the container refuses user namespaces.
inline bool enter_user_namespace() {
    static const bool entered = [] {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER) != 0) return false;
        auto put = [](const char* file, const std::string& text) {
            int fd = open(file, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return false;
            bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(fd);
            return ok;
        };
        return put("/proc/self/setgroups", "deny") &&
               put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
               put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n") &&
               unshare(CLONE_NEWNET) == 0 && set_link_up("lo");
    }();
    return entered;
}

// A private network namespace for the life of the object: only its own loopback (up), and
// what the test adds. Leaving it (and closing the sockets made in it) removes it. Made by
// root directly, by anyone else inside a user namespace (above); not active when neither
// works, and a test that needs one then skips: it never falls back to the host's network.
struct private_net {
    int original = -1;
    bool active = false;
    std::string unavailable;  // why there is none, for the test's skip
    private_net() {
        if (!enter()) {
            unavailable = std::string("needs a private network namespace, which root or a user "
                                      "namespace gives; here: ") + std::strerror(errno);
            leave();
        }
    }
    bool enter() {
        original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0) return false;
        if (unshare(CLONE_NEWNET) != 0) {
            if (errno != EPERM || !enter_user_namespace()) return false;
            // Off the host now: leaving returns to the process's own namespace.
            close(original);
            original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
            if (original < 0 || unshare(CLONE_NEWNET) != 0) return false;
        }
        active = true;
        return set_link_up("lo");
    }
    ~private_net() { leave(); }
    private_net(const private_net&) = delete;
    private_net& operator=(const private_net&) = delete;
    void leave() {
        if (active) setns(original, CLONE_NEWNET);
        active = false;
        if (original >= 0) close(original);
        original = -1;
    }
    // Runs an `ip` command inside the namespace (children inherit it).
    bool ip(const std::string& args) const {
        if (!active) return false;
        std::string cmd = "ip " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
};

}  // namespace group_test
