// The console on a real pty: what each module line leads to, command framing, the ring
// announcement and the silence watch.
#include <gtest/gtest.h>

#include "gsm_env.hpp"

using gsm_test::env;
using gsm_test::line_events;

namespace {

using strings = std::vector<std::string>;

}  // namespace

// The port is opened without starting the machine, so the test sees only what tty_init and
// tty_close do to a gsm_port.
TEST(console, opens_the_port_once_as_a_raw_9600_terminal) {
    env e;
    gsm_port port;
    int fd = tty_init(port);
    ASSERT_GT(fd, 0);
    // A second call on an open port returns 0, not the descriptor again. That is why the first
    // result is checked with "greater than 0": a 0 would mean that nothing new was opened.
    EXPECT_EQ(tty_init(port), 0);
    // The settings are read back through the descriptor, so the checks see what the terminal
    // really holds, not what tty_init asked for.
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    EXPECT_EQ(tio.c_iflag, 0u);
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    // CSIZE masks a field of several bits, so the masked value is compared with CS8 as a whole. A
    // check for nonzero would also pass with CS7.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // CLOCAL makes the port ignore the modem control lines, and CREAD turns the receiver on;
    // without CREAD no line from the module would be read.
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    tty_close(port);
    EXPECT_EQ(port.tty_fd, -1);
}

TEST(console, missing_port_fails_and_nothing_breaks) {
    // A bare sandbox takes the place of env here, so there is no port to open and tty_init has to
    // take its failure path.
    ata::test::sandbox sb;
    gsm_port port;
    EXPECT_EQ(tty_init(port), -1);
    // The failed open leaves the same -1 that tty_close leaves, and the write below runs on a port
    // in just that state.
    EXPECT_EQ(port.tty_fd, -1);
    gsm_write(port, "AT");  // goes nowhere, must not crash
}

