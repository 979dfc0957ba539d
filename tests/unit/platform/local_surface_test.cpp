// What other users of the machine reach: the store's modes whatever the umask, secrets masked
// by syscfg, and the real daemon, started under umask 000, against a second user ("nobody").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/local_surface.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

const std::string kSyscfg = std::string(ATA_BINARY_DIR) + "/syscfg";
const std::string kAta = std::string(ATA_BINARY_DIR) + "/ata";

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

TEST(store_modes, private_whatever_the_umask_and_an_open_store_mended_once) {
    ata::test::sandbox sb;
    const std::string db = sb.path("/etc/other.db");
    const mode_t old = ::umask(0);
    const char* error = nullptr;
    ASSERT_EQ(ata::syscfg_open(db.c_str(), &error, ata::store_create::file_only), 0);
    ASSERT_EQ(setsyscfg("SIP_PASSWORD", "s3cret"), 0);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode_of(db + suffix), 0600u);
    }
    ata::syscfg_close();
    // A store left readable by an older version: mended at the next open, and said once.
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((db + suffix).c_str(), 0644);
    ASSERT_EQ(ata::syscfg_open(db.c_str(), &error, ata::store_create::never), 0);
    ata::syscfg_close();
    ASSERT_EQ(ata::syscfg_open(db.c_str(), &error, ata::store_create::never), 0);
    ::umask(old);
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(sb.count_logged("store file " + db + " was open to other users (mode 644): made 0600"), 1);
    // Its -wal and -shm went with the last close; the second open found nothing to mend.
    EXPECT_EQ(sb.count_logged("was open to other users"), 1);
}

