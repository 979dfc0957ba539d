// The daemon's end of atamg's links in tests: a real datagram socket for each line at the
// daemon's path, what atamg reports read back, the daemon's messages sent.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace ata::test {

// The daemon's end of the links: its socket for each line, bound at /tmp/.ippui%d.
struct daemon_end {
    ata::test::sandbox& box;
    std::vector<int> fds;
    daemon_end(ata::test::sandbox& b, int lines) : box(b) {
        b.mkdirs("/tmp");
        for (int i = 0; i < lines; ++i) fds.push_back(bind_at("/tmp/.ippui" + std::to_string(i)));
    }
    ~daemon_end() {
        for (int fd : fds) close(fd);
    }
    int bind_at(const std::string& p) {
        const std::string path = box.path(p);
        unlink(path.c_str());
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // The daemon starts afresh on line: a new socket file.
    void restart(int line) {
        close(fds[static_cast<size_t>(line)]);
        fds[static_cast<size_t>(line)] = bind_at("/tmp/.ippui" + std::to_string(line));
    }
    void send(int line, const std::string& text) {
        const std::string path = box.path("/tmp/.ippui_cli" + std::to_string(line));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        const std::string msg = text + "\n";
        ASSERT_EQ(sendto(fds[static_cast<size_t>(line)], msg.data(), msg.size(), 0,
                         reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(msg.size()));
        box.poll(0);
    }
    // Every report atamg sent on line since the last call.
    std::vector<std::string> got(int line) {
        box.poll(0);
        std::vector<std::string> out;
        char buf[2048];
        for (;;) {
            const ssize_t n = recv(fds[static_cast<size_t>(line)], buf, sizeof buf, 0);
            if (n <= 0) break;
            std::string s(buf, static_cast<size_t>(n));
            EXPECT_EQ(s.back(), '\n');
            s.pop_back();
            out.push_back(s);
        }
        return out;
    }
};

}  // namespace ata::test
