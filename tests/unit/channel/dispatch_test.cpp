// What the media process sends, over the real socket, and what each line becomes: events for
// the channel's machine, login and logout, relayed keys, dial numbers, SMS relay.
#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "../channel/line_rig.hpp"
#include "channel/fxo.hpp"
#include "device/led.hpp"
#include "gsm/gsm.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "media/audio.hpp"
#include "platform/board_wire.hpp"
#include "platform/syscfg.hpp"
#include "util/datalist.hpp"

namespace {

using rig::seen;
using rig::seen_event;
using events = std::vector<seen_event>;

// Commands waiting in the GSM queues: housekeeping, then call control, each oldest first.
std::vector<std::string> gsm_queue() {
    std::vector<std::string> out;
    if (gsm == nullptr) return out;
    for (datalist* q : {gsm->cmd_queue, gsm->call_queue})
        for (datalist_node* n = datalist_first(q); n != nullptr; n = datalist_next(n))
            out.push_back(static_cast<gsm_cmd*>(datalist_itdata(n))->text);
    return out;
}

struct Dispatch : ::testing::Test {
    rig::board b;
    rig::mg_peer mg{b.sb, 0};
    fxo_channel* ch = nullptr;
    size_t queued = 0;  // commands queued at start-up

    void SetUp() override {
        ch = fxo_create(0);
        ASSERT_NE(ch, nullptr);
        ASSERT_NE(ata::test::make_module(ch, ch->audio.ctl_fd), nullptr);  // as the start-up does
        queued = gsm_queue().size();
        mg.drain();
        rig::attach_probe(ch);
    }
    void say(std::string_view datagram) {
        ASSERT_TRUE(mg.send(datagram));
        b.pump();
    }
    std::vector<std::string> new_commands() const {
        auto q = gsm_queue();
        return {q.begin() + static_cast<long>(queued), q.end()};
    }
};

TEST_F(Dispatch, CommandLinesBecomeEventsWithTheRestAsArgument) {
    struct Case { const char* datagram; events want; };
    const Case cases[] = {
        {"hd", {{"IPPINFO_HD", ""}}},
        {"hdx", {{"IPPINFO_HD", "x"}}},
        {"fw 555", {{"GateWayFW", " 555"}}},
        {"  CONNECTED  \r", {{"IPPINFO_CNT", ""}}},
        {"dl\nbz\n", {{"IPPINFO_DL_TONE", ""}, {"IPPINFO_BZ_TONE", ""}}},
        {"rg\r\nss\r\nidle\r\n", {{"IPPINFO_RG", ""}, {"IPPINFO_SS", ""}, {"IPPINFO_IDLE", ""}}},
        {"wt", {{"IPPINFO_WT_TONE", ""}}},
        {"music on", {{"IPPINFO_MUSIC", " on"}}},
        {"callstate 2", {{"IPPINFO_CSTATE", " 2"}}},
        {"SCRI", {{"IPPINFO_SCRI", ""}}},
        {"ci 8001", {{"IPPINFO_CI", " 8001"}}},
        {"dial 1", {{"IPPINFO_DIAL", " 1"}}},
        {"hu", {{"IPPINFO_HU", ""}}},
        {"HD\nunknown\n\n   \n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        seen().clear();
        say(c.datagram);
        EXPECT_EQ(seen(), c.want);
    }
    EXPECT_TRUE(b.sb.logged("channel 0: CONNECTED"));
    EXPECT_TRUE(b.sb.logged("channel 0: unknown"));
}

TEST_F(Dispatch, FailIsAnEventAndRsipTheLogout) {
    ch->login = 1;
    say("FAIL");
    EXPECT_EQ(seen(), (events{{"IPPINFO_RSIP", ""}}));
    EXPECT_EQ(ch->login, 1);
    say("RSIP");
    EXPECT_EQ(ch->login, 0);
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "LOGOUT");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "100");
    say("SVRD");
    EXPECT_EQ(ch->login, 1);
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "LOGIN");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "1000");
    EXPECT_EQ(seen().size(), 1u);  // login and logout are no events
}

