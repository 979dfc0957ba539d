/*
 * Carries one command and its answer over a serial line. open prepares the descriptor and a fresh
 * line splitter, and must succeed before ask is called. ask then feeds the bytes it reads through
 * the splitter to on_line, which fills the reply until reply_add reports the end. The splitter
 * belongs to the port, not to one question, so its state carries over from one ask to the next.
 */
#include "probe/port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/framework.hpp"

namespace ata::probe {
namespace {

// Passed through the splitter's void pointer. It borrows the reply and the command, so it must not
// outlive the ask call that made it.
struct feed_ctx {
    reply* r;
    std::string_view cmd;
    bool done = false;
};

void on_line(void* ctx, std::string_view line) {
    auto* f = static_cast<feed_ctx*>(ctx);
    if (reply_add(*f->r, f->cmd, line)) f->done = true;
}

}  // namespace

serial_port::~serial_port() { close(); }

bool serial_port::open(const std::string& path, std::string* why) {
    // Lets one object be opened again without leaking the earlier descriptor.
    close();
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        *why = std::strerror(errno);
        return false;
    }
    termios t {};
    if (tcgetattr(fd_, &t) != 0) {
        *why = std::string("not a terminal: ") + std::strerror(errno);
        close();
        return false;
    }
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD enables
    // the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
        *why = std::string("cannot set the line: ") + std::strerror(errno);
        close();
        return false;
    }
    tcflush(fd_, TCIOFLUSH);
    split_ = gsm::tty_splitter{};
    return true;
}

bool serial_port::ask(std::string_view cmd, int timeout_ms, reply* out, std::string* why) {
    *out = reply{};
    std::string line(cmd);
    line += '\r';
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        *why = std::string("write: ") + std::strerror(errno);
        return false;
    }
    feed_ctx ctx{out, cmd};
    // One deadline covers the whole answer, so a port that keeps sending unrelated lines cannot
    // extend the wait.
    const int64_t deadline = now_ms() + timeout_ms;
    while (!ctx.done) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) return true;
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // A timeout goes back to the deadline check, which ends the loop.
        if (n <= 0) continue;
        if ((p.revents & POLLIN) == 0) {
            *why = "the port hung up";
            return false;
        }
        char buf[gsm::TTY_READ_MAX];
        const ssize_t got = ::read(fd_, buf, sizeof buf);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            *why = got == 0 ? "the port hung up" : std::string("read: ") + std::strerror(errno);
            return false;
        }
        gsm::tty_feed(split_, std::string_view(buf, static_cast<std::size_t>(got)), on_line, &ctx);
    }
    return true;
}

void serial_port::close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second close harmless, as when the destructor follows an explicit one.
    fd_ = -1;
}

}  // namespace ata::probe
