// The broker seam as the program has it (libmosquitto in our loop), against a listener of the
// test's own on loopback that speaks the few MQTT packets each case needs: what CONNECT says
// (protocol, a kept session, the will, the largest packet taken), a broker without MQTT v5
// spoken to in 3.1.1 from then on, acknowledgements and messages handed on from the loop, and
// a broker that never answers, on the manual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fleet/mqtt.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata::fleet;

struct recorder final : mqtt_events {
    int connected = 0;
    std::vector<std::string> lost;
    std::vector<int> acked;
    struct msg {
        std::string topic, payload;
        bool retain;
        std::size_t oversize;
    };
    std::vector<msg> messages;
    void on_connected() override { ++connected; }
    void on_lost(const std::string& why) override { lost.push_back(why); }
    void on_message(const mqtt_message& m) override {
        messages.push_back({std::string(m.topic), std::string(m.payload), m.retain, m.oversize});
    }
    void on_acked(int mid) override { acked.push_back(mid); }
};

// A listener on 127.0.0.1 and the one connection it accepts.
struct broker {
    int listen_fd = -1, fd = -1;
    int port = 0;
    broker() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd, 4) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "listen";
        port = ntohs(a.sin_port);
    }
    ~broker() {
        if (fd >= 0) ::close(fd);
        ::close(listen_fd);
    }
    bool accept_one() {
        if (fd >= 0) ::close(fd);
        pollfd p{listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return false;
        fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return fd >= 0;
    }
    // One whole packet from the client (its fixed header included), the loop run meanwhile so
    // that the client writes.
    std::string packet(ata::test::sandbox& sb) {
        std::string got;
        for (int i = 0; i < 200; ++i) {
            sb.poll(5);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5) == 1) {
                char buf[8192];
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) return got;
                got.append(buf, static_cast<std::size_t>(n));
            }
            std::size_t at = 1, len = 0, shift = 0;
            while (at < got.size()) {
                const auto b = static_cast<unsigned char>(got[at++]);
                len |= static_cast<std::size_t>(b & 0x7f) << shift;
                shift += 7;
                if ((b & 0x80) == 0) {
                    if (got.size() >= at + len) return got.substr(0, at + len);
                    break;
                }
            }
        }
        return got;
    }
    void send(ata::test::sandbox& sb, const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        for (int i = 0; i < 20; ++i) sb.poll(5);
    }
};

std::string varint(std::size_t n) {
    std::string out;
    do {
        char b = static_cast<char>(n & 0x7f);
        n >>= 7;
        if (n > 0) b = static_cast<char>(b | 0x80);
        out.push_back(b);
    } while (n > 0);
    return out;
}

// A PUBLISH of QoS 0 from the broker, in MQTT v5 (properties empty).
std::string publish_v5(const std::string& topic, const std::string& payload, bool retain) {
    std::string body;
    body.push_back(static_cast<char>(topic.size() >> 8));
    body.push_back(static_cast<char>(topic.size() & 0xff));
    body += topic;
    body.push_back('\0');
    body += payload;
    return std::string(1, static_cast<char>(retain ? 0x31 : 0x30)) + varint(body.size()) + body;
}

mqtt_options options(int port) {
    mqtt_options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.client_id = "atafleet-gw1";
    o.keepalive = 30;
    o.will_topic = "ata/gw1/status";
    o.will_payload = R"({"online":false,"id":"gw1"})";
    o.connect_timeout_ms = 3000;
    return o;
}

bool has(const std::string& bytes, const std::string& part) { return bytes.find(part) != std::string::npos; }

