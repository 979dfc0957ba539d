#include "mg.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

bool fill_addr(sockaddr_un* a, const std::string& path) {
    *a = {};
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path) return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

mg_sim::mg_sim(loop& l, journal& j, const std::string& root, int lines)
    : received(static_cast<size_t>(lines)), loop_(l), journal_(j), root_(root),
      socks_(static_cast<size_t>(lines), -1) {}

mg_sim::~mg_sim() {
    for (size_t i = 0; i < socks_.size(); ++i) {
        if (socks_[i] < 0) continue;
        loop_.unwatch(socks_[i]);
        ::close(socks_[i]);
        ::unlink((root_ + "/tmp/.ippui_cli" + std::to_string(i)).c_str());
    }
}

bool mg_sim::start(std::string* error) {
    for (size_t i = 0; i < socks_.size(); ++i) {
        std::string path = root_ + "/tmp/.ippui_cli" + std::to_string(i);
        sockaddr_un a;
        if (!fill_addr(&a, path)) {
            *error = "path too long: " + path;
            return false;
        }
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::unlink(path.c_str());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            *error = "cannot bind " + path + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        socks_[i] = fd;
        int line = static_cast<int>(i);
        loop_.watch(fd, [this, line](int, short) { on_read(line); });
    }
    return true;
}

void mg_sim::on_read(int line) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(socks_[static_cast<size_t>(line)], buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        std::string msg(buf, static_cast<size_t>(n));
        // Every message ends with one newline on the wire; the stand-in records the text.
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
        received[static_cast<size_t>(line)].push_back(msg);
        journal_.add("mg" + std::to_string(line), dir::to_sim, "msg", msg, printable(msg));
    }
}

bool mg_sim::send(int line, std::string text, std::string* error) {
    if (line < 0 || line >= lines()) {
        *error = "no line " + std::to_string(line);
        return false;
    }
    if (text.empty() || text.back() != '\n') text += '\n';
    std::string path = root_ + "/tmp/.ippui" + std::to_string(line);
    sockaddr_un a;
    if (!fill_addr(&a, path)) {
        *error = "path too long";
        return false;
    }
    std::string shown = text.substr(0, text.size() - 1);
    ssize_t n = ::sendto(socks_[static_cast<size_t>(line)], text.data(), text.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n < 0) {
        *error = "send to " + path + ": " + std::strerror(errno);
        journal_.add("mg" + std::to_string(line), dir::note, "send-failed", shown,
                     "could not send " + printable(shown) + ": " + std::strerror(errno));
        return false;
    }
    journal_.add("mg" + std::to_string(line), dir::to_ata, "report", shown, printable(shown));
    return true;
}

bool pipe_write(journal& j, const std::string& root, std::string text, std::string* error) {
    if (text.empty() || text.back() != '\n') text += '\n';
    std::string path = root + "/etc/ipin";
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "open " + path + ": " + std::strerror(errno) +
                 (errno == ENXIO ? " (nobody reads the pipe)" : "");
        return false;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    int e = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        *error = "write " + path + ": " + std::strerror(e);
        return false;
    }
    std::string shown = text.substr(0, text.size() - 1);
    j.add("pipe", dir::to_ata, "pipe", shown, printable(shown));
    return true;
}

}  // namespace sim
