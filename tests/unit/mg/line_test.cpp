// The lines of atamg between a daemon (a real datagram socket at the daemon's path) and a SIP
// side that records what it is asked: every flow of the link's messages, on the manual clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/ippmsg.hpp"
#include "mg/daemon_msg.hpp"
#include "mg/line.hpp"
#include "mg/link.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "daemon_end.hpp"
#include "sandbox.hpp"

namespace {

using ata::mg::line_state;

struct fake_sip : ata::mg::sip_calls {
    std::vector<std::string> asked;
    int next = 1;
    bool refuse_dial = false;
    int dial(int line, std::string_view number, std::string_view caller) override {
        asked.push_back("dial " + std::to_string(line) + " " + std::string(number) + " from " + std::string(caller));
        return refuse_dial ? -1 : next++;
    }
    void answer(int call) override { asked.push_back("answer " + std::to_string(call)); }
    void reject(int call, int scode) override {
        asked.push_back("reject " + std::to_string(call) + " " + std::to_string(scode));
    }
    void hang_up(int call) override { asked.push_back("hang up " + std::to_string(call)); }
    void send_key(int call, char key) override { asked.push_back("key " + std::to_string(call) + " " + key); }
    void send_message(std::string_view to, std::string_view sender, std::string_view text) override {
        asked.push_back("message " + std::string(to) + " from " + std::string(sender) + ": " + std::string(text));
    }
};

using ata::test::daemon_end;
using lines_t = std::vector<std::string>;

struct lines_fixture : ::testing::Test {
    ata::test::sandbox box;
    fake_sip sip;
    daemon_end daemon{box, 2};
    void SetUp() override {
        ata::mg::lines_init(2, &sip);
        ASSERT_EQ(ata::mg::link_open(2, ata::mg::lines_link_hook, nullptr), 0);
        // The daemon's first message on a line, as at its start.
        daemon.send(0, "hu");
        daemon.send(1, "hu");
        EXPECT_EQ(daemon.got(0), lines_t({"RSIP"}));
        daemon.got(1);
        ata::mg::lines_set_login(true);
        EXPECT_EQ(daemon.got(0), lines_t({"SVRD"}));
        EXPECT_EQ(daemon.got(1), lines_t({"SVRD"}));
    }
    void TearDown() override {
        ata::mg::lines_shutdown();
        ata::mg::link_close();
    }
    // A GSM call forwarded to 801 and answered: the state it leaves is connected, call 1.
    void forward_answered() {
        daemon.send(0, "hd");
        daemon.send(0, "RPID 5551234");
        daemon.send(0, "801");
        EXPECT_EQ(daemon.got(0), lines_t({"dl"}));
        ata::mg::lines_progress(1, false);
        ata::mg::lines_answered(1);
        EXPECT_EQ(daemon.got(0), lines_t({"wt", "ss", "CONNECTED"}));
        daemon.send(0, "hd");  // the daemon seizes the line again at the answer
        EXPECT_EQ(ata::mg::lines_state(0), line_state::connected);
    }
};

TEST_F(lines_fixture, gsm_call_forwarded_answered_and_released_by_the_gsm_side) {
    forward_answered();
    EXPECT_EQ(sip.asked, lines_t({"dial 0 801 from 5551234"}));
    daemon.send(0, "5");
    daemon.send(0, "#");
    daemon.send(0, "hu");
    EXPECT_EQ(sip.asked, lines_t({"dial 0 801 from 5551234", "key 1 5", "key 1 #", "hang up 1"}));
    EXPECT_EQ(ata::mg::lines_state(0), line_state::idle);
    EXPECT_TRUE(daemon.got(0).empty());
}

TEST_F(lines_fixture, gsm_call_released_by_the_peer_and_keys_of_the_peer) {
    forward_answered();
    ata::mg::lines_key(1, '7');
    ata::mg::lines_key(1, 'x');  // no key
    ata::mg::lines_closed(1);
    EXPECT_EQ(daemon.got(0), lines_t({"DTMF 7", "idle"}));
    daemon.send(0, "hu");  // the daemon's release answers it; nothing more to end
    EXPECT_EQ(sip.asked, lines_t({"dial 0 801 from 5551234"}));
}

TEST_F(lines_fixture, two_stage_dialling_sends_no_caller_twice) {
    daemon.send(0, "hd");
    EXPECT_EQ(daemon.got(0), lines_t({"dl"}));
    daemon.send(0, "8#");
    EXPECT_EQ(sip.asked, lines_t({"dial 0 8# from "}));
    EXPECT_EQ(ata::mg::lines_state(0), line_state::calling);
    // A second call on the line after this one ends names no caller left over.
    ata::mg::lines_failed(1, 503);
    EXPECT_EQ(daemon.got(0), lines_t({"idle"}));
    daemon.send(0, "hu");
    daemon.send(0, "hd");
    daemon.send(0, "22");
    EXPECT_EQ(sip.asked.back(), "dial 0 22 from ");
}

TEST_F(lines_fixture, failures_of_an_outgoing_call) {
    struct row {
        int scode;
        lines_t reports;
    };
    const row rows[] = {
        {486, {"bz"}},
        {600, {"bz"}},
        {488, {"bz"}},  // answered without a codec in common
        {404, {"display VACANT NUMBER", "bz"}},
        {484, {"display VACANT NUMBER", "bz"}},
        {503, {"idle"}},
        {403, {"idle"}},
        {0, {"idle"}},  // a time-out or a transport error
    };
    int call = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.scode);
        daemon.send(0, "hd");
        daemon.send(0, "801");
        EXPECT_EQ(daemon.got(0), lines_t({"dl"}));
        ++call;
        ata::mg::lines_failed(call, r.scode);
        EXPECT_EQ(daemon.got(0), r.reports);
        EXPECT_EQ(ata::mg::lines_state(0), line_state::idle);
        daemon.send(0, "hu");
    }
}