TEST_F(Dispatch, KeysDuringACallGoToTheModuleOnlyWhenTheyAreKeys) {
    say("DTMF 7");
    say("DTMF #");
    say("DTMF A");
    // Not keys: nothing may reach the module.
    say("DTMF");
    say("DTMF ");
    say("DTMF ;");
    say("DTMF \x1a");
    say("DTMF a");
    EXPECT_EQ(new_commands(), (std::vector<std::string>{"AT+VTS=7", "AT+VTS=#", "AT+VTS=A"}));
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(ch->ipp_keys, 0);
}

// While the GSM caller keys the line password nothing is connected toward GSM: a key line is
// neither relayed to the module (whose command log would show it) nor logged.
TEST_F(Dispatch, KeysDuringTheGsmCallersPasswordStayOutOfTheModule) {
    _ata_load_state(ch, "PSTN AUTH STATE", rig::probe_table, -1, 0, nullptr);
    say("DTMF 7");
    EXPECT_TRUE(new_commands().empty());
    EXPECT_TRUE(seen().empty());
    EXPECT_FALSE(b.sb.logged("DTMF 7"));
    EXPECT_FALSE(b.sb.logged("VTS=7"));
}

TEST_F(Dispatch, KeysDuringPasswordEntryBecomeEventsAndSwitchDetection) {
    b.set("ENDPOINT_TYPE", "SIP");
    b.set("INBAND_DTMF", "0");
    ch->voip_auth = 1;
    b.ctl[0].requests.clear();
    say("DTMF 7");
    EXPECT_EQ(seen(), (events{{"DTMFKeyPress", "7"}}));
    EXPECT_EQ(ch->ipp_keys, 1);
    EXPECT_EQ(b.ctl[0].values(ata::board::DSP_REQ_KEY_MODE), (std::vector<uint32_t>{2, 0, 7}));
    EXPECT_TRUE(new_commands().empty());
    // The key is a secret: the log shows a mask.
    EXPECT_FALSE(b.sb.logged("channel 0: DTMF 7"));
    EXPECT_TRUE(b.sb.logged("channel 0: DTMF x"));

    seen().clear();
    say("DTMF *");
    say("DTMF #");
    say("DTMF B");  // no such key for the call states
    say("DTMF +");
    EXPECT_EQ(seen(), (events{{"StarKeyPress", "*"}, {"PoundKeyPress", "#"}}));

    // While a VoIP caller dials a GSM number the keys are events too, without ipp_keys.
    ch->voip_auth = 0;
    ch->ipp_keys = 0;
    ch->user_dialing = 1;
    seen().clear();
    say("DTMF 3");
    EXPECT_EQ(seen(), (events{{"DTMFKeyPress", "3"}}));
    EXPECT_EQ(ch->ipp_keys, 0);
    EXPECT_TRUE(new_commands().empty());
}

TEST_F(Dispatch, PdialStoresThePstnPlanRewrite) {
    b.set("L1_P_DIGIT_MAP", "9:-9");
    ch->match_exact = 1;
    ch->match_rule.assign("x");
    say("PDIAL  90123");
    ASSERT_TRUE(ch->pdial_num.has_value());
    EXPECT_EQ(*ch->pdial_num, "0123");
    EXPECT_EQ(ch->match_exact, 0);
    EXPECT_TRUE(ch->match_rule.empty());
    say("PDIAL 555");
    EXPECT_EQ(*ch->pdial_num, "555");
    // Nothing to dial: the old number is gone too.
    say("PDIAL   ");
    EXPECT_FALSE(ch->pdial_num.has_value());
    say("PDIAL 555");
    say("PDIAL");
    EXPECT_FALSE(ch->pdial_num.has_value());
}

TEST_F(Dispatch, MsgRelayOnlyInRelayModeAndOnlyWhenSafe) {
    b.set("SMS_MODE", "DIAL");
    say("MSG a b 555\r\nHello");
    EXPECT_TRUE(new_commands().empty());

    b.set("SMS_MODE", "RELAY");
    say("MSG a b 555\r\nHello");
    auto sent = new_commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "AT+CMGS=\"555\"");
    bool body = false;
    for (const std::string& c : sent) body = body || c.find("Hello") != std::string::npos;
    EXPECT_TRUE(body);

    size_t before = gsm_queue().size();
    say("MSG a b 555\";ATD123\nHello");
    say("MSG a b 555\nHi\x1a" "AT+CFUN=1,1");
    say("MSG a b 555\nHi\x1b");
    say("MSG a 555\nHello");
    say("MSG a b 555");
    EXPECT_EQ(gsm_queue().size(), before);
    EXPECT_EQ(b.sb.count_logged("MSG relay not sent"), 3);
}

