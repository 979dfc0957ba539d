// atamg's SIP side in process, against a trunk played on a real UDP socket on loopback: a call
// out is answered, and its RTP time-out ends it with a BYE as the framework's manual clock
// passes SIP_RTP_TIMEOUT, a packet of the peer's putting the end off. libre's loop is turned
// only to deliver its sockets; every interval of the call is the manual clock's.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mg/media.hpp"
#include "mg/sip.hpp"
#include "platform/framework.hpp"
#include "mg_testing.hpp"
#include "sandbox.hpp"

extern "C" {
#include <re.h>
}
#undef min
#undef max

namespace {

using mg_testing::libre_turn;
using mg_testing::udp_socket;



// The value of a header of a SIP message (its first line ends the search), "" when absent.
std::string header(const std::string& msg, const std::string& name) {
    size_t at = 0;
    while ((at = msg.find("\r\n" + name + ":", at)) != std::string::npos) {
        const size_t from = at + 2 + name.size() + 1;
        const size_t end = msg.find("\r\n", from);
        std::string v = msg.substr(from, end - from);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    }
    return "";
}

struct sip_fixture : ::testing::Test {
    ata::test::sandbox box;
    int trunk = -1, rtp = -1;
    uint16_t trunk_port = 0, rtp_port = 0;
    sockaddr_in from{};  // where atamg's requests come from

    void SetUp() override {
        static const int init = libre_init();
        ASSERT_EQ(init, 0);
        trunk = udp_socket(&trunk_port);
        rtp = udp_socket(&rtp_port);
        ASSERT_GE(trunk, 0);
        ASSERT_GE(rtp, 0);
        ata::mg::sip_settings cfg;
        cfg.have_server = true;
        cfg.server.host = "127.0.0.1";
        cfg.server.port = trunk_port;
        cfg.server_ip = INADDR_LOOPBACK;
        cfg.port = 0;  // any free port
        cfg.do_register = false;
        cfg.rtp_timeout_s = 30;
        ASSERT_EQ(ata::mg::sip_start(cfg, ata::mg::voice_hooks{}), 0);
    }
    void TearDown() override {
        ata::mg::sip_stop();
        close(trunk);
        close(rtp);
    }

    // The next SIP message to the trunk but a resent INVITE, libre's loop turned meanwhile; ""
    // after a while.
    std::string next_message(bool first = false) {
        char b[8192];
        for (int i = 0; i < 400; ++i) {
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(trunk, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0 && (first || std::string_view(b, static_cast<size_t>(n)).rfind("INVITE ", 0) != 0))
                return std::string(b, static_cast<size_t>(n));
            if (n > 0) continue;
            pollfd p{trunk, POLLIN, 0};
            poll(&p, 1, 5);
            libre_turn();
        }
        return "";
    }
    // Every message waiting, none awaited, but a resent INVITE or ACK (the loop may have been
    // slow to take the 200).
    std::vector<std::string> waiting() {
        std::vector<std::string> out;
        char b[8192];
        for (;;) {
            const ssize_t n = recv(trunk, b, sizeof b, 0);
            if (n <= 0) return out;
            const std::string_view m(b, static_cast<size_t>(n));
            if (m.rfind("INVITE ", 0) == 0 || m.rfind("ACK ", 0) == 0) continue;
            out.emplace_back(m);
        }
    }
    void reply(const std::string& text) {
        ASSERT_EQ(sendto(trunk, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from),
                  static_cast<ssize_t>(text.size()));
    }
    void drain_rtp() {
        char b[2048];
        while (recv(rtp, b, sizeof b, 0) > 0) {
        }
    }

    // Places a call out and answers it as the trunk: the call's id and the media's RTP port.
    int answered_call(uint16_t* media_port) {
        const int id = ata::mg::sip_lines_port()->dial(0, "5551234", "");
        EXPECT_GT(id, 0);
        const std::string invite = next_message(true);
        EXPECT_EQ(invite.rfind("INVITE sip:5551234@127.0.0.1:" + std::to_string(trunk_port), 0), 0u) << invite;
        const size_t m = invite.find("m=audio ");
        EXPECT_NE(m, std::string::npos);
        if (m == std::string::npos) return -1;
        *media_port = static_cast<uint16_t>(std::stoi(invite.substr(m + 8)));
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio " + std::to_string(rtp_port) + " RTP/AVP 0\r\n"
                                "a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
        std::string ok = "SIP/2.0 200 OK\r\n";
        ok += "Via: " + header(invite, "Via") + "\r\n";
        ok += "From: " + header(invite, "From") + "\r\n";
        ok += "To: " + header(invite, "To") + ";tag=trunk1\r\n";
        ok += "Call-ID: " + header(invite, "Call-ID") + "\r\n";
        ok += "CSeq: " + header(invite, "CSeq") + "\r\n";
        ok += "Contact: <sip:trunk@127.0.0.1:" + std::to_string(trunk_port) + ">\r\n";
        ok += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        reply(ok);
        const std::string ack = next_message();
        EXPECT_EQ(ack.rfind("ACK sip:trunk@127.0.0.1", 0), 0u) << ack;
        return id;
    }
    // The clock moves ms in steps of a second (the call watch's interval), the call's RTP to the
    // trunk's media socket dropped as it comes; the messages that came meanwhile.
    std::vector<std::string> pass(int ms) {
        std::vector<std::string> all;
        for (int t = 0; t < ms; t += 1000) {
            box.advance(1000);
            drain_rtp();
            for (std::string& s : waiting()) all.push_back(s);
        }
        return all;
    }
};

TEST_F(sip_fixture, a_silent_peer_is_hung_up_after_the_rtp_timeout_on_the_manual_clock) {
    uint16_t media_port = 0;
    const int id = answered_call(&media_port);
    ASSERT_GT(id, 0);
    ASSERT_NE(media_port, 0);
    // Our RTP flows at the clock's pace toward the peer meanwhile: 50 packets a second.
    box.advance(1000);
    int packets = 0;
    char b[2048];
    while (recv(rtp, b, sizeof b, 0) > 0) ++packets;
    EXPECT_EQ(packets, 50);
    // 15 s of silence, then one packet of the peer's: the time-out starts anew.
    EXPECT_TRUE(pass(14000).empty());
    ASSERT_TRUE(mg_testing::send_peer_packet(rtp, media_port));
    for (int i = 0; i < 5; ++i) libre_turn();
    // 29 s after it nothing has ended; by the 30th the call watch sends the BYE.
    EXPECT_TRUE(pass(29000).empty());
    EXPECT_FALSE(box.logged("no RTP within SIP_RTP_TIMEOUT"));
    std::vector<std::string> after = pass(2000);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].rfind("BYE sip:trunk@127.0.0.1", 0), 0u) << after[0];
    EXPECT_EQ(header(after[0], "Call-ID").empty(), false);
    EXPECT_TRUE(box.logged("call " + std::to_string(id) + " ended: no RTP within SIP_RTP_TIMEOUT"));
    // The media is gone with it: no RTP any more.
    drain_rtp();
    box.advance(1000);
    EXPECT_LT(recv(rtp, b, sizeof b, 0), 0);
}

}  // namespace