TEST_F(lines_fixture, early_media_stops_the_ringback) {
    daemon.send(0, "hd");
    daemon.send(0, "801");
    ata::mg::lines_progress(1, false);
    ata::mg::lines_progress(1, false);  // a second 180 adds nothing
    ata::mg::lines_progress(1, true);   // 183 with the far end's sound
    ata::mg::lines_answered(1);
    EXPECT_EQ(daemon.got(0), lines_t({"dl", "wt", "ss", "CONNECTED"}));
}

TEST_F(lines_fixture, a_dial_that_cannot_be_placed_releases_the_line) {
    sip.refuse_dial = true;
    daemon.send(0, "hd");
    daemon.send(0, "801");
    EXPECT_EQ(daemon.got(0), lines_t({"dl", "idle"}));
    EXPECT_EQ(ata::mg::lines_state(0), line_state::idle);
}

TEST_F(lines_fixture, voip_call_for_a_number_then_for_the_lines_own_user) {
    EXPECT_EQ(ata::mg::lines_offer(7, "0123"), 0);
    EXPECT_EQ(daemon.got(0), lines_t({"PDIAL 0123", "rg"}));
    // Line 0 is taken: the next call rings line 1, for two-stage dialling.
    EXPECT_EQ(ata::mg::lines_offer(8, ""), 1);
    EXPECT_EQ(daemon.got(1), lines_t({"rg"}));
    EXPECT_EQ(ata::mg::lines_offer(9, ""), -1);  // no free line: the SIP side answers 486
    daemon.send(0, "hd");
    ata::mg::lines_key(7, '3');
    daemon.send(0, "9");  // a key of the GSM far end during the call
    daemon.send(1, "hu"); // the daemon refuses the second call
    EXPECT_EQ(sip.asked, lines_t({"answer 7", "key 7 9", "reject 8 486"}));
    EXPECT_EQ(daemon.got(0), lines_t({"DTMF 3"}));
    ata::mg::lines_closed(7);  // the VoIP caller hangs up
    EXPECT_EQ(daemon.got(0), lines_t({"idle"}));
}

TEST_F(lines_fixture, a_caller_that_cancels_before_the_answer) {
    EXPECT_EQ(ata::mg::lines_offer(3, "555"), 0);
    daemon.got(0);
    ata::mg::lines_closed(3);
    EXPECT_EQ(daemon.got(0), lines_t({"idle"}));
    daemon.send(0, "hu");
    EXPECT_TRUE(sip.asked.empty());
}

TEST_F(lines_fixture, a_call_that_rings_too_long_is_given_up) {
    daemon.send(0, "hd");
    daemon.send(0, "801");
    ata::mg::lines_progress(1, false);
    daemon.got(0);
    box.advance(ata::mg::kRingLimitMs - 1);
    EXPECT_TRUE(daemon.got(0).empty());
    box.advance(1);
    EXPECT_EQ(daemon.got(0), lines_t({"idle"}));
    EXPECT_EQ(sip.asked.back(), "hang up 1");
    // An incoming call that the daemon neither answers nor refuses.
    EXPECT_EQ(ata::mg::lines_offer(5, ""), 0);
    daemon.got(0);
    box.advance(ata::mg::kRingLimitMs);
    EXPECT_EQ(daemon.got(0), lines_t({"idle"}));
    EXPECT_EQ(sip.asked.back(), "reject 5 480");
    // An answered call has no limit.
    EXPECT_EQ(ata::mg::lines_offer(6, ""), 0);
    daemon.send(0, "hd");
    daemon.got(0);
    box.advance(2 * ata::mg::kRingLimitMs);
    EXPECT_TRUE(daemon.got(0).empty());
    EXPECT_EQ(ata::mg::lines_state(0), line_state::connected);
}

