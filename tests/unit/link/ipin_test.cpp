// The control pipe over a real FIFO under the test root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/wiring.hpp"
#include "../channel/line_rig.hpp"
#include "channel/fxo.hpp"
#include "device/led.hpp"
#include "gsm/gsm.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "link/ipin.hpp"
#include "platform/syscfg.hpp"
#include "util/datalist.hpp"
#include "platform/log_input.hpp"
#include "util/log.hpp"

namespace {

using rig::seen;
using rig::seen_event;

// Copies the module's queue in list order as text and delay, leaving the nodes where they are;
// without a module the result is empty. Callers note the size first and then read from that index,
// which relies on new commands being appended at the end.
std::vector<std::pair<std::string, int>> gsm_queue() {
    std::vector<std::pair<std::string, int>> out;
    if (gsm == nullptr) return out;
    for (datalist_node* n = datalist_first(gsm->cmd_queue); n != nullptr; n = datalist_next(n)) {
        auto* c = static_cast<gsm_cmd*>(datalist_itdata(n));
        out.emplace_back(c->text, c->delay);
    }
    return out;
}

TEST(IpinClassify, FirstTestThatSucceedsDecides) {
    using ata::ipin::command;
    struct Case { const char* line; command want; };
    // NETDOWN, UNPLUG and PLUG match by their beginning, so "PLUGIN" is still plug, and AT does so
    // in either letter case. GSM_DEBUG and STATE must be the whole line in capitals: one CR behind
    // them already gives none. "A" and "NETDOW" show that a word cut short matches nothing.
    for (const Case& c : {Case{"NETDOWN", command::netdown}, Case{"UNPLUG", command::netdown},
                          Case{"UNPLUGGED", command::netdown}, Case{"NETDOWNx", command::netdown},
                          Case{"PLUG", command::plug}, Case{"PLUGIN", command::plug},
                          Case{"at+csq", command::at}, Case{"AT", command::at},
                          Case{"aT+CREG?", command::at}, Case{"GSM_DEBUG", command::gsm_debug},
                          Case{"GSM_DEBUG\r", command::none}, Case{"STATE", command::state},
                          Case{"STATE\r", command::none}, Case{"state", command::none},
                          Case{"A", command::none}, Case{"", command::none},
                          Case{"NETDOW", command::none}}) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ata::ipin::classify(c.line), c.want);
    }
    // One CR at the very end passes, as a CR LF writer leaves it there. A CR further in would end
    // the command and start a second one, Ctrl-Z ends a message text on a modem and ESC abandons
    // it, so those three lines are refused.
    EXPECT_TRUE(ata::ipin::at_line_safe("AT+CSQ"));
    EXPECT_TRUE(ata::ipin::at_line_safe("AT+CSQ\r"));
    EXPECT_FALSE(ata::ipin::at_line_safe("AT+CSQ\rATD123;"));
    EXPECT_FALSE(ata::ipin::at_line_safe("AT+CMGS=\"1\"\x1a"));
    EXPECT_FALSE(ata::ipin::at_line_safe("AT\x1b"));
}

// The sandbox holds no /etc/ipin here, and the init reports that instead of creating the pipe,
// which is why the fixture below makes the FIFO itself.
TEST(Ipin, MissingPipeFails) {
    ata::test::sandbox sb;
    EXPECT_EQ(ipin_callback_init(), -1);
    EXPECT_TRUE(sb.logged("SYS ERROR"));
}

struct Pipe : ::testing::Test {
    rig::board b;
    // These stand in for the media process and live as long as the fixture: a line whose send
    // finds no peer is logged out, which would upset the login checks.
    std::vector<std::unique_ptr<rig::mg_peer>> mg;
    int writer = -1;

    void SetUp() override {
        b.sb.mkdirs("/etc");
        ASSERT_EQ(::mkfifo(b.sb.path("/etc/ipin").c_str(), 0600), 0);
        b.set("TELPORT", "4");
        b.set("LED_BLINKING", "2");
        for (int i = 0; i < 4; ++i) {
            mg.push_back(std::make_unique<rig::mg_peer>(b.sb, i));
            ASSERT_NE(fxo_create(i), nullptr);
        }
        fxo_channel* line0 = get_channel_by_id(0);
        ASSERT_NE(ata::test::make_module(line0, line0->audio.ctl_fd), nullptr);  // as the start-up does
        ASSERT_EQ(ipin_callback_init(), 0);
        // A non-blocking open for writing fails with ENXIO while nobody reads the FIFO, so this
        // must follow the init, which opens the reading end.
        writer = ::open(b.sb.path("/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
    }
    void TearDown() override { ::close(writer); }
    // Sends the bytes exactly as given, so the caller supplies any newline, then pumps the board
    // so that the commands have run before the caller looks at their effects.
    void write_pipe(std::string_view bytes) {
        ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        b.pump();
    }
};

TEST_F(Pipe, NetdownLogsEveryExistingLineOut) {
    unsetsyscfg("TELPORT");  // 8 at the pipe: ids 4-7 have no channel and are skipped
    for (int i = 0; i < 4; ++i) {
        fxo_channel* ch = get_channel_by_id(i);
        handle_SVRD_info(ch);
        // The probe goes on after the login, so whatever the login itself emits stays out of the
        // four events counted below.
        rig::attach_probe(ch);
    }
    // Checked beforehand so that the blinking state found later must come from NETDOWN.
    ASSERT_STREQ(get_channel_by_id(0)->led->state_name, LED_NO_BLINKING);
    write_pipe("NETDOWN\n");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        fxo_channel* ch = get_channel_by_id(i);
        EXPECT_EQ(ch->login, 0);
        EXPECT_STREQ(get_syscfg("STATUS_LINE%d", i), "DOWN");
        EXPECT_STREQ(ch->led->state_name, LED_BLINKING);
        EXPECT_EQ(ch->led->period, 100);
    }
    for (int i = 4; i < 8; ++i) EXPECT_EQ(get_syscfg("STATUS_LINE%d", i), nullptr);
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "100");
    EXPECT_EQ(seen().size(), 4u);
    for (const seen_event& e : seen()) EXPECT_EQ(e.event, "UNPLUG");
}

