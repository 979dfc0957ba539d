/*
 * Checks the network helpers under the group code: reading an address, opening a UDP socket,
 * listing interfaces and broadcasting on them. The address tests are pure table checks, and the
 * plain socket test stays on the host. Whatever depends on the set of interfaces runs in a private
 * namespace and skips where none can be made. The usual path is socket_init for a descriptor, then
 * get_ifi_infos for a linked list that the caller hands to free_ifi_infos, or broadcast to send
 * one copy per suitable interface.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group/ifi.hpp"
#include "group/net_utils.hpp"
#include "group_net.hpp"
#include "sandbox.hpp"

namespace {

struct addr_case {
    const char* text;
    int result;
    const char* addr;  // dotted form when parsed
    uint16_t port;
};

TEST(NetAddress, ParseTable) {
    const addr_case cases[] = {
        {"10.0.0.1", 0, "10.0.0.1", 0},
        {"192.168.1.10:5000", 0, "192.168.1.10", 5000},
        {"  192.168.1.10:45001", 0, "192.168.1.10", 45001},
        {"10.0.0.1x", 0, "10.0.0.1", 0},
        {"10.0.0.1:80x", 0, "10.0.0.1", 80},
        {"0.0.0.0:65535", 0, "0.0.0.0", 65535},
        {"255.255.255.255", 0, "255.255.255.255", 0},
        {"10.0.0.1:70000", -1, nullptr, 0},
        {"10.0.0.1:65536", -1, nullptr, 0},
        {"10.0.0.1:99999999999999999999", -1, nullptr, 0},
        {"10.0.0.1:-1", -1, nullptr, 0},
        {"10.0.0.1:", -1, nullptr, 0},
        {"10.0.0.256", -1, nullptr, 0},
        {"10.0.0", -1, nullptr, 0},
        {"10.0.0.", -1, nullptr, 0},
        {"1..2.3", -1, nullptr, 0},
        {"a.b.c.d", -1, nullptr, 0},
        {"4294967306.0.0.1", -1, nullptr, 0},  // 2^32 + 10 must not wrap to 10
        {"10,0.0.1", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const addr_case& c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_in out{};
        // Preset to 1 so that an expected port of 0 proves the parser wrote the field instead of
        // leaving it alone.
        out.sin_port = htons(1);
        ASSERT_EQ(parse_inet_addr(c.text, &out), c.result);
        // Refused rows have a null addr, which must not reach inet_addr.
        if (c.result != 0) continue;
        EXPECT_EQ(out.sin_family, AF_INET);
        EXPECT_EQ(out.sin_addr.s_addr, inet_addr(c.addr));
        EXPECT_EQ(ntohs(out.sin_port), c.port);
    }
}

TEST(NetAddress, SockAtonChecksTheRoom) {
    sockaddr_in out{};
    // The length goes in as the room available and is checked again after the call.
    socklen_t len = sizeof out;
    ASSERT_EQ(sock_aton("192.168.1.10:5000", reinterpret_cast<sockaddr*>(&out), &len), 0);
    EXPECT_EQ(len, sizeof out);
    EXPECT_EQ(out.sin_addr.s_addr, inet_addr("192.168.1.10"));
    EXPECT_EQ(ntohs(out.sin_port), 5000);

    sockaddr_in untouched{};
    // One byte too few must be refused before anything is written: the length stays as it was and
    // the family stays 0.
    socklen_t small = sizeof untouched - 1;
    EXPECT_EQ(sock_aton("10.0.0.1", reinterpret_cast<sockaddr*>(&untouched), &small), -1);
    EXPECT_EQ(small, sizeof untouched - 1);
    EXPECT_EQ(untouched.sin_family, 0);
    EXPECT_EQ(sock_aton(nullptr, reinterpret_cast<sockaddr*>(&out), &len), -1);
    EXPECT_EQ(sock_aton("x", reinterpret_cast<sockaddr*>(&out), &len), -1);
}

TEST(NetSocket, BoundToAnyAddressAndShareable) {
    ata::test::sandbox sb;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for the second
    // socket.
    int a = socket_init(0);
    ASSERT_GE(a, 0);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(getsockname(a, reinterpret_cast<sockaddr*>(&own), &len), 0);
    EXPECT_EQ(own.sin_addr.s_addr, htonl(INADDR_ANY));
    int b = socket_init(ntohs(own.sin_port));  // SO_REUSEADDR: a second one may bind too
    EXPECT_GE(b, 0);
    group_test::udp peer;
    ASSERT_TRUE(peer.send_to(ntohs(own.sin_port), "x"));
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Which of the two sockets gets the datagram is up to the kernel, so at least one of them
    // being readable is enough.
    EXPECT_GE(poll(p, 2, 1000), 1);
    close(a);
    close(b);
}

// Interfaces of a private namespace: two veth ends with broadcast, an alias address, a down
// interface and loopback.
struct ifi_fixture : ::testing::Test {
    // Comes before the sandbox so that the sandbox starts and ends inside the namespace.
    group_test::private_net net;
    ata::test::sandbox sb;

    void SetUp() override {
        if (!net.active) GTEST_SKIP() << net.unavailable;
        ASSERT_TRUE(net.ip("link add gb type veth peer name ga"));
        ASSERT_TRUE(net.ip("addr add 10.201.0.1/24 brd + dev ga"));
        // A /16 here against the /24 on ga gives the two interfaces different masks and broadcast
        // addresses, so mixed-up entries would show.
        ASSERT_TRUE(net.ip("addr add 10.202.0.1/16 brd + dev gb"));
        // A second address on ga under its own label, which the listing treats as an alias.
        ASSERT_TRUE(net.ip("addr add 10.203.0.1/24 brd + dev ga label ga:1"));
        ASSERT_TRUE(net.ip("link set ga up"));
        ASSERT_TRUE(net.ip("link set gb up"));
        ASSERT_TRUE(net.ip("link add gc type veth peer name gd"));
        ASSERT_TRUE(net.ip("addr add 10.204.0.1/24 brd + dev gc"));  // stays down
    }
    // Walks the list in order without freeing it; a null list gives an empty vector.
    static std::vector<std::string> names(ifi_info* list) {
        std::vector<std::string> out;
        for (ifi_info* i = list; i != nullptr; i = i->next) out.emplace_back(i->ifname);
        return out;
    }
};

TEST_F(ifi_fixture, SelectsByOptionsAndOwnAddress) {
    // A fixed port, so that the test can find it again in the addresses of the list.
    int fd = socket_init(45999);
    ASSERT_GE(fd, 0);
    struct row {
        int options;
        std::vector<std::string> names;
    };
    // With no options, loopback and the alias are left out, and each flag adds back just its own
    // kind. gc is down and appears in no row.
    const row rows[] = {
        {0, {"ga", "gb"}},
        {IFI_LOOPBACK, {"lo", "ga", "gb"}},
        {IFI_ALIASES, {"ga", "ga:1", "gb"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        ifi_info* list = get_ifi_infos(fd, r.options);
        EXPECT_EQ(names(list), r.names);
        free_ifi_infos(list);
    }

    ifi_info* list = get_ifi_infos(fd, IFI_BRDADDR | IFI_NETMASK);
    // Fatal, because the checks below follow list and list->next without testing them.
    ASSERT_EQ(names(list), (std::vector<std::string>{"ga", "gb"}));
    EXPECT_EQ(list->addr->sin_addr.s_addr, inet_addr("10.201.0.1"));
    EXPECT_EQ(ntohs(list->addr->sin_port), 45999);
    ASSERT_NE(list->brdaddr, nullptr);
    // The /24 on ga ends in .255, while the /16 on gb gives 10.202.255.255.
    EXPECT_EQ(list->brdaddr->sin_addr.s_addr, inet_addr("10.201.0.255"));
    ASSERT_NE(list->next->netmask, nullptr);
    EXPECT_EQ(list->next->netmask->sin_addr.s_addr, inet_addr("255.255.0.0"));
    EXPECT_EQ(list->next->brdaddr->sin_addr.s_addr, inet_addr("10.202.255.255"));
    // The peer address was not among the options, so it stays null.
    EXPECT_EQ(list->dstaddr, nullptr);
    EXPECT_TRUE(list->flags & IFF_UP);
    free_ifi_infos(list);

    ifi_info* plain = get_ifi_infos(fd, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->brdaddr, nullptr);  // only fetched when asked
    EXPECT_EQ(plain->netmask, nullptr);
    free_ifi_infos(plain);
    // Freeing an empty list must be harmless, since a listing can return null.
    free_ifi_infos(nullptr);
    close(fd);

    // A socket bound to one address sees only its own interface.
    group_test::udp bound;
    // Swaps the helper's loopback socket for one bound to gb's address. The new descriptor is
    // stored in the helper, whose destructor then closes it.
    close(bound.fd);
    bound.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = inet_addr("10.202.0.1");
    ASSERT_EQ(bind(bound.fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    list = get_ifi_infos(bound.fd, IFI_BRDADDR);
    EXPECT_EQ(names(list), std::vector<std::string>{"gb"});
    free_ifi_infos(list);
}

TEST_F(ifi_fixture, BroadcastReachesEveryInterfaceButLoopbackAliasAndDown) {
    group_test::udp listener(45001, true);
    ASSERT_GE(listener.fd, 0);
    int fd = socket_init(0);
    ASSERT_GE(fd, 0);
    // The result is the message length, 5, and not the 10 bytes sent over both interfaces.
    EXPECT_EQ(broadcast(fd, "hello", 5, 0, 45001), 5);
    pollfd p{listener.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    std::vector<sockaddr_in> from;
    // Exactly two copies: a third would mean that the alias had been used as well.
    EXPECT_EQ(listener.drain(&from), (std::vector<std::string>{"hello", "hello"}));
    ASSERT_EQ(from.size(), 2u);
    EXPECT_EQ(from[0].sin_addr.s_addr, inet_addr("10.201.0.1"));
    EXPECT_EQ(from[1].sin_addr.s_addr, inet_addr("10.202.0.1"));
    close(fd);
}

TEST(NetBroadcast, NoInterfaceSelected) {
    group_test::private_net net;  // loopback only
    if (!net.active) GTEST_SKIP() << net.unavailable;
    ata::test::sandbox sb;
    int fd = socket_init(0);
    ASSERT_GE(fd, 0);
    // With loopback left out the list is empty, which counts as a failure and is logged.
    EXPECT_EQ(broadcast(fd, "x", 1, 0, 45001), -1);
    EXPECT_TRUE(sb.logged("FAILED"));
    EXPECT_EQ(get_ifi_infos(fd, 0), nullptr);
    close(fd);
    EXPECT_EQ(get_ifi_infos(fd, 0), nullptr);  // closed socket: no own address
}

}  // namespace

namespace {

TEST(NetBroadcast, PointToPointOnlyGetsNothingAndNoLog) {
    group_test::private_net net;
    if (!net.active) GTEST_SKIP() << net.unavailable;
    // Creating a tun device can fail even inside the namespace, so its absence skips the test
    // rather than failing it.
    if (!net.ip("tuntap add dev gt mode tun")) GTEST_SKIP() << "no tun device";
    ASSERT_TRUE(net.ip("addr add 10.205.0.1 peer 10.205.0.2 dev gt"));
    ASSERT_TRUE(net.ip("link set gt up"));
    ata::test::sandbox sb;
    int fd = socket_init(0);
    ASSERT_GE(fd, 0);
    // Asks for both kinds of address: a point-to-point link has a peer but no broadcast address,
    // so only dstaddr may be filled in.
    ifi_info* list = get_ifi_infos(fd, IFI_BRDADDR | IFI_DSTADDR);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ifname, "gt");
    EXPECT_EQ(list->brdaddr, nullptr);
    ASSERT_NE(list->dstaddr, nullptr);
    EXPECT_EQ(list->dstaddr->sin_addr.s_addr, inet_addr("10.205.0.2"));
    EXPECT_EQ(list->next, nullptr);
    free_ifi_infos(list);

    // Nothing can be sent, so the result is -1 as with no interface at all. Here the list is not
    // empty, though, and the log must stay quiet.
    EXPECT_EQ(broadcast(fd, "x", 1, 0, 45001), -1);
    EXPECT_FALSE(sb.logged("FAILED"));
    EXPECT_FALSE(sb.logged("SYS ERROR"));
    close(fd);
}

}  // namespace
