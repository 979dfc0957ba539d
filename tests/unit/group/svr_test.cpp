#include "group/svr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/fxo.hpp"
#include "group/cli.hpp"
#include "group_net.hpp"
#include "gsm/console.hpp"
#include "gsm/gsm.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"
#include "util/datalist.hpp"
#include "platform/log_input.hpp"
#include "util/log.hpp"

namespace {

using strings = std::vector<std::string>;

std::string keep_alive(const std::string& num, int state) {
    return "KeepAlive KeepAlive ui/1.0\nnum: " + num + "\nstate: " + std::to_string(state) + "\n\n\n";
}
std::string discovery(const std::string& num, int state) {
    return "Discovery Discovery ui/1.0\nnum: " + num + "\nstate: " + std::to_string(state) + "\n\n";
}
const std::string kAck = "Discovery Discovery ui/1.0\naction:Ack\n\n";
std::string ccfc(int mode, const std::string& num) {
    return "AT+CCFC=0," + std::to_string(mode) + ",\"" + num + "\"";
}

// A server on its real socket, fed by a peer over loopback, inside a private namespace so that
// port 45001 is the test's alone (the host's port may be another test's or a daemon's). The
// GSM queue belongs to a bare module record whose queue the test reads.
struct server_fixture : ::testing::Test {
    group_test::private_net net;
    ata::test::sandbox sb;
    gsm_module module{};
    group_test::udp peer;

    void SetUp() override {
        if (!net.active) GTEST_SKIP() << net.unavailable;
        module.cmd_queue = create_datalist();
        ata::group::set_module(&module);
        module.gsm_login = 1;
        ASSERT_EQ(setsyscfg("GROUP_MODE", "SVR"), 0);
        ASSERT_NE(svr_create(), nullptr);
        ASSERT_GE(peer.fd, 0);
    }
    void TearDown() override {
        if (!net.active) return;
        queued();
        datalist_free(module.cmd_queue);
        ata::group::set_module(nullptr);  // the module record is the fixture's, not the unit's to free
        // The server lives as long as the daemon; a test takes it down so the next one of the
        // same process builds its own.
        svr_reset_for_tests();
    }

