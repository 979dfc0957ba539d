/*
 * Implements both ends of a line-based control connection over a Unix stream socket below the
 * simulator's root. The server side runs from the simulator's event loop: it collects bytes per
 * client, cuts them into lines, runs each as a simulator command and sends back the text closed by
 * an OK or ERR line. The client side sends one line and reads up to that closing line before
 * sending another. Clients can connect only once start has succeeded, and the server's destructor
 * withdraws the socket.
 */
#include "ctl.hpp"
#include "layout.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace sim {

std::string ctl_path(const std::string& root) { return root + "/run/atasim.ctl"; }

ctl_server::ctl_server(simulator& s) : sim_(s) {}

// Each descriptor leaves the event loop before it is closed, so no callback into this object
// remains and a reused descriptor number cannot reach an old one.
ctl_server::~ctl_server() {
    for (auto& c : clients_) {
        sim_.ev.unwatch(c.fd);
        ::close(c.fd);
    }
    if (listen_fd_ >= 0) {
        sim_.ev.unwatch(listen_fd_);
        ::close(listen_fd_);
        ::unlink(ctl_path(sim_.opts().root).c_str());
    }
}

// Whatever already has the socket's name is unlinked first, because bind fails on an existing
// path. After a failed bind or listen the descriptor stays in listen_fd_ for the destructor to
// close.
bool ctl_server::start(std::string* error) {
    std::string path = ctl_path(sim_.opts().root);
    sockaddr_un a;
    if (!fill_unix_addr(&a, path)) {
        *error = "path too long: " + path;
        return false;
    }
    ::unlink(path.c_str());
    // The listener is non-blocking, so a connection that vanishes before it is accepted cannot
    // stall the event loop.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        ::listen(listen_fd_, 8) < 0) {
        *error = "cannot serve " + path + ": " + std::strerror(errno);
        return false;
    }
    sim_.ev.watch(listen_fd_, [this](int, short) { on_accept(); });
    return true;
}

void ctl_server::on_accept() {
    // The accepted socket stays in blocking mode: reads ask for MSG_DONTWAIT one by one, while
    // answers rely on blocking sends.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_.push_back({fd, {}});
    // The callback carries only the descriptor, and on_client looks the record up again, so it
    // does not depend on where clients_ keeps its elements.
    sim_.ev.watch(fd, [this](int f, short) { on_client(f); });
}

void ctl_server::on_client(int fd) {
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [fd](const client& c) { return c.fd == fd; });
    if (it == clients_.end()) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means the peer closed. EAGAIN and EINTR only mean there is nothing to read now, so the
    // client is kept.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        sim_.ev.unwatch(fd);
        ::close(fd);
        clients_.erase(it);
        return;
    }
    if (n < 0) return;
    it->in.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may hold several commands or part of one. After "a\nb" the first line runs, and "b"
    // waits in the buffer for its newline.
    while ((nl = it->in.find('\n')) != std::string::npos) {
        std::string line = it->in.substr(0, nl);
        it->in.erase(0, nl + 1);
        std::vector<std::string> words;
        std::string err;
        reply r;
        if (!split_words(line, &words, &err)) {
            r = {false, err};
        } else {
            r = sim_.command(words);
        }
        std::string out = r.text;
        if (r.ok) {
            // The text must be empty or end in a newline. Otherwise OK would join its last line,
            // and read_answer, which compares whole lines, would keep waiting.
            out += "OK\n";
        } else {
            // An error has to fit on one line, since the client stops reading at the line that
            // starts with ERR.
            std::replace(out.begin(), out.end(), '\n', ' ');
            out = "ERR " + out + "\n";
        }
        // Answers are small; a blocking send keeps them whole.
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
}

namespace {

int connect_ctl(const std::string& root) {
    sockaddr_un a;
    if (!fill_unix_addr(&a, ctl_path(root))) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads answer lines up to the final OK / ERR line.
int read_answer(int fd, std::string* answer) {
    std::string all;
    char buf[4096];
    for (;;) {
        // Every pass scans again from the start of the collected text, so a closing line split
        // over two reads is seen whole.
        size_t start = 0;
        for (;;) {
            size_t nl = all.find('\n', start);
            if (nl == std::string::npos) break;
            std::string line = all.substr(start, nl - start);
            if (line == "OK") {
                *answer = all.substr(0, start);
                return 0;
            }
            if (line.rfind("ERR", 0) == 0) {
                *answer = all.substr(0, start) + line.substr(line.size() > 4 ? 4 : 3) + "\n";
                // "ERR bad key" yields "bad key", and a bare "ERR" yields an empty message, as the
                // offset drops to 3. Any text before the ERR line is kept in front.
                return 1;
            }
            start = nl + 1;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Closing and read errors both give 2, which lets callers tell a lost connection from a
        // refused command, which gives 1.
        if (n <= 0) {
            *answer = "the simulator closed the connection\n";
            return 2;
        }
        all.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

// Opens a connection for this one command and closes it afterwards. Returns 0 for OK, 1 for ERR
// and 2 when the server cannot be reached or hangs up.
int ctl_send(const std::string& root, const std::string& line, std::string* answer) {
    int fd = connect_ctl(root);
    if (fd < 0) {
        *answer = "no atasim runs under " + root + " (" + ctl_path(root) + ": " +
                  std::strerror(errno) + ")\n";
        return 2;
    }
    std::string l = line + "\n";
    ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
    int rc = read_answer(fd, answer);
    ::close(fd);
    return rc;
}

int ctl_main(const std::string& root, const std::vector<std::string>& words) {
    // Errors read as those of the other subcommands: the program and subcommand first.
    static constexpr const char* kError = "atasim ctl: ";
    std::string answer;
    // With words on the command line, a single command is sent and its result becomes the exit
    // status. Without them, lines are read from standard input over one connection.
    if (!words.empty()) {
        int rc = ctl_send(root, join_words(words), &answer);
        (rc == 0 ? std::cout : std::cerr) << (rc == 0 ? "" : kError) << answer;
        return rc;
    }
    int fd = connect_ctl(root);
    if (fd < 0) {
        std::cerr << kError << "no atasim runs under " << root << " (" << ctl_path(root) << ": "
                  << std::strerror(errno) << ")\n";
        return 2;
    }
    // The prompt appears only when input is a terminal, so piped scripts get the answers alone.
    bool tty = ::isatty(0) != 0;
    std::string line;
    int rc = 0;
    for (;;) {
        if (tty) std::cout << "atasim> " << std::flush;
        if (!std::getline(std::cin, line)) break;
        if (line == "quit" || line == "exit") break;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        std::string l = line + "\n";
        ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
        rc = read_answer(fd, &answer);
        (rc == 0 ? std::cout : std::cerr) << (rc == 0 ? "" : kError) << answer << std::flush;
        // A refused command leaves the connection usable and the loop goes on; only a lost one
        // ends it.
        if (rc == 2) break;
    }
    ::close(fd);
    // Refused commands do not affect the status of a session read from standard input, even when
    // the last one failed.
    return rc == 2 ? 2 : 0;
}

}  // namespace sim
