/*
 * Drives the group client against real UDP sockets inside a private network namespace, while the
 * sandbox supplies the clock, the settings and the log. A test writes its settings, calls
 * cli_create, then advances the clock to fire timers and compares the datagrams that arrive byte
 * for byte. GROUP_SVR picks the behaviour: a valid address gets keep-alives, no address leads to
 * discovery broadcasts, and a malformed one leads to silence. Settings must be in place before
 * cli_create, and the client sees the line's state through a pointer to in_use.
 */
#include "group/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/fxo.hpp"
#include "group/svr.hpp"
#include "group_net.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

using strings = std::vector<std::string>;

const char* kNum = "5551234";
// The trailing line feeds are part of the expected message: a keep-alive ends in three, a
// discovery in two.
std::string keep_alive(int state) {
    return std::string("KeepAlive KeepAlive ui/1.0\nnum: ") + kNum + "\nstate: " + std::to_string(state) + "\n\n\n";
}
std::string discovery(int state) {
    return std::string("Discovery Discovery ui/1.0\nnum: ") + kNum + "\nstate: " + std::to_string(state) + "\n\n";
}
const std::string kAck = "Discovery Discovery ui/1.0\naction:Ack\n\n";

// The client may broadcast, so it only ever runs inside a private namespace of the test:
// its loopback, and two veth ends with their own subnets to broadcast on.
struct client_fixture : ::testing::Test {
    // Declared before the sandbox, so the namespace is entered before the sandbox starts and left
    // only after it has been torn down.
    group_test::private_net net;
    ata::test::sandbox sb;
    // The client is handed the address of in_use, so a test changes the reported state by writing
    // to this member.
    fxo_channel line{};

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no client is created on the
        // host's network.
        if (!net.active) GTEST_SKIP() << net.unavailable;
        setsyscfg("GROUP_MODE", "CLI");
        setsyscfg("GSM_NUMBER", kNum);
    }
    bool with_interfaces() {
        return net.ip("link add gb type veth peer name ga") && net.ip("addr add 10.201.0.1/24 brd + dev ga") &&
               net.ip("addr add 10.202.0.1/24 brd + dev gb") && net.ip("link set ga up") &&
               net.ip("link set gb up");
    }
    // Lets the client read what arrived on its socket.
    void deliver(group_cli* cli) {
        // Datagrams travel in real time, not on the sandbox's clock, so wait for the kernel before
        // running the loop once. A failed assertion here ends only this helper, not the calling
        // test.
        pollfd p{cli->conn.fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        sb.poll(0);
    }
};

TEST_F(client_fixture, FixedServerGetsKeepAlivesOnTimeAndOnEveryChange) {
    group_test::udp server;
    setsyscfg("GROUP_SVR", ("127.0.0.1:" + std::to_string(server.port())).c_str());
    group_cli* cli = cli_create(line.id, &line.in_use);
    ASSERT_NE(cli, nullptr);
    sockaddr_in from{};
    EXPECT_EQ(server.recv(1000, &from), keep_alive(0));
    // The source port is the base plus the line's id, which is 0 here.
    EXPECT_EQ(ntohs(from.sin_port), GROUP_CLI_PORT_BASE);

    // Stopping one millisecond short and then adding it pins the period exactly: silence first,
    // then one message.
    sb.advance(GROUP_KEEPALIVE_MS - 1);
    EXPECT_EQ(server.drain(), strings{});
    sb.advance(1);
    EXPECT_EQ(server.recv(), keep_alive(0));

    // Hook up 10 s later: reported at once, and the periodic one moves 30 s on.
    sb.advance(10000);
    // Writing the state sends nothing by itself; the keepAlive call below reports it.
    line.in_use = 1;
    EXPECT_EQ(keepAlive(cli), 0);
    EXPECT_EQ(server.recv(), keep_alive(1));
    // The earlier timer would have run out within this stretch, 10 s before the new one, so
    // silence shows that the call restarted the period.
    sb.advance(GROUP_KEEPALIVE_MS - 1);
    EXPECT_EQ(server.drain(), strings{});
    sb.advance(1);
    EXPECT_EQ(server.recv(), keep_alive(1));
    line.in_use = 2;
    keepAlive(cli);
    EXPECT_EQ(server.recv(), keep_alive(2));
    EXPECT_EQ(keepAlive(nullptr), -1);
    // A non-Discovery datagram from elsewhere does not move the server.
    group_test::udp stranger;
    ASSERT_TRUE(stranger.send_to(GROUP_CLI_PORT_BASE, "KeepAlive KeepAlive ui/1.0\nnum: 1\nstate: 0\n\n"));
    deliver(cli);
    keepAlive(cli);
    EXPECT_EQ(server.recv(), keep_alive(2));
    EXPECT_EQ(stranger.drain(), strings{});
    EXPECT_EQ(cli_create(line.id, &line.in_use), nullptr);  // one client per gateway
}