TEST_F(Dispatch, VacantNumberDisplay) {
    say("display: VACANT NUMBER");
    EXPECT_EQ(ch->vacant, 0);
    say("display VACANT");
    EXPECT_EQ(ch->vacant, 0);
    say("display VACANT NUMBER");
    EXPECT_EQ(ch->vacant, 1);
}

TEST_F(Dispatch, OversizedDatagramsAndLinesAreCutSafely) {
    // A line of 300 characters loses its first 255; the rest of the datagram still counts.
    say(std::string(300, 'a') + "\nhd\n");
    EXPECT_EQ(seen(), (events{{"IPPINFO_HD", ""}}));
    EXPECT_TRUE(b.sb.logged("FAILED: a line from the media process longer than 255 characters"));

    // A datagram larger than the receive buffer gives up its tail.
    seen().clear();
    say("bz\n" + std::string(3000, 'c') + "\nrg\n");
    EXPECT_EQ(seen(), (events{{"IPPINFO_BZ_TONE", ""}}));

    // An "MSG" datagram of exactly 1024 bytes and one far larger are read within bounds.
    b.set("SMS_MODE", "RELAY");
    std::string msg = "MSG a b 555\n";
    say(msg + std::string(1024 - msg.size(), 'm'));
    say(msg + std::string(5000, 'm'));
    // And the link still works.
    seen().clear();
    say("CONNECTED");
    EXPECT_EQ(seen(), (events{{"IPPINFO_CNT", ""}}));
}

struct LedDispatch : ::testing::Test {
    rig::board b;
    std::vector<std::unique_ptr<rig::mg_peer>> mg;
    void make(int lines, const char* mode) {
        b.set("TELPORT", std::to_string(lines).c_str());
        b.set("LED_BLINKING", mode);
        b.set("O_L1_LED", "1");
        b.set("O_L2_LED", "2");
        for (int i = 0; i < lines; ++i) {
            mg.push_back(std::make_unique<rig::mg_peer>(b.sb, i));
            ASSERT_NE(fxo_create(i), nullptr);
        }
    }
};

TEST_F(LedDispatch, LoginStopsBlinkingInModeTwoAndLogoutRestartsIt) {
    make(2, "2");
    fxo_channel* ch = get_channel_by_id(0);
    ASSERT_NE(ch->led, nullptr);
    EXPECT_STREQ(ch->led->state_name, LED_BLINKING);
    handle_SVRD_info(ch);
    EXPECT_STREQ(ch->led->state_name, LED_NO_BLINKING);
    EXPECT_STREQ(get_channel_by_id(1)->led->state_name, LED_BLINKING);
    handle_RSIP_info(ch);
    EXPECT_STREQ(ch->led->state_name, LED_BLINKING);
    EXPECT_EQ(ch->led->period, 100);
}

TEST_F(LedDispatch, LoginInModeOneBlinksSlowlyInStep) {
    make(2, "1");
    fxo_channel* a = get_channel_by_id(0);
    fxo_channel* c = get_channel_by_id(1);
    b.sb.advance(30);
    led_load_blinking(c->led);  // restarts c's period: out of step with a
    b.sb.advance(50);
    handle_SVRD_info(a);
    handle_SVRD_info(c);
    EXPECT_EQ(a->led->period, 1000);
    EXPECT_EQ(c->led->period, 1000);
    // After the last SYNC both show 1 for two periods, then alternate, together.
    const int want[] = {1, 1, 0, 1, 0, 1};
    for (int t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(light_level(1), want[t]);
        EXPECT_EQ(light_level(2), want[t]);
        b.sb.advance(1000);
    }
    int calls = light_calls();
    b.sb.advance(999);
    EXPECT_EQ(light_calls(), calls);  // nothing between the periods
}

}  // namespace
