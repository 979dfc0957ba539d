// The line channel: creation, key reports, the line operations and what they put on the wire.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "channel/fxo.hpp"
#include "channel/fxo_state.hpp"
#include "channel/fxo_utils.hpp"
#include "channel/line_nodes.hpp"
#include "platform/board_wire.hpp"
#include "platform/syscfg.hpp"
#include "device/led.hpp"
#include "line_rig.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"

namespace {

using rig::seen;
using rig::seen_event;

// The tests build a line channel with fxo_create on a rig board and check what it does through its
// two ends. Key records go in through the board's control device and reach the channel when the
// board is pumped, and a probe attached to the channel collects the resulting events in seen().
// Line operations are called directly, and their texts are read back from the mg_peer of that
// line. The peer has to exist before fxo_create, because creation already sends a text, and that
// text has to be drained before a later comparison. Settings are shared by the steps of a test, so
// a value set early still acts on later calls.
std::vector<uint8_t> key_record(uint8_t kind, uint8_t flags, uint8_t code_lo, uint8_t code_hi = 0) {
    std::vector<uint8_t> r(128, 0);
    r[0] = kind;
    r[1] = flags;
    r[6] = code_lo;
    r[7] = code_hi;
    return r;
}

TEST(FxoCreate, FourLinesComeUpOnHookWithTheirLinks) {
    rig::board b;
    std::vector<std::unique_ptr<rig::mg_peer>> mg;
    for (int i = 0; i < 4; ++i) mg.push_back(std::make_unique<rig::mg_peer>(b.sb, i));
    // A socket file left by an earlier run must not block the bind.
    b.sb.write_file("/tmp/.ippui3", "stale");
    b.set("O_L3_LED", "0x21");

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        fxo_channel* ch = fxo_create(i);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(get_channel_by_id(i), ch);
        EXPECT_EQ(ch->id, i);
        EXPECT_EQ(ch->link->owner, ch);
        EXPECT_EQ(audio_dev.dev[i], &ch->audio);
        EXPECT_EQ(ch->audio.index, i);
        EXPECT_EQ(ch->audio.play_fd, -1);
        EXPECT_GE(ch->audio.ctl_fd, 0);
        EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
        EXPECT_EQ(ch->state_table, fxo_idle_state);
        EXPECT_EQ(ch->in_use, 0);
        EXPECT_NE(ch->led, nullptr);
        struct stat st{};
        ASSERT_EQ(::stat(b.sb.path("/tmp/.ippui" + std::to_string(i)).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Exactly "hu" and a newline, once, on this line's peer only.
        EXPECT_EQ(mg[i]->drain(), std::vector<std::string>{"hu\n"});
        // DSP pins configured: bytes 2-3 hold 0x03C0 little-endian.
        ASSERT_EQ(b.ctl[i].count(ata::board::DSP_REQ_PIN_CONFIG), 1);
        EXPECT_EQ(b.ctl[i].requests.front().arg,
                  (std::vector<uint8_t>{0, 0, 0xC0, 0x03, 0, 0, 0, 0}));
    }
    EXPECT_EQ(get_channel_by_id(2)->led_gpio, 0x21);
    EXPECT_EQ(get_channel_by_id(0)->led_gpio, 0);
}

TEST(FxoCreate, IndexOutsideTheRegistryFailsBeforeTouchingAnything) {
    rig::board b;
    // The registry has ids 0 to 7, so -1 and 8 are the nearest values outside it on either side.
    for (int id : {-1, 8, 9, 1000}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(fxo_create(id), nullptr);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(get_channel_by_id(i), nullptr);
        EXPECT_EQ(audio_dev.dev[i], nullptr);
        // Zero opens on each device shows that the index is checked before a device is touched.
        EXPECT_EQ(b.ctl[i].opens, 0);
    }
}

TEST(FxoCreate, MissingControlDeviceLeavesTheLineWaitingUntilItAnswers) {
    rig::recording_double ctl;  // outlives the sandbox, which removes it
    ata::test::sandbox sb;
    sb.mkdirs("/tmp");
    rig::mg_peer mg(sb, 0);
    app_wire_hooks();
    coordinator_init();
    audio_dev_init();
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(sb.logged("/dev/vpdspctl0:"));
    EXPECT_EQ(get_channel_by_id(0), ch);
    EXPECT_STREQ(ch->state_name, "FXO NO SERVICE STATE");
    EXPECT_EQ(getsyscfg("STATUS_LINE0"), std::string("LOGOUT"));
    const int fd = ch->audio.ctl_fd;
    ASSERT_GE(fd, 0);  // a number of its own, kept by whoever took it
    sb.advance(LINE_NODES_RETRY_MS);
    EXPECT_STREQ(ch->state_name, "FXO NO SERVICE STATE");

    // The node's server comes up: within a second the line is idle, on the same number.
    ata::install_device_double("/dev/vpdspctl0", &ctl);
    mg.drain();
    sb.advance(LINE_NODES_RETRY_MS);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(ch->audio.ctl_fd, fd);
    EXPECT_EQ(ctl.opens, 1);
    EXPECT_EQ(ctl.count(ata::board::DSP_REQ_PIN_CONFIG), 1);
    EXPECT_EQ(mg.drain(), std::vector<std::string>{"hu\n"});
    // Its records reach the line under that number.
    auto r = key_record(0xEA, 0x00, 4);
    rig::attach_probe(ch);
    ctl.feed(r.data(), r.size());
    for (int i = 0; i < 4 && sb.poll(0) > 0; ++i) {
    }
    EXPECT_EQ(seen(), (std::vector<seen_event>{{"DTMFKeyPress", "4"}}));
    fxo_destroy_for_tests(ch);
}

TEST(FxoCreate, LinkThatCannotBeBoundIsBoundOnceItCan) {
    rig::board b;
    // ROOT/tmp/.ippui0 cannot be bound when ROOT/tmp is a plain file.
    ASSERT_EQ(::rmdir(b.sb.path("/tmp").c_str()), 0);
    b.sb.write_file("/tmp", "not a folder");
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->link->sock, -1);
    EXPECT_STREQ(ch->state_name, "FXO NO SERVICE STATE");
    EXPECT_TRUE(b.sb.logged("line 0: /tmp/.ippui0 does not answer"));
    b.sb.advance(LINE_NODES_RETRY_MS);
    EXPECT_EQ(ch->link->sock, -1);

    ASSERT_EQ(::unlink(b.sb.path("/tmp").c_str()), 0);
    b.sb.mkdirs("/tmp");
    rig::mg_peer mg(b.sb, 0);
    b.sb.advance(LINE_NODES_RETRY_MS);
    ASSERT_GE(ch->link->sock, 0);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(mg.drain(), std::vector<std::string>{"hu\n"});
    // The media process is heard again.
    ASSERT_TRUE(mg.send("SVRD\n"));
    b.pump();
    EXPECT_EQ(ch->login, 1);
}

struct KeyCase {
    const char* name;
    std::vector<uint8_t> record;
    std::vector<seen_event> want;
};

// A record counts as a key when byte 0 is 0xEA and bit 0x10 of byte 1 is clear; byte 6 then gives
// the key. Flags 0x13 contain 0x10, so that record is a release and gives no event, while 0x01
// does not and key 9 is reported. Codes 0 to 9 are digits, 10 is star, 11 is pound, and 12 gives
// nothing.
TEST(FxoKeys, ReportsBecomeKeyEvents) {
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    const KeyCase cases[] = {
        {"digit 5", key_record(0xEA, 0x00, 5), {{"DTMFKeyPress", "5"}}},
        {"digit 0", key_record(0xEA, 0x00, 0), {{"DTMFKeyPress", "0"}}},
        {"release", key_record(0xEA, 0x10, 5), {}},
        {"release with other bits", key_record(0xEA, 0x13, 5), {}},
        {"other bits", key_record(0xEA, 0x01, 9), {{"DTMFKeyPress", "9"}}},
        {"star", key_record(0xEA, 0x00, 10), {{"StarKeyPress", "*"}}},
        {"pound", key_record(0xEA, 0x00, 11), {{"PoundKeyPress", "#"}}},
        {"code 12", key_record(0xEA, 0x00, 12), {}},
        {"not a key report", key_record(0xEB, 0x00, 5), {}},
        {"short record", {0xEA, 0x00, 0, 0}, {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole event list is compared below, so each case needs a freshly attached probe with
        // no events left from the case before.
        rig::attach_probe(ch);
        // The size comes from the record itself, so the short case delivers 4 bytes and ends
        // before byte 6, where the key code would be.
        b.ctl[0].feed(c.record.data(), c.record.size());
        b.pump();
        EXPECT_EQ(seen(), c.want);
    }
    EXPECT_TRUE(b.sb.logged("dtmf detected: 5"));
    EXPECT_TRUE(b.sb.logged("key=11 #"));
}

TEST(FxoKeys, OnlyTheLowByteCountsAndMediaKeysWin) {
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    rig::attach_probe(ch);
    // 0x10A keeps its low byte 0x0A, which is 10, the star key. 0x1FF becomes 255 and, like 12,
    // matches no key, so one event remains from the three calls.
    fxo_channel_processKey(ch, 0x10A);
    fxo_channel_processKey(ch, 12);
    fxo_channel_processKey(ch, 0x1FF);
    EXPECT_EQ(seen(), (std::vector<seen_event>{{"StarKeyPress", "*"}}));
    // While ipp_keys is set, none of the codes 0 to 11 may raise an event, although each of them
    // is a valid key.
    ch->ipp_keys = 1;
    seen().clear();
    for (uint32_t k = 0; k <= 11; ++k) fxo_channel_processKey(ch, k);
    EXPECT_TRUE(seen().empty());
}

// With voip_auth set the key event is still delivered, since the password has to be collected, and
// just the log text is held back. The two strings looked for have the form that ordinary keys
// leave in the log.
TEST(FxoKeys, KeysOfAPasswordAreNotLogged) {
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    rig::attach_probe(ch);
    ch->voip_auth = 1;
    auto r = key_record(0xEA, 0x00, 7);
    b.ctl[0].feed(r.data(), r.size());
    b.pump();
    EXPECT_EQ(seen(), (std::vector<seen_event>{{"DTMFKeyPress", "7"}}));
    EXPECT_FALSE(b.sb.logged("dtmf detected: 7"));
    EXPECT_FALSE(b.sb.logged("key=7"));
}

TEST(FxoKeys, FailedReadsNeverEndTheProcess) {
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);  // empty: every read fails with EAGAIN
    for (int i = 0; i < 300; ++i) fxo_callback(ch, 1, p[0]);
    EXPECT_EQ(fxo_read_failures(), 300);
    // A good read in between starts the count afresh; the line served on throughout.
    uint8_t rec[128] = {};
    ASSERT_EQ(::write(p[1], rec, sizeof rec), 128);
    fxo_callback(ch, 1, p[0]);
    EXPECT_EQ(fxo_read_failures(), 0);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    ::close(p[0]);
    ::close(p[1]);
}

// The process that serves the DSP nodes is killed in a call: the call is released, the line
// waits (logged out, its state told), and serves again once the node answers.
TEST(FxoKeys, ControlDeviceThatHangsUpPutsTheLineOutOfServiceUntilItAnswers) {
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    const int fd = ch->audio.ctl_fd;
    mg.drain();
    fxo_hook_up(ch, 1);
    ASSERT_EQ(mg.drain(), std::vector<std::string>{"hd\n"});

    ::close(b.ctl[0].peer_fd);
    b.ctl[0].peer_fd = -1;
    b.pump();
    EXPECT_STREQ(ch->state_name, "FXO NO SERVICE STATE");
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(mg.drain(), std::vector<std::string>{"hu\n"});
    EXPECT_EQ(getsyscfg("STATUS_LINE0"), std::string("LOGOUT"));
    EXPECT_TRUE(b.sb.logged("FAILED: read /dev/vpdspctl0: Input/output error"));
    EXPECT_TRUE(b.sb.logged("call released, the line waits for it"));
    // Nothing is readable any more: the loop does not spin on the dead node.
    EXPECT_EQ(b.sb.poll(0), 0);
    // A GSM call that rings now is refused at once, not forwarded.
    ata_emit_event(ch, "GSMIncoming", const_cast<char*>("5551234"));
    EXPECT_TRUE(b.sb.logged("FAILED: line 0 waits for its nodes: GSM call refused"));
    EXPECT_TRUE(mg.drain().empty());

    // Not there yet: it stays waiting; there again: idle on the same number.
    ata::install_device_double("/dev/vpdspctl0", nullptr);
    b.sb.advance(LINE_NODES_RETRY_MS);
    EXPECT_STREQ(ch->state_name, "FXO NO SERVICE STATE");
    ata::install_device_double("/dev/vpdspctl0", &b.ctl[0]);
    b.sb.advance(LINE_NODES_RETRY_MS);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(ch->audio.ctl_fd, fd);
    EXPECT_EQ(b.ctl[0].opens, 2);
    EXPECT_EQ(mg.drain(), std::vector<std::string>{"hu\n"});
    EXPECT_TRUE(b.sb.logged("line 0: its nodes answer again, the line serves calls"));

    // Gone once more; the media process that serves it comes back and says so on the link:
    // the line tries at once, not a second later.
    ::close(b.ctl[0].peer_fd);
    b.ctl[0].peer_fd = -1;
    b.pump();
    ASSERT_STREQ(ch->state_name, "FXO NO SERVICE STATE");
    ASSERT_TRUE(mg.send("SVRD\n"));
    b.pump();
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(ch->login, 1);
    EXPECT_EQ(b.ctl[0].opens, 3);
}

TEST(FxoLine, HookUpAndDownSendTheirTextsAndDriveTheLed) {
    rig::board b;
    b.set("TELPORT", "4");
    b.set("LED_BLINKING", "1");
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    ASSERT_NE(ch->led, nullptr);
    mg.drain();

    // With 0 as second argument the line is taken and the LED lit without a text to the media
    // process; with 1, as further down, "hd" is sent as well.
    fxo_hook_up(ch, 0);
    EXPECT_TRUE(mg.drain().empty());
    EXPECT_EQ(ch->in_use, 1);
    EXPECT_STREQ(ch->led->state_name, LED_ON);

    // Both fields are filled by hand so that the hook-down has something to clear.
    ch->forwarding = 1;
    ch->caller_id = "0123";
    fxo_hook_down(ch);
    EXPECT_EQ(mg.drain(), std::vector<std::string>{"hu\n"});
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(ch->forwarding, 0);
    EXPECT_FALSE(ch->caller_id.has_value());
    EXPECT_STREQ(ch->led->state_name, LED_BLINKING);

    // Hook-up clears the forwarding flag too, so code that wants the flag set must set it after
    // calling fxo_hook_up.
    ch->forwarding = 1;
    fxo_hook_up(ch, 1);
    EXPECT_EQ(mg.drain(), std::vector<std::string>{"hd\n"});
    EXPECT_EQ(ch->forwarding, 0);
}

TEST(FxoLine, CallerNumberIsSentOnlyWhenForwardingIsOnAndUsedUpEitherWay) {
    struct Case {
        const char* endpoint;
        const char* h323_cid;
        const char* sip_cid;
        bool sent;
    };
    // H323 looks at H323_CID_FW alone, where "0" stops the number. SIP and OTHER look at
    // SIP_CID_FW_MODE, where "DISABLE" stops it. The rows with the other protocol's key set show
    // that it is ignored, and with no settings at all the number is sent.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, true},  {"SIP", nullptr, "DISABLE", false},
        {"SIP", "0", nullptr, true},        {"H323", "0", nullptr, false},
        {"H323", nullptr, "DISABLE", true}, {"H323", "1", nullptr, true},
        {"OTHER", nullptr, "DISABLE", false},
    };
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint ? c.endpoint : "-") + "/" +
                     (c.h323_cid ? c.h323_cid : "-") + "/" + (c.sip_cid ? c.sip_cid : "-"));
        for (auto [k, v] : {std::pair{"ENDPOINT_TYPE", c.endpoint},
                            std::pair{"H323_CID_FW", c.h323_cid},
                            std::pair{"SIP_CID_FW_MODE", c.sip_cid}}) {
            // A null removes the key, so a value from the previous row cannot decide this one.
            if (v != nullptr) setsyscfg(k, v); else unsetsyscfg(k);
        }
        mg.drain();
        ch->caller_id = "13800138000";
        send_call_party_id(ch);
        EXPECT_FALSE(ch->caller_id.has_value());
        EXPECT_EQ(mg.drain(), c.sent ? std::vector<std::string>{"RPID 13800138000\n"}
                                     : std::vector<std::string>{});
        send_call_party_id(ch);  // nothing stored: nothing sent
        EXPECT_TRUE(mg.drain().empty());
    }
    // The text is cut to the 127 characters of its buffer.
    unsetsyscfg("ENDPOINT_TYPE");
    // The last row left OTHER and DISABLE behind, and with those the long number would be dropped
    // unsent.
    unsetsyscfg("SIP_CID_FW_MODE");
    ch->caller_id = std::string(300, '7');
    send_call_party_id(ch);
    auto got = mg.drain();
    ASSERT_EQ(got.size(), 1u);
    // "RPID " takes 5 of the 127 characters, which leaves 122 digits. The newline is added after
    // the cut, so the message still ends properly.
    EXPECT_EQ(got[0], "RPID " + std::string(122, '7') + "\n");
}