TEST(store_modes, syscfg_shows_secrets_masked_unless_root_asks) {
    ata::test::sandbox sb;
    const std::string r = sb.path("/r");
    sb.mkdirs("/r/etc");
    for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
             {"SIP_PASSWORD", "sip-pw"}, {"ADMIN_PASSWORD", "admin-pw"}, {"SIM_PIN", "4711"},
             {"L1_FW_TO_VOIP_PASSWD", "9876"}, {"TELPORT", "2"}}) {
        const auto set = ata::test::run({kSyscfg, "--root", r, "set", kv.first, kv.second});
        ASSERT_EQ(set.status, 0) << set.err;
    }
    EXPECT_EQ(mode_of(r + "/etc/syscfg.db"), 0600u);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{"get", "SIP_PASSWORD"}, "****\n"},
        {{"get", "SIM_PIN"}, "****\n"},
        {{"get", "TELPORT"}, "2\n"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> argv = {kSyscfg, "--root", r};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const auto got = ata::test::run(argv);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, row.out) << row.args[1];
    }
    const auto list = ata::test::run({kSyscfg, "--root", r, "list", "--plain"});
    for (const char* clear : {"sip-pw", "admin-pw", "4711", "9876"})
        EXPECT_EQ(list.out.find(clear), std::string::npos) << clear << " shown in:\n" << list.out;
    EXPECT_NE(list.out.find("ADMIN_PASSWORD=****\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("TELPORT=2\n"), std::string::npos) << list.out;
    const auto shown = ata::test::run({kSyscfg, "--root", r, "get", "--show-secrets", "SIP_PASSWORD"});
    if (::geteuid() == 0) {
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(shown.out, "sip-pw\n");
    } else {
        EXPECT_EQ(shown.status, 2);
        EXPECT_NE(shown.err.find("--show-secrets is for root only"), std::string::npos);
    }
}

// Runs probe as another user in a child; its exit status (0 when the probe found the door
// shut).
int as_user(uid_t uid, gid_t gid, const std::function<int()>& probe) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        ::_exit(probe());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

TEST(second_user, reads_no_secret_binds_nothing_the_daemon_sends_to_writes_nothing_it_reads) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user (setuid)";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" on this machine";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    ata::test::sandbox sb;
    // A root others may enter, with a world-writable /tmp as on the board.
    const std::string r = sb.path("/r");
    sb.mkdirs("/r/etc");
    sb.mkdirs("/r/tmp");
    ::chmod(sb.root.c_str(), 0755);
    ::chmod(r.c_str(), 0755);
    ::chmod((r + "/etc").c_str(), 0755);
    ::chmod((r + "/tmp").c_str(), 01777);
    const mode_t old = ::umask(0);
    ASSERT_EQ(::mkfifo((r + "/etc/ipin").c_str(), 0666), 0);
    for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
             {"TELPORT", "1"}, {"EVENT_STREAM", "1"}, {"SIP_PASSWORD", "sip-pw"}}) {
        const auto set = ata::test::run({kSyscfg, "--root", r, "set", kv.first, kv.second});
        ASSERT_EQ(set.status, 0) << set.err;
    }

    // The second user is first: it binds the media process's name in /tmp and listens.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string squat = r + "/tmp/.ippui_cli0";
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a = unix_addr(squat);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(97);
        ::chmod(squat.c_str(), 0666);
        (void)!::write(ready[1], "x", 1);
        pollfd p{fd, POLLIN, 0};
        ::_exit(::poll(&p, 1, 3000) > 0 ? 1 : 0);  // 1: the daemon told it something
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    int errp[2];
    ASSERT_EQ(::pipe2(errp, O_CLOEXEC), 0);
    const pid_t daemon = ata::test::spawn({kAta, "--root", r}, -1, errp[1]);
    ::umask(old);
    ::close(errp[1]);
    ASSERT_GT(daemon, 0);
    std::string err;
    auto read_log = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{errp[0], POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = ::read(errp[0], buf, sizeof buf);
                if (n > 0) err.append(buf, static_cast<size_t>(n));
            }
        }
    };
    read_log(1500);

    const std::string db = r + "/etc/syscfg.db";
    EXPECT_EQ(as_user(uid, gid, [&] { return ::open(db.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0)
        << "the store is readable by another user";
    EXPECT_EQ(as_user(uid, gid, [&] {
                  return ::open((db + "-wal").c_str(), O_RDONLY) < 0 ? 0 : 1;
              }), 0);
    // The event stream's socket cannot be bound by another user: its folder is closed to it.
    EXPECT_EQ(mode_of(r + "/run/ata"), 0700u);
    EXPECT_EQ(as_user(uid, gid, [&] {
                  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
                  sockaddr_un a = unix_addr(r + "/run/ata/events");
                  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ? 0 : 1;
              }), 0);
    // Nothing the daemon reads takes another user's bytes: the control pipe is closed to it,
    // and the line's socket refuses it; were it open, the sender's credentials drop it.
    EXPECT_EQ(mode_of(r + "/etc/ipin") & 022, 0u);
    EXPECT_EQ(as_user(uid, gid, [&] {
                  return ::open((r + "/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK) < 0 ? 0 : 1;
              }), 0);
    const std::string line = r + "/tmp/.ippui0";
    auto send_pdial = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a = unix_addr(line);
        const char text[] = "PDIAL 0123\nrg\n";
        return ::sendto(fd, text, sizeof text - 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ? 0 : 1;
    };
    EXPECT_EQ(as_user(uid, gid, send_pdial), 0) << "the line's socket takes another user's datagram";
    ::chmod(line.c_str(), 0666);
    EXPECT_EQ(as_user(uid, gid, send_pdial), 1);
    read_log(500);
    EXPECT_NE(err.find("FAILED: datagram from uid " + std::to_string(uid) + " dropped"), std::string::npos) << err;
    EXPECT_EQ(err.find("PDIAL"), std::string::npos) << err;
    EXPECT_NE(err.find("belongs to uid " + std::to_string(uid) + ", not to the media process"), std::string::npos) << err;

    int status = 0;
    ::waitpid(squatter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the squatter heard the daemon";
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, &status, 0);
    ::close(errp[0]);
    ::close(ready[0]);
    ::close(ready[1]);
    // The daemon ran without core dumps (nothing in the folder it ran in either).
    EXPECT_TRUE(WIFEXITED(status)) << status;
}

}  // namespace
