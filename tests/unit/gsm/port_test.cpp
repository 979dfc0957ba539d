// The serial port hangs up (a USB module unplugged, a pty closed): logged once, closed, reopened
// with a back-off from 1 s doubling to 30 s, the module brought up again once it is back.
#include <gtest/gtest.h>

#include <algorithm>

#include "gsm_env.hpp"

using gsm_test::env;
using gsm_test::line_events;

namespace {

// A new module end for ROOT/dev/ttyS0, as when the module comes back.
struct new_port {
    int master = -1;
    int slave = -1;
    new_port(env& e) {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty";
            return;
        }
        std::string link = e.sb.path("/dev/ttyS0");
        ::unlink(link.c_str());
        if (::symlink(name, link.c_str()) != 0) ADD_FAILURE() << "symlink";
    }
    ~new_port() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
};

// Runs the loop until nothing more comes, a bounded number of times: a dead descriptor that
// kept the loop busy would show as many callbacks.
int drain(env& e) {
    // The hang-up reaches the descriptor when the kernel gets to it.
    pollfd p{env::port_fd(), POLLIN, 0};
    ::poll(&p, 1, 2000);
    int runs = 0;
    for (int i = 0; i < 200; ++i) {
        int n = e.sb.poll(0);
        if (n <= 0) break;
        runs += n;
    }
    return runs;
}

}  // namespace

TEST(gsm_port, a_hung_up_port_is_closed_once_and_reopened_with_a_back_off) {
    env e;
    gsm_module* m = e.start();
    ASSERT_NE(m, nullptr);
    e.sb.advance(2500);
    e.say("SIMCOM_SIM800\r\n");
    ASSERT_STREQ(m->state_name, "GSM IDLE STATE");

    // A call is up when the module goes away: the line hears that it ended.
    emit_event_to_gsm(gsm, "GSMDial", const_cast<char*>("5551234"));
    ASSERT_TRUE(gsm_call_live(gsm));
    line_events().clear();
    ::close(e.master);
    ::close(e.slave);
    e.master = e.slave = -1;
    // The device node goes with the module: a pty of another process that gets the same number
    // must not bring the port back early.
    ::unlink(e.sb.path("/dev/ttyS0").c_str());
    EXPECT_LT(drain(e), 10) << "the loop spins on the dead port";
    EXPECT_EQ(env::port_fd(), -1);
    EXPECT_EQ(e.sb.count_logged("serial port /dev/ttyS0 lost"), 1);
    EXPECT_FALSE(gsm_call_live(gsm));
    EXPECT_EQ(line_events(), std::vector<std::string>{"GSMDropCall"});
    EXPECT_TRUE(tty_down(m->port));

    // Tries at 1 s, 3 s, 7 s, 15 s, 31 s, then every 30 s; the port is back before the sixth.
    for (int64_t wait : {1000, 2000, 4000, 8000, 16000}) {
        e.sb.advance(wait);
        EXPECT_EQ(env::port_fd(), -1);
    }
    new_port port(e);
    e.sb.advance(29999);
    EXPECT_EQ(env::port_fd(), -1);
    e.sb.advance(1);
    ASSERT_GE(env::port_fd(), 0);
    EXPECT_FALSE(tty_down(m->port));
    EXPECT_TRUE(e.sb.logged("serial port /dev/ttyS0 is back"));
    EXPECT_EQ(e.sb.count_logged("serial port /dev/ttyS0 lost"), 1);
    // Brought up again as after a power pulse.
    EXPECT_STREQ(m->state_name, "GSM INIT STATE");
    e.sb.advance(1000);
    EXPECT_EQ(e.gpio.pin_writes().back(), (std::pair<int, int>{5, 1}));
    e.sb.advance(2000);
    EXPECT_EQ(e.gpio.pin_writes().back(), (std::pair<int, int>{5, 0}));
    // Commands reach the new port.
    e.master = port.master;
    e.slave = port.slave;
    port.master = port.slave = -1;
    ::fcntl(e.master, F_SETFL, O_NONBLOCK);
    e.sb.advance(3000);
    std::vector<std::string> cmds = e.commands(500);
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "AT+IPR=9600"), cmds.end());
}
