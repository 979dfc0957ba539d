// The link to the media process over real Unix datagram sockets: addressing, exact bytes on the
// wire, and what a failed send does (kill "mg" on a registered line, log the line out).
#include <gtest/gtest.h>

#include <string_view>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "../channel/line_rig.hpp"
#include "channel/fxo.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "platform/syscfg.hpp"
#include "platform/process.hpp"

namespace {

// A child of this test that blocks SIGTERM, so that a signal sent to it stays pending and can
// be read from the real /proc; it is killed with SIGKILL at the end.
struct child {
    pid_t pid = -1;
    child() {
        sigset_t term, old;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &old);
        pid = ::fork();
        if (pid == 0) {
            for (;;) ::pause();
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    ~child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool term_pending() const {
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(st, line)) {
            if (line.rfind("ShdPnd:", 0) != 0) continue;
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (SIGTERM - 1)) & 1;
        }
        return false;
    }
};

// ROOT/proc/<pid>/cmdline naming a child of ours.
void fake_proc(const ata::test::sandbox& sb, pid_t pid, std::string_view cmdline) {
    sb.write_file("/proc/" + std::to_string(pid) + "/cmdline", cmdline);
}

TEST(Link, LineAddressesAndAStaleSocketFile) {
    rig::board b;
    b.sb.write_file("/tmp/.ippui3", "left over");
    // A line whose link the test frees at its end (the daemon keeps links for good).
    struct bare_line : fxo_channel {
        bare_line() : fxo_channel{} {}
        ~bare_line() {
            if (link == nullptr) return;
            ::close(link->sock);
            delete link;
        }
    } ch;
    ch.id = 3;
    ipp_link* link = callback_create(&ch, ch.id, "/tmp/.ippui3");
    ASSERT_NE(link, nullptr);
    ch.link = link;
    EXPECT_EQ(link->owner, &ch);
    struct stat st{};
    ASSERT_EQ(::stat(b.sb.path("/tmp/.ippui3").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    const auto* peer = reinterpret_cast<const sockaddr_un*>(link->peer);
    EXPECT_EQ(peer->sun_family, AF_UNIX);
    EXPECT_EQ(std::string(peer->sun_path), b.sb.path("/tmp/.ippui_cli3"));
    EXPECT_EQ(link->peer_len, sizeof(sockaddr_un));

    // A path longer than a Unix address holds is refused, not cut to another name.
    EXPECT_EQ(unix_datagram_sock_create(-1, ("/tmp/" + std::string(120, 'x')).c_str()), -1);
    // A socket passed in is bound instead of a new one.
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(unix_datagram_sock_create(s, "/tmp/.given"), s);
    ::close(s);
}

TEST(Link, ExactBytesOnTheWire) {
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    mg.drain();
    EXPECT_EQ(unix_write(ch, "hd", 2), 3);
    // Only len bytes count: the text need not be terminated.
    EXPECT_EQ(unix_write(ch, "123456", 3), 4);
    EXPECT_EQ(unix_write(ch, "", 0), 1);
    const std::string msg = "MSG 800\n13800\nHi\nthere";
    EXPECT_EQ(unix_write(ch, msg.data(), msg.size()), static_cast<int>(msg.size()) + 1);
    EXPECT_EQ(mg.drain(), (std::vector<std::string>{"hd\n", "123\n", "\n", msg + "\n"}));
    EXPECT_TRUE(b.sb.logged("channel id=0 login=0 text=hd"));
    EXPECT_TRUE(b.sb.logged("channel id=0 login=0 text=123"));
    EXPECT_FALSE(b.sb.logged("text=123456"));
}

TEST(Link, FailedSendLogsTheLineOutAndKillsMgOnlyWhenRegistered) {
    // Under user-mode emulation the emulator takes the signal itself, so a blocked SIGTERM
    // never shows as pending in the real /proc.
    if (std::string_view(ATA_TEST_EMULATOR).size() != 0)
        GTEST_SKIP() << "signal masks of emulated processes are not visible in /proc";
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    mg.close_now();  // no peer bound any more

    child mg1, mg2, usr_mg, other1, other2, nul_only;
    fake_proc(b.sb, mg1.pid, std::string("mg\0", 3));
    fake_proc(b.sb, usr_mg.pid, std::string("/usr/bin/mg\0-c\0/etc/mg.conf\0", 28));
    fake_proc(b.sb, other1.pid, std::string("mgr\0", 4));
    fake_proc(b.sb, other2.pid, std::string("/bin/xmg\0", 9));
    b.sb.mkdirs("/proc/" + std::to_string(nul_only.pid));  // no cmdline: skipped
    b.sb.write_file("/proc/self/cmdline", "mg");             // not a process id

    // Logged out already: nothing is killed, but the line is shown logged out.
    setsyscfg("WD_TIMER", "1000");
    EXPECT_EQ(unix_write(ch, "hd", 2), -1);
    EXPECT_TRUE(b.sb.logged("sock " + std::to_string(ch->link->sock) + ": "));
    EXPECT_FALSE(mg1.term_pending());
    EXPECT_FALSE(usr_mg.term_pending());
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "LOGOUT");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "100");

    // Registered: the first failure terminates every "mg", the second finds the line logged
    // out and kills nothing more.
    ch->login = 1;
    setsyscfg("STATUS_LINE0", "LOGIN");
    EXPECT_EQ(unix_write(ch, "hu", 2), -1);
    EXPECT_TRUE(mg1.term_pending());
    EXPECT_TRUE(usr_mg.term_pending());
    EXPECT_FALSE(other1.term_pending());
    EXPECT_FALSE(other2.term_pending());
    EXPECT_FALSE(nul_only.term_pending());
    EXPECT_EQ(ch->login, 0);
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "LOGOUT");

    fake_proc(b.sb, mg2.pid, "mg");
    EXPECT_EQ(unix_write(ch, "hu", 2), -1);
    EXPECT_FALSE(mg2.term_pending());
}

TEST(Link, KillallWithoutProcLogs) {
    ata::test::sandbox sb;
    killall("mg", SIGTERM);
    EXPECT_TRUE(sb.logged("cannot open /proc"));
}

TEST(Link, AMediaProcessThatComesBackIsReachedAgain) {
    rig::board b;
    fxo_channel* ch = nullptr;
    {
        rig::mg_peer mg(b.sb, 1);
        ch = fxo_create(1);
        ASSERT_NE(ch, nullptr);
    }
    EXPECT_EQ(unix_write(ch, "hd", 2), -1);
    rig::mg_peer again(b.sb, 1);
    EXPECT_EQ(unix_write(ch, "hd", 2), 3);
    EXPECT_EQ(again.drain(), std::vector<std::string>{"hd\n"});
}

}  // namespace