TEST(console, module_lines_lead_to_events_and_settings) {
    struct row {
        const char* label;
        // A '|' in the bytes is not sent: it marks where the line is cut into two writes.
        const char* bytes;
        strings line_events;
        const char* key;     // setting to check, or null
        const char* value;
        int login;           // gsm_login afterwards, -1: unchanged from 7
    };
    // In the registration rows the number after the comma decides: 1 and 5 give LOGIN, 2 gives
    // LOGOUT. "+CREG: 1" has no comma, so nothing is stored, although 1 would mean registered. The
    // signal is the text between colon and comma with its space kept, so "+CSQ: 23,99" stores "
    // 23".
    const row rows[] = {
        {"registered at home", "+CREG: 0,1\r\n", {}, "GSM_STATUS", "LOGIN", 1},
        {"roaming", "+CREG: 0,5\r\n", {}, "GSM_STATUS", "LOGIN", 1},
        {"searching", "+CREG: 0,2\r\n", {}, "GSM_STATUS", "LOGOUT", 0},
        {"unsolicited creg without comma", "+CREG: 1\r\n", {}, "GSM_STATUS", "<missing>", -1},
        {"signal", "+CSQ: 23,99\r\n", {}, "GSM_SIGNAL", " 23", -1},
        {"signal lower case", "+csq: 18,99\r\n", {}, "GSM_SIGNAL", " 18", -1},
        {"signal without comma", "+CSQ: 18\r\n", {}, "GSM_SIGNAL", "<missing>", -1},
        {"phone idle", "+CPAS: 0\r\n", {"GSMIdle"}, nullptr, nullptr, -1},
        {"phone in call", "+CPAS: 4\r\n", {"GSMInCalling"}, nullptr, nullptr, -1},
        {"phone ringing", "+CPAS: 3\r\n", {"GSMInUsed"}, nullptr, nullptr, -1},
        {"cpas without value", "+CPAS\r\n", {}, nullptr, nullptr, -1},
        {"far end hung up", "NO CARRIER\r\n", {"GSMDropCall"}, nullptr, nullptr, 1},
        {"busy", "BUSY\r\n", {"GSMDropCall"}, nullptr, nullptr, 1},
        {"no answer", "NO ANSWER\r\n", {"GSMDropCall"}, nullptr, nullptr, 1},
        {"ok", "OK\r\n", {}, nullptr, nullptr, -1},
        {"creg reply split over two reads", "+CRE|G: 0,1\r\n", {}, "GSM_STATUS", "LOGIN", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        ASSERT_NE(e.start(), nullptr);
        // 7 is a value that no row expects as a result, so a row with -1 shows that its line left
        // gsm_login alone, and a row with 0 or 1 that it was written.
        gsm->gsm_login = 7;
        std::string_view bytes = r.bytes;
        std::size_t bar = bytes.find('|');
        if (bar != std::string_view::npos) {
            e.say(bytes.substr(0, bar));
            // Half a line must lead to nothing; only the rest, with its line end, completes it.
            EXPECT_TRUE(line_events().empty());
            e.say(bytes.substr(bar + 1));
        } else {
            e.say(bytes);
        }
        EXPECT_EQ(line_events(), r.line_events);
        if (r.key != nullptr) {
            EXPECT_EQ(e.setting(r.key), r.value);
        }
        EXPECT_EQ(gsm->gsm_login, r.login < 0 ? 7 : r.login);
        // A value left over from one row would fail a later one that expects "<missing>", such as
        // the row after "searching".
        unsetsyscfg("GSM_STATUS");
        unsetsyscfg("GSM_SIGNAL");
        env::drop_module();  // the next row opens its own pty
    }
}

TEST(console, ring_is_announced_at_its_caller_number_or_after_the_wait) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    e.say("SIMCOM_SIM800\r\n");
    ASSERT_STREQ(gsm->state_name, "GSM IDLE STATE");
    // A number left from an earlier call: the ring has to clear it, or the new call could be shown
    // with the old caller.
    gsm->caller = "old";

    e.say("\r\nRING\r\n");
    // The ring alone clears the caller and sets gsm_login to 1 but announces nothing yet, since
    // the number may still follow.
    EXPECT_FALSE(gsm->caller.has_value());
    EXPECT_EQ(gsm->gsm_login, 1);
    EXPECT_TRUE(line_events().empty());
    // The number announces the call at once, with it.
    e.say("\r\n+CLIP: \"7654321\",129,\"\",,\"\",0\r\n");
    EXPECT_EQ(gsm->caller.value_or(""), "7654321");
    EXPECT_TRUE(e.sb.logged("CID=7654321"));
    EXPECT_EQ(line_events(), strings{"GSMIncoming"});
    EXPECT_STREQ(gsm->state_name, "GSM PRE IN CALL STATE");
    e.sb.advance(1000);
    EXPECT_EQ(line_events().size(), 1u) << "announced once per ring";
    env::drop_module();
    // One env serves the whole test, so the events seen so far are cleared by hand before the next
    // module starts.
    line_events().clear();

    // Without a number the call is announced once the wait is over ("GSM_CLIP_WAIT").
    for (const char* wait : {"", "1500"}) {
        SCOPED_TRACE(wait);
        setsyscfg("GSM_CLIP_WAIT", wait);
        ASSERT_NE(e.start(), nullptr);
        e.say("SIMCOM_SIM800\r\n");
        // An empty setting falls back to GSM_CALL_IN_MS.
        const int ms = wait[0] == '\0' ? GSM_CALL_IN_MS : 1500;
        e.say("\r\nRING\r\n");
        // The wait is checked to the millisecond: with "1500" there is no event at 1499 ms and one
        // at 1500 ms.
        e.sb.advance(ms - 1);
        EXPECT_TRUE(line_events().empty());
        e.sb.advance(1);
        EXPECT_EQ(line_events(), strings{"GSMIncoming"});
        EXPECT_STREQ(gsm->state_name, "GSM PRE IN CALL STATE");
        env::drop_module();
        line_events().clear();
    }
}

TEST(console, ring_is_ignored_while_incoming_calls_are_disabled) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    setsyscfg("L1_DISABLE_IN", "1");
    // An accepted ring would clear the caller and set gsm_login to 1, so these two starting values
    // show that the ring was dropped before it changed either.
    gsm->caller = "kept";
    gsm->gsm_login = 0;
    e.say("ring\r\n");
    e.sb.advance(1000);
    EXPECT_TRUE(line_events().empty());
    EXPECT_EQ(gsm->caller.value_or(""), "kept");
    EXPECT_EQ(gsm->gsm_login, 0);
    EXPECT_NE(gsm->tty_timer, nullptr);  // the line still counted as the module speaking
}

TEST(console, caller_number_carries_only_dialable_characters) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    // The space, the semicolon and the letters are dropped, so "+44 77;ATH" becomes "+4477" and no
    // command text travels along in a number.
    e.say("+CLIP: \"+44 77;ATH\",145\r\n");
    EXPECT_EQ(gsm->caller.value_or("<none>"), "+4477");
    e.say("+CLIP: \"\",128\r\n");
    EXPECT_EQ(gsm->caller.value_or("<none>"), "");
}

