// atamg's SIP side in process, against a trunk played on a real UDP socket on loopback: a call
// out is answered, and its RTP time-out ends it with a BYE as the framework's manual clock
// passes SIP_RTP_TIMEOUT, a packet of the peer's putting the end off; a call in whose session
// timer the trunk was to refresh ends with a BYE, and the daemon's line told, when it does
// not. libre's loop is turned only to deliver its sockets; every interval of the call is the
// manual clock's.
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

#include "daemon_end.hpp"
#include "mg/line.hpp"
#include "mg/link.hpp"
#include "mg/media.hpp"
#include "mg/sip.hpp"
#include "mg/sip_guard.hpp"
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
    uint16_t mg_port = 0;  // atamg's SIP port
    int rtp_timeout_s = 30;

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
        const int probe = udp_socket(&mg_port);  // a free port, for atamg to take
        ASSERT_GE(probe, 0);
        close(probe);
        cfg.port = mg_port;
        cfg.do_register = false;
        cfg.rtp_timeout_s = rtp_timeout_s;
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
    // The next message to the trunk that is neither a resent request nor a provisional answer.
    std::string next_final() {
        for (int i = 0; i < 20; ++i) {
            std::string m = next_message();
            if (m.empty() || m.rfind("SIP/2.0 1", 0) != 0) return m;
        }
        return "";
    }
    void to_mg(const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(mg_port);
        ASSERT_EQ(sendto(trunk, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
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

// The trunk's side of a call in to 0123: its requests in the dialogue (CSeq n), with an offer
// for its RTP socket when sdp.
struct trunk_dialogue {
    uint16_t trunk_port, mg_port, rtp_port;
    std::string to_tag;  // atamg's, from its 200
    std::string request(const std::string& method, int cseq, bool sdp, const std::string& headers = "") const {
        const std::string t = std::to_string(trunk_port);
        const std::string body = !sdp ? "" : "v=0\r\no=- 1 " + std::to_string(cseq) + " IN IP4 127.0.0.1\r\ns=-\r\n"
                                             "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(rtp_port) +
                                             " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
        std::string m = method + " sip:0123@127.0.0.1:" + std::to_string(mg_port) + " SIP/2.0\r\n";
        m += "Via: SIP/2.0/UDP 127.0.0.1:" + t + ";branch=z9hG4bK-se-" + method + std::to_string(cseq) + "\r\n";
        m += "From: <sip:trunk@127.0.0.1:" + t + ">;tag=trunk-se\r\n";
        m += "To: <sip:0123@127.0.0.1:" + std::to_string(mg_port) + ">" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
        m += "Call-ID: session-timer@127.0.0.1\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n";
        m += "Contact: <sip:trunk@127.0.0.1:" + t + ">\r\nMax-Forwards: 70\r\n" + headers;
        if (sdp) m += "Content-Type: application/sdp\r\n";
        m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return m;
    }
};

struct session_timer_fixture : sip_fixture {
    std::unique_ptr<ata::test::daemon_end> daemon;
    void SetUp() override {
        rtp_timeout_s = 0;  // the session timer alone ends the call
        sip_fixture::SetUp();
        daemon = std::make_unique<ata::test::daemon_end>(box, 1);
        ata::mg::lines_init(1, ata::mg::sip_lines_port());
        ASSERT_EQ(ata::mg::link_open(1, ata::mg::lines_link_hook, nullptr), 0);
        daemon->send(0, "hu");  // the daemon's first message, as at its start
        ata::mg::lines_set_login(true);
        daemon->got(0);
    }
    void TearDown() override {
        ata::mg::lines_shutdown();
        sip_fixture::TearDown();
        ata::mg::link_close();
        daemon.reset();
    }
};

TEST_F(session_timer_fixture, a_call_in_whose_peer_does_not_refresh_its_session_is_ended) {
    trunk_dialogue d{trunk_port, mg_port, rtp_port, ""};
    to_mg(d.request("INVITE", 1, true, "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n"));
    for (int i = 0; i < 20 && ata::mg::lines_state(0) != ata::mg::line_state::ringing_in; ++i) libre_turn();
    ASSERT_EQ(ata::mg::lines_state(0), ata::mg::line_state::ringing_in);
    EXPECT_EQ(daemon->got(0), std::vector<std::string>({"PDIAL 0123", "rg"}));
    daemon->send(0, "hd");  // the GSM call is up
    const std::string ok = next_final();
    ASSERT_EQ(ok.rfind("SIP/2.0 200", 0), 0u) << ok;
    EXPECT_EQ(header(ok, "Session-Expires"), "90;refresher=uac");
    EXPECT_EQ(header(ok, "Require"), "timer");
    const std::string to = header(ok, "To");
    ASSERT_NE(to.find(";tag="), std::string::npos);
    d.to_tag = to.substr(to.find(";tag=") + 5);
    to_mg(d.request("ACK", 1, false));
    for (int i = 0; i < 5; ++i) libre_turn();
    // A refresh 50 s in (the peer's re-INVITE) starts the interval anew.
    EXPECT_TRUE(pass(50000).empty());
    to_mg(d.request("INVITE", 2, true, "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n"));
    const std::string again = next_final();
    ASSERT_EQ(again.rfind("SIP/2.0 200", 0), 0u) << again;
    to_mg(d.request("ACK", 2, false));
    for (int i = 0; i < 5; ++i) libre_turn();
    // Then none: the call stands until a third of the interval before its end (60 s after the
    // refresh), and is ended then, the daemon's line told, so that it releases the GSM call.
    EXPECT_TRUE(pass(58000).empty());
    EXPECT_EQ(ata::mg::lines_state(0), ata::mg::line_state::connected);
    EXPECT_TRUE(daemon->got(0).empty());
    const std::vector<std::string> after = pass(3000);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].rfind("BYE sip:trunk@127.0.0.1:" + std::to_string(trunk_port), 0), 0u) << after[0];
    EXPECT_EQ(header(after[0], "Call-ID"), "session-timer@127.0.0.1");
    EXPECT_TRUE(box.logged("ended: the peer did not refresh the session"));
    EXPECT_EQ(daemon->got(0), std::vector<std::string>({"idle"}));
    EXPECT_EQ(ata::mg::lines_state(0), ata::mg::line_state::idle);
}

}  // namespace
