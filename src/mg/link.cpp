#include "mg/link.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/framework.hpp"
#include "platform/path_root.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ata::mg {
namespace {

struct line_link {
    int fd = -1;
    int index = 0;
    // The daemon's socket file last heard from (inode and change time: an inode number comes
    // back at once for the next file made); all 0 none yet.
    ino_t daemon_ino = 0;
    timespec daemon_made{};
    bool failing = false;  // the last send failed (logged once)
    int present = -1;      // the daemon at the last look: 1 there, 0 gone, -1 not looked yet
};

line_link links[kMaxLines];
int link_count = 0;
link_hook hook_fn = nullptr;
void* hook_ctx = nullptr;
presence_hook presence_fn = nullptr;
void* presence_ctx = nullptr;
timer_handle watch_timer = nullptr;

std::string daemon_path(int line) {
    text<32> p;
    p.format("/tmp/.ippui%d", line);
    return root_path(p.view());
}

void on_readable(void* arg, int events, int fd) {
    auto* l = static_cast<line_link*>(arg);
    if ((events & ATA_EV_READ) == 0) return;
    // One datagram a pass until recv fails, normally with EAGAIN once the queue is empty. An empty
    // datagram reaches the hook as empty text.
    for (;;) {
        char buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        // A new socket file at the daemon's path is a daemon that started afresh.
        struct stat st {};
        bool fresh = false;
        // The first datagram counts as fresh, since the stored inode is 0, and so does the first
        // after a failed send. Recording the file here keeps the next one from counting again.
        if (stat(daemon_path(l->index).c_str(), &st) == 0 &&
            (st.st_ino != l->daemon_ino || st.st_ctim.tv_sec != l->daemon_made.tv_sec ||
             st.st_ctim.tv_nsec != l->daemon_made.tv_nsec)) {
            fresh = true;
            l->daemon_ino = st.st_ino;
            l->daemon_made = st.st_ctim;
        }
        if (hook_fn != nullptr) hook_fn(hook_ctx, l->index, std::string_view(buf, static_cast<size_t>(n)), fresh);
    }
}

int watch(void*) {
    for (int i = 0; i < link_count; ++i) {
        line_link& l = links[i];
        if (l.fd < 0) continue;
        const int now = link_daemon_present(i) ? 1 : 0;
        const int before = l.present;
        l.present = now;
        if (before < 0 || before == now) continue;
        if (now != 0) {
            ATA_LOG(INFO, "line %d: the daemon is back", i);
        } else {
            ATA_LOG(FAILED, "FAILED: line %d: the daemon is gone", i);
        }
        // A daemon heard again is told everything anew.
        if (now == 0) l.daemon_ino = 0;
        if (presence_fn != nullptr) presence_fn(presence_ctx, i, now != 0);
    }
    start_timer(watch_timer, 1);
    return 0;
}

}  // namespace

void link_watch(presence_hook hook, void* ctx) {
    presence_fn = hook;
    presence_ctx = ctx;
    if (watch_timer == nullptr) watch_timer = create_timer(kDaemonWatchMs, nullptr, watch);
    watch(nullptr);
}

int link_open(int count, link_hook hook, void* ctx) {
    hook_fn = hook;
    hook_ctx = ctx;
    if (count > kMaxLines) count = kMaxLines;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        line_link& l = links[i];
        l = line_link{};
        l.index = i;
        text<32> p;
        p.format("/tmp/.ippui_cli%d", i);
        const std::string path = root_path(p.view());
        sockaddr_un a;
        if (!fill_unix_addr(&a, path)) {
            ATA_LOG(FAILED, "FAILED: socket path too long: %s", path.c_str());
            result = -1;
            continue;
        }
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            result = -1;
            continue;
        }
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            ATA_LOG(FAILED, "FAILED: cannot bind %s", path.c_str());
            close(fd);
            result = -1;
            continue;
        }
        l.fd = fd;
        register_sock(fd, 1, &l, on_readable);
    }
    link_count = count;
    return result;
}

void link_close() {
    destroy_timer(watch_timer);
    watch_timer = nullptr;
    presence_fn = nullptr;
    for (int i = 0; i < link_count; ++i) {
        line_link& l = links[i];
        if (l.fd < 0) continue;
        close(l.fd);
        l.fd = -1;
        text<32> p;
        p.format("/tmp/.ippui_cli%d", i);
        unlink(root_path(p.view()).c_str());
    }
    link_count = 0;
}

bool fill_unix_addr(sockaddr_un* a, const std::string& path) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // Leaves room for the closing zero: with the 108-byte sun_path of Linux, 107 characters fit
    // and 108 do not.
    if (path.size() >= sizeof a->sun_path) return false;
    std::memcpy(a->sun_path, path.data(), path.size());
    return true;
}

bool link_daemon_present(int line) {
    if (line < 0 || line >= link_count) return false;
    // A socket file outlives a daemon that was killed: only a connect tells whether a process
    // still has it bound (ECONNREFUSED when none has). Nothing is sent.
    sockaddr_un a;
    if (!fill_unix_addr(&a, daemon_path(line))) return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool there = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return there;
}

bool link_send(int line, std::string_view text_in) {
    if (line < 0 || line >= link_count || links[line].fd < 0) return false;
    line_link& l = links[line];
    std::string msg(text_in);
    msg += '\n';
    sockaddr_un a;
    if (!fill_unix_addr(&a, daemon_path(line))) return false;
    // A message's text (the lines after the first) stays out of the log.
    const std::string_view first = text_in.substr(0, text_in.find('\n'));
    ATA_LOG(INFO, "line %d: %.*s%s", line, static_cast<int>(first.size()), first.data(),
            first.size() < text_in.size() ? " (text)" : "");
    const ssize_t n = sendto(l.fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n == static_cast<ssize_t>(msg.size())) {
        l.failing = false;
        return true;
    }
    if (!l.failing) ATA_LOG(INFO, "line %d: the daemon is not reached: %m", line);
    l.failing = true;
    // Heard again later, the daemon is told everything anew.
    l.daemon_ino = 0;
    return false;
}

}  // namespace ata::mg