TEST(console, message_text_follows_its_cmt_line_only) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    e.say("+CMT: \"+1234\",,\"26/01/01,00:00:00+00\"\r\n");
    // The header alone logs nothing; it only makes the next line the message.
    EXPECT_FALSE(e.sb.logged("SMS="));
    e.say("INFO\r\n");
    EXPECT_TRUE(e.sb.logged("SMS=INFO"));
    // The same text without a header is an ordinary line, so the count stays at 1.
    e.say("INFO\r\n");
    EXPECT_EQ(e.sb.count_logged("SMS=INFO"), 1);
    // The status reply goes to the message's sender.
    bool to_sender = false;
    // The whole queue is searched, as the reply may stand behind other commands.
    for (datalist_node* n = datalist_first(gsm->cmd_queue); n != nullptr; n = datalist_next(n))
        to_sender |= static_cast<gsm_cmd*>(datalist_itdata(n))->text == "AT+CMGS=\"+1234\"";
    EXPECT_TRUE(to_sender);

    // The line after the header is the message whatever it says: a text "NO CARRIER" ends no
    // call, a text "RING" rings none.
    line_events().clear();
    e.say("+CMT: \"+1234\",,\"26/01/01,00:00:00+00\"\r\nNO CARRIER\r\n");
    e.say("+CMT: \"+1234\",,\"26/01/01,00:00:00+00\"\r\nRING\r\n");
    // The wait of a ring is let run out, so a "RING" wrongly taken for a call would have been
    // announced by now.
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_TRUE(line_events().empty()) << ::testing::PrintToString(line_events());
    EXPECT_TRUE(e.sb.logged("SMS=NO CARRIER"));
    // A header without a sender: its message is dropped, never taken for the last sender's.
    e.say("+CMT: ,,\"26/01/01,00:00:00+00\"\r\nINFO\r\n");
    // Still the one "INFO" from the first message, so neither the unheaded line nor the message
    // without a sender was logged.
    EXPECT_EQ(e.sb.count_logged("SMS=INFO"), 1);
}

TEST(console, written_commands_are_framed_and_cut_at_125) {
    env e;
    gsm_port port;
    // The test opens the port itself and starts no machine, so whatever is heard was written by
    // the calls below.
    ASSERT_GT(tty_init(port), 0);
    gsm_write(port, "AT+CSQ");
    EXPECT_EQ(e.heard(), "AT+CSQ\r\n");
    // The cut comes before the line end is added: of 200 characters 125 go out, then "\r\n", 127
    // bytes in all. A command that was cut still ends as a line.
    gsm_write(port, std::string(200, 'A').c_str());
    EXPECT_EQ(e.heard(), std::string(125, 'A') + "\r\n");
    // Empty and null commands write nothing, not even a bare line end.
    gsm_write(port, "");
    gsm_write(port, nullptr);
    EXPECT_EQ(e.heard(), "");
    tty_close(port);
}

TEST(console, silent_module_is_reported_once_after_15s) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    e.sb.advance(60000);  // never spoke: no watch; one power pulse from the model timeout
    ASSERT_EQ(e.sb.count_logged("power h"), 1);
    ASSERT_STREQ(gsm->state_name, "GSM IDLE STATE");

    e.say("OK\r\n");
    // The watch counts from the last line: nothing has happened at 14999 ms, and one millisecond
    // later the module counts as silent.
    e.sb.advance(14999);
    EXPECT_EQ(e.sb.count_logged("power h"), 1);
    EXPECT_EQ(e.setting("GSM_STATUS"), "<missing>");
    e.sb.advance(1);  // GSMDiscnt: disconnect, then a power pulse 1 s later
    EXPECT_EQ(e.setting("GSM_STATUS"), "LOGOUT");
    EXPECT_STREQ(gsm->state_name, "GSM INIT STATE");
    e.sb.advance(1000);
    EXPECT_EQ(e.sb.count_logged("power h"), 2);
    // Two more minutes of silence bring no further pulse, because only a new line from the module
    // starts the watch again.
    e.sb.advance(120000);
    EXPECT_EQ(e.sb.count_logged("power h"), 2);
    EXPECT_STREQ(gsm->state_name, "GSM IDLE STATE");

    e.say("OK\r\n");  // speaks again, falls silent again
    e.sb.advance(15000);
    EXPECT_STREQ(gsm->state_name, "GSM INIT STATE");
}

TEST(console, burst_of_600_bytes_on_the_port) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    std::string burst;
    // Each of these lines is 10 bytes long, so 45 of them make 450.
    for (int i = 0; i < 45; ++i) burst += "+CPAS: 0\r\n";  // 450 bytes
    burst += "+CREG: 0,1\r\n";                             // 462
    // This blank line fills bytes 462 to 589, so the end of a 512-byte read falls inside it. It
    // leads to no event itself, but the "+CPAS: 3" behind it is only recognised if the two parts
    // are joined properly.
    burst += std::string(126, ' ') + "\r\n";             // 590
    burst += "+CPAS: 3\r\n";                              // 600
    ASSERT_EQ(burst.size(), 600u);
    e.say(burst);
    // The first read of 512 bytes ends inside a line: every line comes whole all the same.
    strings want(45, "GSMIdle");
    want.push_back("GSMInUsed");
    // The whole list is compared, so a lost, doubled or reordered line fails the test.
    EXPECT_EQ(line_events(), want);
    EXPECT_EQ(e.setting("GSM_STATUS"), "LOGIN");
}