TEST_F(Pipe, TelportLimitsTheLinesVisited) {
    b.set("TELPORT", "2");
    for (int i = 0; i < 4; ++i) get_channel_by_id(i)->login = 1;
    write_pipe("UNPLUGGED\n");
    EXPECT_EQ(get_channel_by_id(1)->login, 0);
    EXPECT_EQ(get_channel_by_id(2)->login, 1);
    EXPECT_EQ(get_syscfg("STATUS_LINE2"), nullptr);
}

TEST_F(Pipe, PlugEmitsToEveryLineAndSetsTheWatchdog) {
    for (int i = 0; i < 4; ++i) rig::attach_probe(get_channel_by_id(i));
    // A different value first, so that the 100 below can only come from the command.
    setsyscfg("WD_TIMER", "1000");
    write_pipe("PLUGIN\n");
    EXPECT_EQ(seen().size(), 4u);
    for (const seen_event& e : seen()) EXPECT_EQ(e.event, "PLUG");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "100");
    // PLUG only tells the lines; it does not mark them as logged in.
    EXPECT_EQ(get_channel_by_id(0)->login, 0);
}

TEST_F(Pipe, AtLinesAreQueuedWholeUnlessTheyHoldAnotherCommand) {
    // The start-up may have queued commands of its own, so the test counts from here.
    size_t before = gsm_queue().size();
    // Four lines in one write: the first two are queued, the CR inside the third and the Ctrl-Z in
    // the fourth get those refused. The count of before + 2 also proves that no front part of a
    // refused line was queued.
    write_pipe("at+csq\nAT+CREG?\r\nAT+CSQ\rATD112;\nAT+CMGS=\"1\"\x1a\n");
    auto q = gsm_queue();
    ASSERT_EQ(q.size(), before + 2);
    EXPECT_EQ(q[before], (std::pair<std::string, int>{"at+csq", 2000}));
    // The CR of a CR LF writer is not part of the command.
    EXPECT_EQ(q[before + 1], (std::pair<std::string, int>{"AT+CREG?", 2000}));
    EXPECT_EQ(b.sb.count_logged("AT line with control characters not queued"), 2);
}

TEST_F(Pipe, PasswordsWrittenIntoThePipeNeverReachTheLog) {
    b.set("ADMIN_PASSWORD", "s3cret");
    b.set("L1_FW_TO_PSTN_PASSWD", "47114711");
    size_t before = gsm_queue().size();
    write_pipe("hello s3cret\nAT+CLCK=\"SC\",1,\"47114711\"\n");
    EXPECT_TRUE(b.sb.logged("hello ****"));
    EXPECT_TRUE(b.sb.logged("AT+CLCK=\"SC\",1,\"****\""));
    // Goes through the whole log, since the command is handled by more than the pipe reader and
    // each message about it must carry the mask too.
    for (const std::string& l : b.sb.logs) {
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        EXPECT_EQ(l.find("47114711"), std::string::npos) << l;
    }
    // The module still gets the operator's command as written.
    auto q = gsm_queue();
    ASSERT_EQ(q.size(), before + 1);
    EXPECT_EQ(q[before].first, "AT+CLCK=\"SC\",1,\"47114711\"");
}

// The allowance limits only the logging. Of the 101 lines written, the first kLogInputBurst are
// logged and the rest, NETDOWN among them, are merely counted; with an allowance of 20 the report
// would name 81. It appears once the report interval has passed.
TEST_F(Pipe, AFloodOfLinesIsLoggedWithinTheAllowanceAndStillCarriedOut) {
    get_channel_by_id(0)->login = 1;
    const int flood = 100;
    for (int i = 0; i < flood; ++i) write_pipe("noise " + std::to_string(i) + "\n");
    write_pipe("NETDOWN\n");
    EXPECT_EQ(get_channel_by_id(0)->login, 0);
    EXPECT_EQ(b.sb.count_logged("noise "), ata::kLogInputBurst);
    b.sb.advance(ata::kLogInputReportMs);
    EXPECT_TRUE(b.sb.logged(std::to_string(flood + 1 - ata::kLogInputBurst) +
                            " lines of pipe input suppressed"));
}