TEST_F(client_fixture, ServerWithoutPortIsOnTheGroupPort) {
    group_test::udp server(GROUP_SVR_PORT);
    // The helper leaves fd at -1 when bind fails, so a port already taken shows up here.
    ASSERT_GE(server.fd, 0);
    setsyscfg("GROUP_SVR", "127.0.0.1");
    line.id = 3;  // the client port follows the line
    group_cli* cli = cli_create(line.id, &line.in_use);
    ASSERT_NE(cli, nullptr);
    sockaddr_in from{};
    EXPECT_EQ(server.recv(1000, &from), keep_alive(0));
    EXPECT_EQ(ntohs(from.sin_port), GROUP_CLI_PORT_BASE + 3);
}

TEST_F(client_fixture, DiscoveryUntilTheServerAnswers) {
    ASSERT_TRUE(with_interfaces());
    group_test::udp server(GROUP_SVR_PORT, true);
    ASSERT_GE(server.fd, 0);
    group_cli* cli = cli_create(line.id, &line.in_use);
    ASSERT_NE(cli, nullptr);

    // One broadcast per interface, none on loopback.
    std::vector<sockaddr_in> from;
    pollfd p{server.fd, POLLIN, 0};
    // drain does not wait, so let the first datagram arrive before collecting.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(server.drain(&from), (strings{discovery(0), discovery(0)}));
    ASSERT_EQ(from.size(), 2u);
    // The source address tells which interface a copy left by.
    EXPECT_EQ(from[0].sin_addr.s_addr, inet_addr("10.201.0.1"));
    EXPECT_EQ(from[1].sin_addr.s_addr, inet_addr("10.202.0.1"));

    // While discovering, a hook change only re-arms the keep-alive timer.
    line.in_use = 1;
    EXPECT_EQ(keepAlive(cli), 0);
    sb.advance(GROUP_DISCOVERY_MS - 1);
    EXPECT_EQ(server.drain(), strings{});
    sb.advance(1);
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    // The hook change sent nothing when it happened, but the next round carries the new state.
    EXPECT_EQ(server.drain(), (strings{discovery(1), discovery(1)}));
    sb.advance(2 * GROUP_DISCOVERY_MS);
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    // Two periods on two interfaces make four datagrams.
    EXPECT_EQ(server.drain().size(), 4u);

    // The answer's sender becomes the server: KeepAlive at once, discovery stops.
    group_test::udp answering;
    ASSERT_TRUE(answering.send_to(GROUP_CLI_PORT_BASE, kAck));
    deliver(cli);
    // The reply goes to the sender's own port, a free one picked by the kernel, and not to
    // GROUP_SVR_PORT.
    EXPECT_EQ(answering.recv(), keep_alive(1));
    sb.advance(GROUP_KEEPALIVE_MS - 1);
    EXPECT_EQ(server.drain(), strings{});
    EXPECT_EQ(answering.drain(), strings{});
    sb.advance(1);
    EXPECT_EQ(answering.recv(), keep_alive(1));

    // A later answer from elsewhere moves the server again.
    group_test::udp moved;
    // The bare lower-case word is enough: neither the case nor the rest of an answer is needed to
    // move the server.
    ASSERT_TRUE(moved.send_to(GROUP_CLI_PORT_BASE, "discovery"));
    deliver(cli);
    EXPECT_EQ(moved.recv(), keep_alive(1));
    EXPECT_EQ(answering.drain(), strings{});
}