TEST_F(lines_fixture, registration_and_a_daemon_that_starts_afresh) {
    ata::mg::lines_set_login(true);  // no change: nothing said
    EXPECT_TRUE(daemon.got(0).empty());
    ata::mg::lines_set_login(false);
    EXPECT_EQ(daemon.got(0), lines_t({"RSIP"}));
    ata::mg::lines_set_login(true);
    EXPECT_EQ(daemon.got(0), lines_t({"SVRD"}));
    daemon.send(0, "hu");  // the same daemon again: it knows
    EXPECT_TRUE(daemon.got(0).empty());
    EXPECT_EQ(daemon.got(1), lines_t({"RSIP", "SVRD"}));
    daemon.restart(0);
    daemon.send(0, "hu");
    EXPECT_EQ(daemon.got(0), lines_t({"SVRD"}));
    EXPECT_TRUE(daemon.got(1).empty());
}

TEST_F(lines_fixture, offers_skip_a_line_whose_daemon_is_gone) {
    daemon.restart(0);
    unlink(box.path("/tmp/.ippui0").c_str());
    EXPECT_EQ(ata::mg::lines_offer(4, ""), 1);
}

TEST_F(lines_fixture, messages_that_are_not_understood_change_nothing) {
    for (const char* m : {"RPID 5\r\nVia: x", "garbage", "MSG 801", "MSG 801\n+44", "MSG bob\n+44\nHi", "", "hdhd"})
        daemon.send(0, m);
    daemon.send(0, "hd");
    daemon.send(0, "801");
    EXPECT_EQ(sip.asked, lines_t({"dial 0 801 from "}));
}

// A received SMS the daemon relays becomes a message to SMS_FW_NUM from the SMS's sender, every
// line of its text kept.
TEST_F(lines_fixture, a_relayed_sms_goes_to_the_sip_side) {
    daemon.send(0, "MSG 801\n+447700900123\nHello\nsecond line");
    daemon.send(0, "MSG 801\n\nno sender");
    EXPECT_EQ(sip.asked, lines_t({"message 801 from +447700900123: Hello\nsecond line",
                                  "message 801 from : no sender"}));
    EXPECT_FALSE(box.logged("second line"));  // a message's text stays out of the log
}

// What the daemon does with the datagram atamg sends for a message from the VoIP side: its own
// receive buffer, trimming and relay parser. Null when it would drop it.
std::optional<std::pair<std::string, std::string>> daemon_reads(const std::string& datagram) {
    char buf[ata::ipp::kDatagramMax] = {};
    std::memcpy(buf, datagram.data(), std::min(datagram.size(), sizeof buf - 1));
    const std::string_view v(ata::ipp::chop(buf));
    if (v.substr(0, 4) != "MSG ") return std::nullopt;
    const ata::ipp::msg_relay m = ata::ipp::parse_msg_relay(v.substr(4));
    if (!m.ok) return std::nullopt;
    return std::make_pair(std::string(m.number), std::string(m.body));
}