TEST(fleet_mqtt_link, connect_says_v5_a_kept_session_the_will_and_the_largest_packet) {
    ata::test::sandbox sb;
    broker br;
    recorder ev;
    auto link = mosquitto_link(&ev);
    std::string error;
    ASSERT_TRUE(link->start(options(br.port), &error)) << error;
    ASSERT_TRUE(br.accept_one());
    const std::string c = br.packet(sb);
    ASSERT_GE(c.size(), 12u);
    EXPECT_EQ(static_cast<unsigned char>(c[0]), 0x10);  // CONNECT
    const std::size_t at = c.find(std::string("\0\4MQTT", 6));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(c[at + 6], 5);  // protocol level: MQTT v5
    // Flags: the will retained with QoS 1, no clean start (the session is kept).
    EXPECT_EQ(static_cast<unsigned char>(c[at + 7]), 0x04 | 0x08 | 0x20);
    EXPECT_EQ(c.substr(at + 8, 2), std::string("\0\x1e", 2));  // keep-alive 30 s
    EXPECT_TRUE(has(c, std::string("\x27\0\0\x14\0", 5)));        // maximum packet size 4096 + 1024
    EXPECT_TRUE(has(c, std::string("\x11\0\1\x51\x80", 5)));      // session expiry 86400 s
    EXPECT_TRUE(has(c, "atafleet-gw1"));
    EXPECT_TRUE(has(c, "ata/gw1/status"));
    EXPECT_TRUE(has(c, R"({"online":false,"id":"gw1"})"));
    EXPECT_EQ(ev.connected, 0);
    EXPECT_EQ(link->publish("ata/gw1/x", "y", 1, false), -1);  // not before the broker's answer

    // The broker accepts; a QoS 1 message goes out and its acknowledgement comes back.
    br.send(sb, std::string("\x20\x03\0\0\0", 5));
    EXPECT_EQ(ev.connected, 1);
    const int mid = link->publish("ata/gw1/event/sms", R"({"type":"sms"})", 1, false);
    ASSERT_GT(mid, 0);
    EXPECT_EQ(link->in_flight(), 1);
    const std::string p = br.packet(sb);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(static_cast<unsigned char>(p[0]), 0x32);  // PUBLISH, QoS 1, not retained
    EXPECT_TRUE(has(p, "ata/gw1/event/sms"));
    EXPECT_TRUE(has(p, R"({"type":"sms"})"));
    br.send(sb, std::string("\x40\x02", 2) + static_cast<char>(mid >> 8) + static_cast<char>(mid & 0xff));
    EXPECT_EQ(ev.acked, std::vector<int>{mid});
    EXPECT_EQ(link->in_flight(), 0);

    // Messages from the broker: the retain flag as sent; a payload past the bound told by its
    // size only.
    br.send(sb, publish_v5("ata/gw1/cmd", R"({"cmd":"status"})", false));
    br.send(sb, publish_v5("ata/gw1/cmd", R"({"cmd":"reboot"})", true));
    br.send(sb, publish_v5("ata/gw1/cmd", std::string(5000, 'x'), false));
    ASSERT_EQ(ev.messages.size(), 3u);
    EXPECT_EQ(ev.messages[0].topic, "ata/gw1/cmd");
    EXPECT_EQ(ev.messages[0].payload, R"({"cmd":"status"})");
    EXPECT_FALSE(ev.messages[0].retain);
    EXPECT_TRUE(ev.messages[1].retain);
    EXPECT_EQ(ev.messages[2].oversize, 5000u);
    EXPECT_EQ(ev.messages[2].payload, "");  // not copied
    EXPECT_TRUE(ev.lost.empty());

    // The broker goes away: the loss is told once, with a reason.
    ::close(br.fd);
    br.fd = -1;
    for (int i = 0; i < 20 && ev.lost.empty(); ++i) sb.poll(5);
    ASSERT_EQ(ev.lost.size(), 1u);
    EXPECT_FALSE(ev.lost[0].empty());
    EXPECT_EQ(link->publish("ata/gw1/x", "y", 1, false), -1);
}

TEST(fleet_mqtt_link, a_broker_without_v5_is_spoken_to_in_3_1_1_from_then_on) {
    ata::test::sandbox sb;
    broker br;
    recorder ev;
    auto link = mosquitto_link(&ev);
    std::string error;
    ASSERT_TRUE(link->start(options(br.port), &error)) << error;
    ASSERT_TRUE(br.accept_one());
    ASSERT_FALSE(br.packet(sb).empty());
    // CONNACK, v5 form: "unsupported protocol version".
    br.send(sb, std::string("\x20\x03\0\x84\0", 5));
    ASSERT_EQ(ev.lost.size(), 1u);
    EXPECT_EQ(ev.lost[0], "the broker has no MQTT v5: MQTT 3.1.1 from now on");
    EXPECT_EQ(link->protocol(), 4);
    EXPECT_EQ(ev.connected, 0);
    ASSERT_TRUE(link->start(options(br.port), &error)) << error;
    ASSERT_TRUE(br.accept_one());
    const std::string c = br.packet(sb);
    const std::size_t at = c.find(std::string("\0\4MQTT", 6));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(c[at + 6], 4);  // MQTT 3.1.1
    EXPECT_FALSE(has(c, std::string("\x27\0\0\x14\0", 5)));  // no properties in 3.1.1
    br.send(sb, std::string("\x20\x02\0\0", 4));
    EXPECT_EQ(ev.connected, 1);
    link->stop(true);
    // A clean stop sends DISCONNECT, so that the broker does not publish the will.
    const std::string d = br.packet(sb);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(static_cast<unsigned char>(d[0]), 0xe0);
    EXPECT_EQ(ev.lost.size(), 1u);  // a stop is no loss
}

TEST(fleet_mqtt_link, a_broker_that_never_answers_is_given_up_after_the_timeout) {
    ata::test::sandbox sb;
    broker br;
    recorder ev;
    auto link = mosquitto_link(&ev);
    std::string error;
    ASSERT_TRUE(link->start(options(br.port), &error)) << error;
    ASSERT_TRUE(br.accept_one());
    ASSERT_FALSE(br.packet(sb).empty());
    sb.advance(2000);
    EXPECT_TRUE(ev.lost.empty());
    sb.advance(1000);
    ASSERT_EQ(ev.lost.size(), 1u);
    EXPECT_EQ(ev.lost[0], "no answer from the broker");
    // Nothing listens: the start itself fails, or the loss is told; never both, never silence.
    broker gone;
    const int port = gone.port;
    ::close(gone.listen_fd);
    gone.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    recorder ev2;
    auto refused = mosquitto_link(&ev2);
    const bool started = refused->start(options(port), &error);
    for (int i = 0; i < 20 && ev2.lost.empty(); ++i) sb.poll(5);
    sb.advance(3000);
    EXPECT_TRUE(started ? ev2.lost.size() == 1u : ev2.lost.empty() && !error.empty()) << error;
}

}  // namespace