    // Sends one datagram to the server and lets the loop deliver it.
    void send(const std::string& bytes) {
        ASSERT_TRUE(peer.send_to(GROUP_SVR_PORT, bytes));
        pollfd p{svr->conn.fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        sb.poll(0);
    }
    // Commands queued since the last call.
    strings queued() {
        strings out;
        while (datalist_size(module.cmd_queue) > 0) {
            void* data = nullptr;
            datalist_getdata(module.cmd_queue, 0, &data);
            auto* cmd = static_cast<gsm_cmd*>(data);
            out.push_back(cmd->text);
            EXPECT_EQ(cmd->delay, GROUP_CF_PAUSE_MS);
            datalist_remove(module.cmd_queue, 0);
            cmd_destory(cmd);
        }
        return out;
    }
    // Members in selection order, as "num/state/cf".
    strings members() {
        strings out;
        for (datalist_node* n = datalist_first(svr->members); n != nullptr; n = datalist_next(n)) {
            auto* m = static_cast<struct group_member*>(datalist_itdata(n));
            out.push_back(m->num + "/" + std::to_string(m->state) + "/" + std::to_string(m->cf));
        }
        return out;
    }
};

TEST_F(server_fixture, WorkedExampleStepByStep) {
    send(keep_alive("111", 0));
    EXPECT_EQ(queued(), strings{ccfc(3, "111")});
    EXPECT_EQ(members(), (strings{"111/0/1"}));

    sb.advance(1000);
    send(keep_alive("222", 0));
    EXPECT_EQ(queued(), strings{});  // 111 is still idle and registered
    EXPECT_EQ(members(), (strings{"111/0/1", "222/0/0"}));

    sb.advance(1000);
    send(keep_alive("111", 1));
    // Only the latest wanted forwarding is queued: the registration of 222 replaces the
    // erasure of 111 that was queued a moment before.
    EXPECT_EQ(queued(), (strings{ccfc(3, "222")}));
    EXPECT_EQ(members(), (strings{"111/1/0", "222/0/1"}));

    // 222 goes silent; 111 keeps reporting busy.
    sb.advance(30000);
    send(keep_alive("111", 1));
    sb.advance(33999);  // 64999 ms after 222's last word
    EXPECT_EQ(queued(), strings{});
    EXPECT_EQ(members().size(), 2u);
    sb.advance(1);
    EXPECT_EQ(queued(), strings{ccfc(4, "222")});
    EXPECT_EQ(members(), (strings{"111/1/0"}));  // nothing registered while 111 is busy
    EXPECT_TRUE(sb.logged("num=111 state=1"));
}

TEST_F(server_fixture, IdleMembersTakeTurns) {
    struct step {
        const char* num;
        int state;
        strings cmds;
        strings order;
    };
    const step steps[] = {
        {"1", 0, {ccfc(3, "1")}, {"1/0/1"}},
        {"2", 0, {}, {"1/0/1", "2/0/0"}},
        {"3", 0, {}, {"1/0/1", "2/0/0", "3/0/0"}},
        // Each step's erasure is replaced by the registration that follows it.
        {"1", 1, {ccfc(3, "2")}, {"1/1/0", "3/0/0", "2/0/1"}},
        {"1", 0, {}, {"1/0/0", "3/0/0", "2/0/1"}},
        {"2", 1, {ccfc(3, "1")}, {"3/0/0", "2/1/0", "1/0/1"}},
        {"1", 1, {ccfc(3, "3")}, {"2/1/0", "1/1/0", "3/0/1"}},
        // A busy member forwarding a call keeps its registration; another idle one is added.
        {"2", 0, {}, {"2/0/0", "1/1/0", "3/0/1"}},
        {"3", 2, {ccfc(3, "2")}, {"1/1/0", "3/2/1", "2/0/1"}},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(std::string(s.num) + " state " + std::to_string(s.state));
        send(keep_alive(s.num, s.state));
        EXPECT_EQ(queued(), s.cmds);
        EXPECT_EQ(members(), s.order);
    }
}

TEST_F(server_fixture, DiscoveryIsAckedThenCountsAsKeepAlive) {
    send(discovery("+4930555", 0));
    sockaddr_in from{};
    EXPECT_EQ(peer.recv(1000, &from), kAck);
    EXPECT_EQ(ntohs(from.sin_port), GROUP_SVR_PORT);
    EXPECT_EQ(queued(), strings{ccfc(3, "+4930555")});
    EXPECT_EQ(members(), strings{"+4930555/0/1"});

    // The same number from another address is the same member; the last report wins.
    group_test::udp other;
    ASSERT_TRUE(other.send_to(GROUP_SVR_PORT, keep_alive("+4930555", 2)));
    pollfd p{svr->conn.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    sb.poll(0);
    EXPECT_EQ(members(), strings{"+4930555/2/1"});
    EXPECT_EQ(peer.recv(0), "");  // a KeepAlive is never answered
}

TEST_F(server_fixture, MessagesThatChangeNothing) {
    send(keep_alive("111", 0));
    EXPECT_EQ(queued().size(), 1u);
    const char* inert[] = {
        "KeepAlive KeepAlive ui/1.0\nnum: 111\n\n",          // no state
        "KeepAlive KeepAlive ui/1.0\nstate: 1\n\n",          // no num
        "Hello Hello ui/1.0\nnum: 111\nstate: 1\n\n",        // unknown type
        "KeepAlive KeepAlive ui/1.0\nnum: 111\nstate 1\n\n", // invalid header line
    };
    sb.advance(60000);
    for (const char* m : inert) {
        SCOPED_TRACE(m);
        send(m);
        EXPECT_EQ(queued(), strings{});
        EXPECT_EQ(members(), strings{"111/0/1"});
    }
    // None of them restarted the expiry: the member goes 65 s after its keep-alive.
    sb.advance(5000);
    EXPECT_EQ(queued(), strings{ccfc(4, "111")});
    EXPECT_EQ(members(), strings{});
}

TEST_F(server_fixture, HeaderKeysMatchByPrefixAndLaterWins) {
    send("KeepAlive KeepAlive ui/1.0\nNumber: 999\nSTATE: 1\nstatus: 0\nnum: 777\nstate: 0\n\n");
    EXPECT_EQ(members(), strings{"777/0/1"});
    EXPECT_EQ(queued(), strings{ccfc(3, "777")});
}

TEST_F(server_fixture, NumbersThatAreNotPlainNumbersNeverReachTheModule) {
    const std::string bad[] = {
        "123\"\r\nATD112;",  // would close the quote and start another command
        "123\",4,\"5", "123;+CFUN=0", "12a4", "1 2", "+", "", "++1", "1+2",
        std::string(50, '1'),  // the command would be cut
    };
    for (const std::string& num : bad) {
        SCOPED_TRACE(num);
        send(discovery(num, 0));
        // The client still learns where the server is, or it would broadcast for ever; a
        // message broken by the line break in its number does not parse at all.
        EXPECT_EQ(peer.recv(num.find('\n') == std::string::npos ? 1000 : 0),
                  num.find('\n') == std::string::npos ? kAck : "");
        send(keep_alive(num, 0));
        EXPECT_EQ(queued(), strings{});
        EXPECT_EQ(members(), strings{});
        EXPECT_EQ(peer.recv(0), "");
    }
    EXPECT_TRUE(sb.logged("group message with an invalid num dropped"));
    const std::string good[] = {"+491701234567", "0", std::string(49, '9')};
    for (const std::string& num : good) EXPECT_TRUE(group_num_valid(num)) << num;
    EXPECT_FALSE(group_num_valid("+" + std::string(49, '9')));
    EXPECT_EQ(GROUP_NUM_MAX, 49u);
}

int arena_blocks(const datalist* list) {
    int n = 0;
    for (const memblk* b = list->blocks; b != nullptr; b = b->next) ++n;
    return n;
}

TEST_F(server_fixture, MemberListIsBoundedAndShrinksBackWhenMembersExpire) {
    const int blocks = arena_blocks(svr->members);
    for (int i = 0; i < GROUP_MAX_MEMBERS; ++i) send(keep_alive(std::to_string(1000 + i), 1));
    EXPECT_EQ(members().size(), static_cast<std::size_t>(GROUP_MAX_MEMBERS));
    EXPECT_FALSE(sb.logged("refused"));
    sb.advance(ata::kLogInputBurst * 1000 / ata::kLogInputPerSecond);  // the log allowance refills
    // A flood of invented numbers: refused, whatever kind of message brings them, and logged
    // within the allowance of datagrams.
    for (int i = 0; i < 300; ++i) send(keep_alive(std::to_string(5000 + i), 0));
    send(discovery("777", 0));
    EXPECT_EQ(peer.recv(1000), kAck);
    EXPECT_EQ(members().size(), static_cast<std::size_t>(GROUP_MAX_MEMBERS));
    EXPECT_EQ(search_exist_num(svr->members, "5000"), nullptr);
    EXPECT_EQ(search_exist_num(svr->members, "777"), nullptr);
    EXPECT_TRUE(sb.logged("group member 5000 refused: 32 members already"));
    EXPECT_LE(sb.count_logged("refused"), ata::kLogInputBurst / 2);  // with its msg/header lines
    EXPECT_EQ(queued(), strings{});  // every member is busy: nothing to register
    // Known members still report: the last one turns idle and becomes the target.
    send(keep_alive(std::to_string(1000 + GROUP_MAX_MEMBERS - 1), 0));
    EXPECT_EQ(queued(), strings{ccfc(3, std::to_string(1000 + GROUP_MAX_MEMBERS - 1))});

    sb.advance(GROUP_MEMBER_EXPIRY_MS);
    EXPECT_EQ(members(), strings{});
    EXPECT_EQ(queued(), strings{ccfc(4, std::to_string(1000 + GROUP_MAX_MEMBERS - 1))});
    EXPECT_EQ(arena_blocks(svr->members), blocks);  // the list never grew past its first block
    // Room again.
    send(keep_alive("5000", 0));
    EXPECT_EQ(members(), strings{"5000/0/1"});
}

// Garbage from the LAN: each datagram would log its start and header lines. A burst gets
// through, the rest is counted in one line.
TEST_F(server_fixture, GarbageFloodIsLoggedWithinTheAllowance) {
    const int flood = 500;
    for (int i = 0; i < flood; ++i) send("junk " + std::to_string(i) + "\nno header here\n\n");
    const int lines = sb.count_logged("msg line:") + sb.count_logged("header line:") +
                      sb.count_logged("invalid attribute line:");
    EXPECT_EQ(lines, ata::kLogInputBurst);
    EXPECT_FALSE(sb.logged("input suppressed"));
    sb.advance(ata::kLogInputReportMs);
    EXPECT_TRUE(sb.logged(std::to_string(3 * flood - ata::kLogInputBurst) +
                          " lines of datagram input suppressed"));
    // The server still works: a real client is heard after the flood.
    send(keep_alive("111", 0));
    EXPECT_EQ(members(), strings{"111/0/1"});
    EXPECT_EQ(queued(), strings{ccfc(3, "111")});
}

// Client and server take the same numbers: the longest a client reports is a member, and the
// client refuses to run with one the server would drop.
TEST_F(server_fixture, ClientAndServerAgreeOnTheLongestNumber) {
    fxo_channel line{};
    const std::string longest = "+" + std::string(GROUP_NUM_MAX - 1, '7');
    ASSERT_EQ(setsyscfg("GROUP_MODE", "CLI"), 0);
    ASSERT_EQ(setsyscfg("GSM_NUMBER", (longest + "7").c_str()), 0);
    EXPECT_EQ(cli_create(line.id, &line.in_use), nullptr);
    EXPECT_TRUE(sb.logged("GSM_NUMBER is not a number of at most 49 characters, no group client"));
    send(keep_alive(longest + "7", 0));
    EXPECT_EQ(members(), strings{});

    ASSERT_EQ(setsyscfg("GSM_NUMBER", longest.c_str()), 0);
    ASSERT_EQ(setsyscfg("GROUP_SVR", "127.0.0.1"), 0);
    group_cli* cli = cli_create(line.id, &line.in_use);
    ASSERT_NE(cli, nullptr);
    pollfd p{svr->conn.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    sb.poll(0);
    EXPECT_EQ(members(), strings{longest + "/0/1"});
    EXPECT_EQ(queued(), strings{ccfc(3, longest)});
    sb.poll(0);
    close(cli->conn.fd);
}

TEST_F(server_fixture, ExpiryAfter65sOfSilence) {
    send(keep_alive("111", 0));
    queued();
    sb.advance(40000);
    send(keep_alive("111", 0));  // restarts the 65 s
    sb.advance(64999);
    EXPECT_EQ(members(), strings{"111/0/1"});
    sb.advance(1);
    EXPECT_EQ(queued(), strings{ccfc(4, "111")});
    EXPECT_EQ(members(), strings{});
    // A member without registration leaves without an erasure; the next idle one is chosen.
    send(keep_alive("1", 1));
    send(keep_alive("2", 0));
    send(keep_alive("3", 0));
    EXPECT_EQ(queued(), strings{ccfc(3, "2")});
    sb.advance(30000);
    send(keep_alive("2", 1));
    send(keep_alive("3", 0));
    EXPECT_EQ(queued(), (strings{ccfc(3, "3")}));
    sb.advance(35000);  // 1 expires, unregistered
    EXPECT_EQ(queued(), strings{});
    EXPECT_EQ(members(), (strings{"2/1/0", "3/0/1"}));
}

// Members that stopped reporting are not made the target: when a group falls silent, each
// expiry would otherwise move the forwarding to the next member about to expire.
TEST_F(server_fixture, AGroupThatFallsSilentMovesTheForwardingNoMore) {
    send(keep_alive("1", 0));
    sb.advance(10000);
    send(keep_alive("2", 0));
    send(keep_alive("3", 0));
    EXPECT_EQ(queued(), strings{ccfc(3, "1")});
    sb.advance(GROUP_MEMBER_EXPIRY_MS - 10000);  // 1 expires; 2 and 3 were heard 55 s ago
    EXPECT_EQ(queued(), strings{ccfc(4, "1")});
    EXPECT_EQ(members(), (strings{"2/0/0", "3/0/0"}));
    sb.advance(10000);
    EXPECT_EQ(queued(), strings{});
    EXPECT_EQ(members(), strings{});

    // A member silent for longer than a report period and a margin waits for its next word.
    send(keep_alive("5", 0));
    send(keep_alive("4", 0));
    EXPECT_EQ(queued(), strings{ccfc(3, "5")});
    sb.advance(GROUP_MEMBER_FRESH_MS + 1);
    send(keep_alive("5", 1));
    EXPECT_EQ(queued(), strings{ccfc(4, "5")});  // 4 is idle, but has not reported for 35 s
    send(keep_alive("4", 0));
    EXPECT_EQ(queued(), strings{ccfc(3, "4")});
}

TEST_F(server_fixture, WithoutRegistrationEachKeepAliveTriesTheNextIdle) {
    module.gsm_login = 0;
    send(keep_alive("1", 0));
    send(keep_alive("2", 0));
    send(keep_alive("1", 0));
    EXPECT_EQ(queued(), (strings{ccfc(3, "2")}));  // the latest try replaced the earlier ones
    EXPECT_EQ(members(), (strings{"1/0/0", "2/0/0"}));
    module.gsm_login = 1;
    send(keep_alive("2", 0));
    EXPECT_EQ(queued(), strings{ccfc(3, "1")});
    EXPECT_EQ(members(), (strings{"2/0/0", "1/0/1"}));
}

TEST_F(server_fixture, ResetMakesTheNextKeepAliveRegisterAgain) {
    send(keep_alive("1", 0));
    send(keep_alive("2", 0));
    queued();
    reset_cli_cf();
    EXPECT_EQ(members(), (strings{"1/0/0", "2/0/0"}));
    send(keep_alive("2", 0));
    EXPECT_EQ(queued(), strings{ccfc(3, "1")});
    EXPECT_EQ(members(), (strings{"2/0/0", "1/0/1"}));
}

TEST_F(server_fixture, CliKeepaliveRestartsExpiry) {
    send(keep_alive("1", 0));
    struct group_member* m = search_exist_num(svr->members, "1");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(search_exist_num(svr->members, "11"), nullptr);
    sb.advance(60000);
    cli_keepalive(m, 1);
    sb.advance(60000);
    EXPECT_EQ(members(), strings{"1/1/1"});
}

TEST(ServerCreate, OnlyInServerMode) {
    ata::test::sandbox sb;
    const char* modes[] = {nullptr, "", "svr", "CLI", "SVR "};
    for (const char* mode : modes) {
        SCOPED_TRACE(mode ? mode : "(missing)");
        if (mode) setsyscfg("GROUP_MODE", mode);
        EXPECT_EQ(svr_create(), nullptr);
        EXPECT_EQ(svr, nullptr);
    }
    reset_cli_cf();  // without a server: nothing to do, no crash
    EXPECT_EQ(get_idle_cli(), nullptr);
}

}  // namespace

namespace {

TEST(ServerCreate, PortTakenLeavesNoServer) {
    group_test::private_net net;
    if (!net.active) GTEST_SKIP() << net.unavailable;
    ata::test::sandbox sb;
    setsyscfg("GROUP_MODE", "SVR");
    int holder = socket(AF_INET, SOCK_DGRAM, 0);  // no SO_REUSEADDR: the port is really taken
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(GROUP_SVR_PORT);
    if (bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(holder);
        GTEST_SKIP() << "port 45001 is not free here";
    }
    EXPECT_EQ(svr_create(), nullptr);
    EXPECT_EQ(svr, nullptr);
    EXPECT_TRUE(sb.logged("listen sock failed!: Address already in use"));
    close(holder);
    group_svr* server = svr_create();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(svr, server);
    EXPECT_EQ(svr_create(), server);  // made once
    EXPECT_TRUE(sb.logged("group server created!"));
}

}  // namespace