// A message from the VoIP side reaches the daemon on line 0 as its relay datagram, which the
// daemon's own reader takes with the number and the whole text; what the daemon would drop, or
// what could end the module's command, is refused with the answer that says why.
TEST_F(lines_fixture, a_message_from_the_voip_side_reaches_the_daemon_or_is_refused) {
    ASSERT_EQ(setsyscfg("SMS_MODE", "RELAY"), 0);
    const std::string longest(ata::mg::kDaemonDatagramMax - std::strlen("MSG SIP phone 0123\n"), 'x');
    struct row {
        std::string number, from, text;
        uint16_t code;
        std::string datagram;  // what the daemon gets ("" none)
    };
    const row rows[] = {
        {"0123", "phone", "Hi there", 202, "MSG SIP phone 0123\nHi there"},
        {"+447700900123", "+4420", "Two\nlines\r\n", 202, "MSG SIP +4420 +447700900123\nTwo\nlines\r\n"},
        {"0123", "a b<c>;", "Hi", 202, "MSG SIP - 0123\nHi"},  // a sender the daemon could misread
        {"0123", "", "Hi", 202, "MSG SIP - 0123\nHi"},
        {"0123", "phone", longest, 202, "MSG SIP phone 0123\n" + longest},
        {"0123", "phone", longest + "x", 413, ""},
        {"0123", "phone", "Hi\x1a" "AT+CFUN=1,1", 488, ""},
        {"0123", "phone", "Hi\x1b", 488, ""},
        {"0123", "phone", std::string("Hi\0AT", 5), 400, ""},
        {"0123", "phone", " \r\n\t", 400, ""},
        {"0123", "phone", "", 400, ""},
        {"*21#", "phone", "Hi", 404, ""},  // the daemon sends only to digits
        {"", "phone", "Hi", 404, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.number + " " + r.text.substr(0, 20));
        EXPECT_EQ(ata::mg::lines_message(r.number, r.from, r.text).code, r.code);
        const lines_t got = daemon.got(0);
        if (r.datagram.empty()) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got, lines_t({r.datagram}));
        const auto read = daemon_reads(got[0] + "\n");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->first, r.number);
        std::string body = r.text;
        while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
        EXPECT_EQ(read->second, body);
    }
    EXPECT_FALSE(box.logged("Hi there"));
}

TEST_F(lines_fixture, a_message_is_refused_when_the_daemon_would_not_send_it) {
    EXPECT_EQ(ata::mg::lines_message("0123", "phone", "Hi").code, 403);  // SMS_MODE not RELAY
    ASSERT_EQ(setsyscfg("SMS_MODE", "DIAL"), 0);
    EXPECT_EQ(ata::mg::lines_message("0123", "phone", "Hi").code, 403);
    EXPECT_TRUE(daemon.got(0).empty());
    ASSERT_EQ(setsyscfg("SMS_MODE", "RELAY"), 0);
    unlink(box.path("/tmp/.ippui0").c_str());  // the daemon is gone
    EXPECT_EQ(ata::mg::lines_message("0123", "phone", "Hi").code, 480);
}

}  // namespace

// The daemon killed in a call (its socket file stays, bound by nobody): the call is ended on the
// SIP side within the watch, the line left idle; the daemon back is told the login at once.
TEST_F(lines_fixture, a_daemon_gone_ends_its_calls_and_one_back_is_told_the_login) {
    ata::mg::link_watch(ata::mg::lines_presence_hook, nullptr);
    forward_answered();
    EXPECT_EQ(ata::mg::lines_offer(7, "0123"), 1);  // line 1 rings for a SIP caller
    daemon.got(1);
    EXPECT_TRUE(ata::mg::lines_can_take_call() == false);  // no GSM_STATUS: no module up
    close(daemon.fds[0]);
    close(daemon.fds[1]);
    daemon.fds = {-1, -1};
    box.advance(ata::mg::kDaemonWatchMs);
    EXPECT_EQ(sip.asked, lines_t({"dial 0 801 from 5551234", "hang up 1", "reject 7 503"}));
    EXPECT_EQ(ata::mg::lines_state(0), line_state::idle);
    EXPECT_EQ(ata::mg::lines_state(1), line_state::idle);
    EXPECT_EQ(ata::mg::lines_offer(8, "0123"), -1);  // nobody to ring
    box.advance(10 * ata::mg::kDaemonWatchMs);
    EXPECT_EQ(sip.asked.size(), 3u);  // ended once
    daemon.restart(0);
    box.advance(ata::mg::kDaemonWatchMs);
    EXPECT_EQ(daemon.got(0), lines_t({"SVRD"}));
    EXPECT_EQ(ata::mg::lines_offer(9, "0123"), 0);
}

// What an OPTIONS ping is told: a call can be taken only with the module registered and a line
// idle whose daemon is there.
TEST_F(lines_fixture, a_call_can_be_taken_with_the_module_registered_and_a_line_idle) {
    EXPECT_FALSE(ata::mg::lines_can_take_call());
    ASSERT_EQ(setsyscfg("GSM_STATUS", "LOGOUT"), 0);
    EXPECT_FALSE(ata::mg::lines_can_take_call());
    ASSERT_EQ(setsyscfg("GSM_STATUS", "LOGIN"), 0);
    EXPECT_TRUE(ata::mg::lines_can_take_call());
    forward_answered();
    EXPECT_TRUE(ata::mg::lines_can_take_call());  // line 1 is free
    EXPECT_EQ(ata::mg::lines_offer(5, "0123"), 1);
    EXPECT_FALSE(ata::mg::lines_can_take_call());  // every line busy
    ata::mg::lines_closed(5);
    EXPECT_TRUE(ata::mg::lines_can_take_call());
}