TEST_F(client_fixture, UnparsableServerLeavesTheClientSilent) {
    ASSERT_TRUE(with_interfaces());
    group_test::udp listener(GROUP_SVR_PORT, true);
    // Three parts instead of four, so the address can't be parsed. The client is still created,
    // but it must not fall back to discovery.
    setsyscfg("GROUP_SVR", "10.0.0");
    group_cli* cli = cli_create(line.id, &line.in_use);
    ASSERT_NE(cli, nullptr);
    keepAlive(cli);
    sb.advance(5 * GROUP_KEEPALIVE_MS);
    EXPECT_EQ(listener.recv(100), "");
    EXPECT_FALSE(sb.logged("Discovery Discovery"));
    EXPECT_FALSE(sb.logged("KeepAlive KeepAlive"));
}

TEST_F(client_fixture, NoClientWithoutModeOrNumber) {
    struct row {
        const char* mode;
        const char* num;
    };
    const std::string long_num(GROUP_NUM_MAX + 1, '1');
    const row rows[] = {{nullptr, kNum}, {"cli", kNum}, {"SVR", kNum}, {"CLI", nullptr}, {"CLI", ""},
                        {"CLI", long_num.c_str()}, {"CLI", "555 1234"}, {"CLI", "12a"},
                        {"CLI", "+"}};
    for (row r : rows) {
        SCOPED_TRACE(std::string(r.mode ? r.mode : "-") + " " + (r.num ? r.num : "-"));
        // A null column means the setting is absent, not empty. Both settings are written or
        // removed in each pass, so nothing carries over from the row before.
        if (r.mode) setsyscfg("GROUP_MODE", r.mode); else unsetsyscfg("GROUP_MODE");
        if (r.num) setsyscfg("GSM_NUMBER", r.num); else unsetsyscfg("GSM_NUMBER");
        EXPECT_EQ(cli_create(line.id, &line.in_use), nullptr);
    }
    // The four are the numbers that are set but malformed: too long, with a space, with a letter,
    // and a lone plus. That leaves no message for the unset and empty ones.
    EXPECT_EQ(sb.count_logged("GSM_NUMBER is not a number of at most 49 characters"), 4);
    // The client port is taken by a socket without address reuse.
    setsyscfg("GROUP_MODE", "CLI");
    setsyscfg("GSM_NUMBER", kNum);
    // Linux lets two UDP sockets share a port only if both ask for address reuse, so this plain
    // one keeps the client from binding.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(GROUP_CLI_PORT_BASE);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(cli_create(line.id, &line.in_use), nullptr);
    EXPECT_TRUE(sb.logged("listen sock failed!: Address already in use"));
    // Frees the port for the client created below.
    close(holder);
    // The longest number the server takes goes out whole.
    group_test::udp server;
    // The plus counts towards the limit: 1 + (GROUP_NUM_MAX - 1) characters is exactly the
    // maximum.
    const std::string longest = "+" + std::string(GROUP_NUM_MAX - 1, '1');
    setsyscfg("GROUP_MODE", "CLI");
    setsyscfg("GSM_NUMBER", longest.c_str());
    setsyscfg("GROUP_SVR", ("127.0.0.1:" + std::to_string(server.port())).c_str());
    // Possible only because the earlier calls all failed: a living client would make this one
    // return null.
    ASSERT_NE(cli_create(line.id, &line.in_use), nullptr);
    EXPECT_EQ(server.recv(), "KeepAlive KeepAlive ui/1.0\nnum: " + longest + "\nstate: 0\n\n\n");
}

}  // namespace