TEST(FxoLine, PredefinedForward) {
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    mg.drain();

    // A missing number and an empty one both return 0 and leave the line untouched, so the caller
    // can go on as if no forward was set.
    EXPECT_EQ(fxo_mode_predefined_dial(ch), 0);
    b.set("L1_FW_NUM_TO_VOIP", "");
    EXPECT_EQ(fxo_mode_predefined_dial(ch), 0);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_TRUE(mg.drain().empty());

    b.set("L1_FW_NUM_TO_VOIP", "801");
    b.set("L2_FW_NUM_TO_VOIP", "999");  // another line's number
    ch->caller_id = "555";
    EXPECT_EQ(fxo_mode_predefined_dial(ch), 1);
    EXPECT_EQ(mg.drain(), (std::vector<std::string>{"hd\n", "RPID 555\n", "801\n"}));
    EXPECT_EQ(ch->in_use, 2);
    EXPECT_EQ(ch->forwarding, 1);
}

TEST(FxoLine, DialOut) {
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    mg.drain();

    // Nothing to dial: not even the caller's number goes out.
    char empty[128] = "";
    // The stored number has to survive the refused dial, because the next call sends it.
    ch->caller_id = "555";
    EXPECT_EQ(fxo_dial_out(ch, empty), -1);
    EXPECT_TRUE(mg.drain().empty());
    EXPECT_TRUE(ch->caller_id.has_value());

    char number[128] = "8001234";
    // The result is the number of bytes sent for the dialled text, newline included: 7 digits and
    // 1 make 8. The caller's number is not counted.
    EXPECT_EQ(fxo_dial_out(ch, number), 8);
    EXPECT_EQ(mg.drain(), (std::vector<std::string>{"RPID 555\n", "8001234\n"}));
    EXPECT_TRUE(b.sb.logged("fxo dial out8001234"));

    // A star code the gateway knows is carried out here; one it does not know is dialled.
    char star[128] = "*00";
    // A star code handled here returns 0, which sets it apart from a dialled number (above 0) and
    // from a failure (-1).
    EXPECT_EQ(fxo_dial_out(ch, star), 0);
    EXPECT_TRUE(mg.drain().empty());
    EXPECT_TRUE(b.sb.logged("res=2 fxo dial out*00"));
    char unknown[128] = "*99";
    EXPECT_EQ(fxo_dial_out(ch, unknown), 4);
    EXPECT_EQ(mg.drain(), std::vector<std::string>{"*99\n"});

    // The line's VoIP plan rewrites the number before it is sent; matching state is reset.
    b.set("L1_V_DIGIT_MAP", "9:-9");
    ch->match_exact = 1;
    char prefixed[128] = "98001";
    // The plan "9:-9" takes the leading 9 off 98001, so 8001 and a newline go out, 5 bytes in all.
    EXPECT_EQ(fxo_dial_out(ch, prefixed), 5);
    EXPECT_EQ(mg.drain(), std::vector<std::string>{"8001\n"});
    EXPECT_EQ(ch->match_exact, 0);
    EXPECT_TRUE(ch->match_plan.empty());

    // With caller-id forwarding off the stored number is dropped unsent.
    b.set("SIP_CID_FW_MODE", "DISABLE");
    ch->caller_id = "777";
    char n2[128] = "123";
    // The plan from the step before is still set, but 123 does not start with 9 and goes out
    // unchanged.
    EXPECT_EQ(fxo_dial_out(ch, n2), 4);
    EXPECT_EQ(mg.drain(), std::vector<std::string>{"123\n"});
    EXPECT_FALSE(ch->caller_id.has_value());

    // The media process is gone: the failure is handed on.
    mg.close_now();
    char n3[128] = "123";
    // A failed send gives the same -1 as an empty number, so the result alone does not tell the
    // two apart.
    EXPECT_EQ(fxo_dial_out(ch, n3), -1);
}

}  // namespace