TEST_F(Pipe, DebugAndStateReport) {
    // Starts from a known 0, so the first write shows that a trailing CR keeps GSM_DEBUG from
    // matching and the later 1 shows that the bare word does.
    gsm->port.gsm_debug = 0;
    write_pipe("GSM_DEBUG\r\n");
    EXPECT_EQ(gsm->port.gsm_debug, 0);
    write_pipe("STATE\r\n");
    EXPECT_FALSE(b.sb.logged("ata state="));
    // Two commands in one write, both carried out in order; the last without a newline.
    write_pipe("GSM_DEBUG\nSTATE");
    EXPECT_EQ(gsm->port.gsm_debug, 1);
    EXPECT_TRUE(b.sb.logged("ata state=FXO IDLE STATE"));
    EXPECT_TRUE(b.sb.logged("gsm state=GSM"));
}

TEST_F(Pipe, OverlongLinesAreDroppedAndTheRestStillRuns) {
    get_channel_by_id(0)->login = 1;
    write_pipe(std::string(255, 'x') + "NETDOWN\n");
    // The 255 characters went; what follows them is a line of its own.
    EXPECT_TRUE(b.sb.logged("FAILED: a control-pipe line longer than 255 characters"));
    EXPECT_EQ(get_channel_by_id(0)->login, 0);
    // The daemon keeps its own writer: outside writers closing is no end of file.
    ::close(writer);
    writer = ::open(b.sb.path("/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK);
    get_channel_by_id(0)->login = 1;
    write_pipe("UNPLUG\n");
    EXPECT_EQ(get_channel_by_id(0)->login, 0);
}

// The form is SMS in capitals, a number and a text that is not empty, with single spaces between.
// A quote in the number would close the quoted argument of AT+CMGS early, and a control character
// in the text could end the message and let the rest run as a command.
TEST(IpinSms, ANumberThatFitsACommandAndATextThatCannotEndIt) {
    struct row {
        const char* label;
        std::string line;
        bool ok;
        const char* number;
        const char* text;
    };
    // The literal is split after \x1a because a hex escape takes in every hex digit that follows,
    // and the A of "AT" would be one.
    const row rows[] = {
        {"plain", "SMS +4917012345 Hello there", true, "+4917012345", "Hello there"},
        {"writer's CR", "SMS 5551234 hi\r", true, "5551234", "hi"},
        {"UTF-8 text", "SMS 5551234 Gr\xc3\xbc\xc3\x9f", true, "5551234", "Gr\xc3\xbc\xc3\x9f"},
        {"no text", "SMS 5551234", false, "", ""},
        {"empty text", "SMS 5551234 ", false, "", ""},
        {"quote in the number", "SMS 555\"1234 hi", false, "", ""},
        {"command in the number", "SMS 555;ATD1 hi", false, "", ""},
        {"Ctrl-Z in the text", "SMS 5551234 hi\x1a" "AT+CFUN=0", false, "", ""},
        {"ESC in the text", "SMS 5551234 hi\x1b", false, "", ""},
        {"CR inside the text", "SMS 5551234 a\rATD112;", false, "", ""},
        {"lower case word", "sms 5551234 hi", false, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string_view number, text;
        ASSERT_EQ(ata::ipin::sms_line(r.line, &number, &text), r.ok);
        // For a refused line number and text have no meaning, so those columns stay empty and are
        // not compared.
        if (!r.ok) continue;
        EXPECT_EQ(number, r.number);
        EXPECT_EQ(text, r.text);
    }
    EXPECT_EQ(ata::ipin::classify("SMS 1 x"), ata::ipin::command::sms);
}

TEST_F(Pipe, AnSmsLineQueuesTheMessageAndARefusedOneQueuesNothing) {
    // In text mode the number travels in AT+CMGS and the message follows as an entry of its own,
    // closed by Ctrl-Z. Their order matters, because the module takes the text only after the
    // command. The first of the two lines is refused and adds nothing, hence before + 2.
    gsm->sms_pdu = false;
    size_t before = gsm_queue().size();
    write_pipe("SMS 5551234 hi\x1a" "AT+CFUN=0\nSMS +4917012345 Hello there\r\n");
    auto q = gsm_queue();
    ASSERT_EQ(q.size(), before + 2);
    EXPECT_EQ(q[before].first, "AT+CMGS=\"+4917012345\"");
    EXPECT_EQ(q[before + 1].first, "Hello there\x1a");
    EXPECT_TRUE(b.sb.logged("SMS line not sent"));
}

}  // namespace
