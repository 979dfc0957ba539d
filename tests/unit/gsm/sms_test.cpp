// Short-message commands: status reply, reset and reboot with the password, dial-through,
// relay, and the sending of messages through the queue.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "gsm/pdu.hpp"
#include "gsm/sms.hpp"
#include "platform/call_log.hpp"
#include "gsm_env.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "util/datalist.hpp"
#include "platform/process.hpp"
#include "platform/log_input.hpp"
#include "util/log.hpp"

using gsm_test::env;

namespace {

using strings = std::vector<std::string>;
using queued_cmds = std::vector<std::pair<std::string, int>>;

// Commands queued after the module's own bring-up commands.
queued_cmds queue_after_bring_up() {
    // Walks the queue without taking anything off it, so repeated calls see the same commands and
    // those of successive messages pile up: the second message of a test starts at index 2.
    queued_cmds out;
    int i = 0;
    for (datalist_node* n = datalist_first(gsm->cmd_queue); n != nullptr; n = datalist_next(n)) {
        // Positions in the result count from after these two entries. A further bring-up command
        // would shift the indices and sizes the tests check.
        if (i++ < 2) continue;  // "AT+IPR=9600", "AT+CGMM"
        auto* c = static_cast<gsm_cmd*>(datalist_itdata(n));
        // The text is copied, so the result stays usable after the clock is advanced and the queue
        // drains.
        out.emplace_back(c->text, c->delay);
    }
    return out;
}

// A message arrives as the module prints it.
void receive(env& e, const std::string& sender, const std::string& text) {
    // The sender goes in unescaped, so a quote in it closes the field early, which one test below
    // relies on. The header ends in a bare CR, and the text that follows must bring its own.
    std::string cmt = "+CMT: \"" + sender + "\",,\"26/01/01,00:00:00+00\"\r";
    e.from_module(cmt);
    e.from_module(text);
}

void install_reboot(env& e) {
    e.sb.write_file("/sbin/reboot", "#!/bin/sh\necho ran \"$@\" >> " + e.sb.path("/rebooted") + "\n");
    ::chmod(e.sb.path("/sbin/reboot").c_str(), 0755);
}

// Reaps every child; returns how many there were.
int reap_children() {
    // The wait blocks until a child has ended and fails once none is left, which ends the loop.
    // Calling this before rebooted() therefore makes sure that the script has finished writing its
    // file.
    int n = 0;
    int status = 0;
    while (::waitpid(-1, &status, 0) > 0) ++n;
    return n;
}

// True if the first line is exactly "ran", so a start with arguments does not count. Without the
// file the read fails, the string stays empty and the answer is false.
bool rebooted(env& e) {
    std::ifstream f(e.sb.path("/rebooted"));
    std::string s;
    std::getline(f, s);
    return s == "ran";
}

// The media process's end of line 0's link.
struct mg_peer {
    int fd = -1;
    fxo_channel& line;
    // Keeps a reference to the line of the env, so it must be declared after the env: it is then
    // destroyed first, while the line still exists.
    explicit mg_peer(env& e) : line(e.line) {
        e.sb.mkdirs("/tmp");
        // Datagrams keep message boundaries, one per receive, and non-blocking mode lets
        // received() stop when the queue is empty instead of hanging the test.
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = e.sb.path("/tmp/.ippui_cli0");
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
        // The peer's address is bound before the link is made, so the socket is already there for
        // whatever the link sends.
        e.line.link = callback_create(&e.line, e.line.id, "/tmp/.ippui0");
        if (e.line.link == nullptr) ADD_FAILURE() << "link";
    }
    // Takes down both ends. The link's socket is closed before the link is deleted, as its
    // descriptor is read from the link, and the pointer is cleared so that the line keeps no
    // dangling one.
    ~mg_peer() {
        ::close(fd);
        if (line.link == nullptr) return;
        ::close(line.link->sock);
        delete line.link;
        line.link = nullptr;
    }
    // Drains the socket: a call returns what came since the previous one. Tests use this to check
    // one message at a time, and an empty result means that nothing was sent in between.
    strings received() {
        strings out;
        char buf[1024];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::string m(buf, static_cast<std::size_t>(n));
            // Takes off a single closing line feed, so the expected strings are written without
            // it. A CR that came with the message text stays.
            if (!m.empty() && m.back() == '\n') m.pop_back();
            out.push_back(m);
        }
        return out;
    }
};

}  // namespace

TEST(sms, command_words_and_password_position) {
    struct row {
        const char* text;
        sms_word word;
        const char* password;
    };
    const row rows[] = {
        {"INFO\r", sms_word::info, ""},
        {"info please\r", sms_word::info, ""},
        {"RESET s3cret\r", sms_word::reset, "s3cret"},
        {"reset s3cret\r", sms_word::reset, "s3cret"},
        {"REBOOT s3cret\r", sms_word::reboot, "s3cret"},
        {"Reboot:s3cret\r", sms_word::reboot, "s3cret"},
        {"REBOOT s3 cret\r", sms_word::reboot, "s3 cret"},
        {"REBOOT\r", sms_word::reboot, ""},
        {"REBOOT \r", sms_word::reboot, ""},
        {"RESET", sms_word::reset, ""},
        {"REBOOT s3cret", sms_word::reboot, "s3cret"},  // a PDU's text: no line end
        {"RESET s3cret", sms_word::reset, "s3cret"},
        {" REBOOT s3cret\r", sms_word::reboot, "s3cret"},
        {"\x1bREBOOT s3cret\r", sms_word::reboot, "s3cret"},
        {"\t\r\n\x7f reset s3cret\r", sms_word::reset, "s3cret"},
        {"  info\r", sms_word::info, ""},
        {"x REBOOT s3cret\r", sms_word::other, ""},
        {"REBOO\r", sms_word::other, ""},
        {"12345\r", sms_word::other, ""},
        {"", sms_word::other, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        sms_command c = parse_sms(r.text);
        EXPECT_EQ(c.word, r.word);
        EXPECT_EQ(std::string(c.password), r.password);
    }
    EXPECT_TRUE(secret_equal("s3cret", "s3cret"));
    EXPECT_FALSE(secret_equal("s3cret", "s3cre"));
    EXPECT_FALSE(secret_equal("s3cre", "s3cret"));
    EXPECT_FALSE(secret_equal("s3cret", "S3cret"));
    EXPECT_FALSE(secret_equal("", "x"));
    EXPECT_TRUE(secret_equal("", ""));
}

TEST(sms, info_is_answered_with_the_status_through_cmgs) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    setsyscfg("@version", "ata 0.1.0");
    setsyscfg("@eth0_ip", "192.168.1.10");
    setsyscfg("@eth1_ip", "10.0.0.1");
    setsyscfg("ENDPOINT_TYPE", "SIP");
    setsyscfg("SIP_PHONE_NUMBER", "8001");
    setsyscfg("STATUS_LINE0", "LOGIN");
    receive(e, "+447700900123", "info\r");
    // One message makes two queue entries: the command with the number, then the body closed by
    // Ctrl-Z (0x1a), with the longer delay.
    const queued_cmds want = {
        {"AT+CMGS=\"+447700900123\"", 1000},
        {"ata 0.1.0\n LAN=192.168.1.10\n PC=10.0.0.1\n PROTOCAL=SIP\n NUM=8001\n STATUS=LOGIN\n "
         "\x1a",
         3000},
    };
    EXPECT_EQ(queue_after_bring_up(), want);

    // Not SIP: the H.323 number; missing values show as empty.
    unsetsyscfg("ENDPOINT_TYPE");
    unsetsyscfg("@eth1_ip");
    setsyscfg("H323_PHONE_NUM", "6001");
    receive(e, "5551234", "INFO\r");
    // The clock has not moved, so the first reply is still queued at indices 0 and 1 and the
    // second one is at 2 and 3.
    queued_cmds got = queue_after_bring_up();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].first,
              "ata 0.1.0\n LAN=192.168.1.10\n PC=\n PROTOCAL=H323\n NUM=6001\n STATUS=LOGIN\n "
              "\x1a");
}

TEST(sms, send_sms_frames_the_number_and_keeps_the_ctrl_z) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    EXPECT_EQ(send_sms(gsm, "5551234", "hello", 1), 0);
    EXPECT_EQ(send_sms(gsm, "\"+4477\"", "hi", 0), 0);
    const std::string long_text(300, 'x');
    EXPECT_EQ(send_sms(gsm, "5551234", long_text.c_str(), 1), 0);
    EXPECT_EQ(send_sms(gsm, "5551234", "a\x1a" "ATD999;\x1b", 1), 0);
    std::string utf8;
    for (int i = 0; i < 70; ++i) utf8 += "\xc3\xa9";  // 140 bytes of two-byte characters
    EXPECT_EQ(send_sms(gsm, "5551234", utf8.c_str(), 1), 0);

    queued_cmds got = queue_after_bring_up();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0], (std::pair<std::string, int>{"AT+CMGS=\"5551234\"", 1000}));
    EXPECT_EQ(got[1], (std::pair<std::string, int>{"hello\x1a", 3000}));
    EXPECT_EQ(got[2].first, "AT+CMGS=\"+4477\"");
    EXPECT_EQ(got[3].first, "hi\x1a");
    EXPECT_EQ(got[5].first, std::string(124, 'x') + "\x1a");
    EXPECT_EQ(got[7].first, "aATD999;\x1a");  // cannot end the body early
    EXPECT_EQ(got[9].first, utf8.substr(0, 124) + "\x1a");
    for (const auto& c : got) EXPECT_LE(c.first.size(), GSM_CMD_MAX);

    // What goes on the wire: the body whole, its Ctrl-Z last before CR LF.
    e.sb.advance(60000);
    std::string wire = e.heard(50);
    EXPECT_NE(wire.find(std::string(124, 'x') + "\x1a\r\n"), std::string::npos);
}

TEST(sms, destinations_that_could_end_the_command_are_refused) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    struct row {
        const char* number;
        int quoted;
    };
    const row rows[] = {
        {"555\";ATD123;\"", 1}, {"555\r\nATH", 1}, {"", 1},       {"abc", 1},
        {"5551234", 0},         {"\"555", 0},       {"\"5\"5\"", 0}, {"\"\"", 0},
        {"55512345678901234567890123456789012345678901234567890123456789", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.number);
        EXPECT_EQ(send_sms(gsm, r.number, "x", r.quoted), -1);
    }
    EXPECT_EQ(send_sms(gsm, nullptr, "x", 1), -1);
    EXPECT_EQ(send_sms(gsm, "555", nullptr, 1), -1);
    EXPECT_TRUE(queue_after_bring_up().empty());

    // A sender that is no number gets no status reply; a quote ends the sender field.
    receive(e, "Bank", "INFO\r");
    EXPECT_TRUE(queue_after_bring_up().empty());
    receive(e, "+1\";ATD5;\"", "INFO\r");
    ASSERT_EQ(queue_after_bring_up().size(), 2u);
    EXPECT_EQ(queue_after_bring_up()[0].first, "AT+CMGS=\"+1\"");
}

TEST(sms, reboot_and_reset_need_the_password_which_never_shows_in_the_logs) {
    struct row {
        const char* label;
        const char* password;  // "ADMIN_PASSWORD", null: missing
        const char* text;
        bool reboots;
    };
    const row rows[] = {
        {"right password", "s3cret", "REBOOT s3cret\r", true},
        {"lower case word", "s3cret", "reboot s3cret\r", true},
        {"wrong password", "s3cret", "REBOOT s3cre7\r", false},
        {"prefix of the password", "s3cret", "REBOOT s3cre\r", false},
        {"password and more", "s3cret", "REBOOT s3cret1\r", false},
        {"no password given", "s3cret", "REBOOT\r", false},
        {"no password set", nullptr, "REBOOT s3cret\r", false},
        {"empty password set", "", "REBOOT \r", false},
        {"leading blank", "s3cret", " REBOOT s3cret\r", true},
        {"leading escape", "s3cret", "\x1bREBOOT s3cret\r", true},
        {"leading blank, wrong password", "s3cret", "  REBOOT s3cre7\r", false},
        // A message read from a PDU carries no line end: its last character is the password's.
        {"no line end, right password", "s3cret", "REBOOT s3cret", true},
        {"no line end, password short by one", "s3cret", "REBOOT s3cre", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        install_reboot(e);
        if (r.password != nullptr) setsyscfg("ADMIN_PASSWORD", r.password);
        ASSERT_NE(e.start(), nullptr);
        ASSERT_EQ(gsm->port.gsm_debug, 1);
        receive(e, "+1234", r.text);
        EXPECT_EQ(reap_children(), r.reboots ? 1 : 0);
        EXPECT_EQ(rebooted(e), r.reboots);
        EXPECT_EQ(e.sb.logged("rebooting..."), r.reboots);
        EXPECT_TRUE(e.sb.logged("SMS=REBOOT ****") || e.sb.logged("SMS=reboot ****"));
        for (const std::string& l : e.sb.logs) {
            EXPECT_EQ(l.find("s3cre"), std::string::npos) << l;
        }
    }
}

// Passwords of the store, chosen so that no process id in a log prefix can look like one.
void set_passwords() {
    setsyscfg("ADMIN_PASSWORD", "s3cret");
    setsyscfg("L1_FW_TO_PSTN_PASSWD", "47114711");
    setsyscfg("L1_FW_TO_VOIP_PASSWD", "08150815");
}

// Knows the same three values that set_passwords() stores; a change to one of the functions needs
// the same change in the other.
bool holds_password(const std::string& s) {
    return s.find("s3cret") != std::string::npos || s.find("47114711") != std::string::npos ||
           s.find("08150815") != std::string::npos;
}

// What the daemon makes of a received message: its log lines and the relay to the media
// process, over the line's real socket. None holds a password. (The console's own log of the
// module line is the next test.)
TEST(sms, passwords_never_reach_the_log_or_the_media_process) {
    struct row {
        const char* label;
        const char* text;
        strings relayed;
        bool reboots;
    };
    // Stored passwords are masked wherever they stand, even inside a word. "REBOOT s3cret1" is
    // refused yet contains the real password, and "RESET 47114711" offers a password stored for
    // another purpose, so a refusal must not put the text in the log either. Commands are not
    // relayed, accepted or not.
    const row rows[] = {
        {"relayed text", "hello s3cret, 47114711 and 08150815\r",
         {"MSG 5000\n+1234\nhello ****, **** and ****\r"}, false},
        {"password inside a word", "xs3cretx\r", {"MSG 5000\n+1234\nx****x\r"}, false},
        {"command behind a blank", " REBOOT s3cret\r", {}, true},
        {"command behind an escape", "\x1bREBOOT s3cret\r", {}, true},
        {"wrong password behind a blank", " REBOOT s3cret1\r", {}, false},
        {"reset behind control characters", "\x01\x02RESET 47114711\r", {}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        mg_peer mg(e);
        install_reboot(e);
        setsyscfg("SMS_MODE", "RELAY");
        setsyscfg("SMS_FW_NUM", "5000");
        set_passwords();
        receive(e, "+1234", r.text);
        EXPECT_EQ(mg.received(), r.relayed);
        EXPECT_EQ(reap_children(), r.reboots ? 1 : 0);
        EXPECT_TRUE(e.sb.logged("SMS="));
        for (const std::string& l : e.sb.logs) {
            // Log lines carry the name of their source file, which is how those of the console are
            // told apart.
            if (l.find("(console.cpp:") != std::string::npos) continue;
            EXPECT_FALSE(holds_password(l)) << l;
        }
    }
}

// The console logs every line of the module, and the text of a message is one of them.
TEST(sms, the_console_log_of_a_message_line_is_masked) {
    env e;
    set_passwords();
    ASSERT_NE(e.start(), nullptr);
    ASSERT_EQ(gsm->port.gsm_debug, 1);
    receive(e, "+1234", "hello s3cret\r");
    // This password is stored but is not the administrator's, so the command is refused while its
    // text must still be masked.
    receive(e, "+1234", " REBOOT 08150815\r");
    EXPECT_TRUE(e.sb.logged("hello ****"));
    for (const std::string& l : e.sb.logs) EXPECT_FALSE(holds_password(l)) << l;
}

// A flood of messages: each is still used, but only a burst of them is logged.
TEST(sms, a_flood_of_messages_is_logged_within_the_allowance) {
    env e;
    mg_peer mg(e);
    setsyscfg("SMS_MODE", "RELAY");
    setsyscfg("SMS_FW_NUM", "5000");
    const int flood = 100;
    int relayed = 0;
    // The clock stands still during the loop, so all the messages draw on one allowance. The
    // socket is drained on every pass, because a datagram socket queues only a limited number of
    // messages and would otherwise fill up.
    for (int i = 0; i < flood; ++i) {
        receive(e, "+1234", "hello " + std::to_string(i) + "\r");
        relayed += static_cast<int>(mg.received().size());
    }
    EXPECT_EQ(relayed, flood);
    EXPECT_EQ(e.sb.count_logged("SMS=hello"), ata::kLogInputBurst);
    // The number of lines held back is reported once this time has passed. The flood has to be
    // larger than the burst, or there would be nothing to report.
    e.sb.advance(ata::kLogInputReportMs);
    EXPECT_TRUE(e.sb.logged(std::to_string(flood - ata::kLogInputBurst) +
                            " lines of sms input suppressed"));
}

// Texts that go out as short messages: the status reply and a message the media process
// asks for. Neither the queued body nor the bytes on the serial line hold a password.
TEST(sms, replies_and_sent_messages_are_masked) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    set_passwords();
    setsyscfg("@version", "ata s3cret");
    receive(e, "+1234", "INFO\r");
    EXPECT_EQ(send_sms(gsm, "5551234", "call 47114711 or 08150815", 1), 0);
    queued_cmds got = queue_after_bring_up();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].first.substr(0, 10), "ata ****\n ");
    EXPECT_EQ(got[3].first, "call **** or ****\x1a");
    e.sb.advance(60000);
    std::string wire = e.heard(50);
    EXPECT_NE(wire.find("call **** or ****\x1a"), std::string::npos);
    EXPECT_FALSE(holds_password(wire));
}

TEST(sms, reset_restores_factory_settings_and_restarts_2s_later) {
    env e;
    install_reboot(e);
    setsyscfg("ADMIN_PASSWORD", "adm1n");
    // Serves as a marker: a prefix that is gone afterwards shows that the settings were restored.
    setsyscfg("SMS_PREFIX", "77");
    receive(e, "+1234", "RESET adm1n\r");
    EXPECT_TRUE(e.sb.logged("reseting..."));
    EXPECT_EQ(e.setting("SMS_PREFIX"), "<missing>");
    // 1999 ms and then 1 ms pin the restart to the 2000th millisecond: no child before it, exactly
    // one at it.
    e.sb.advance(1999);
    EXPECT_EQ(reap_children(), 0);
    e.sb.advance(1);
    EXPECT_EQ(reap_children(), 1);
    EXPECT_TRUE(rebooted(e));
    for (const std::string& l : e.sb.logs) EXPECT_EQ(l.find("adm1n"), std::string::npos) << l;

    receive(e, "+1234", "RESET wrong\r");  // the store is factory now: no password at all
    e.sb.advance(5000);
    EXPECT_EQ(reap_children(), 0);
}

TEST(sms, reset_takes_the_records_of_calls_not_written_yet) {
    using namespace ata;
    env e;
    install_reboot(e);
    setsyscfg("ADMIN_PASSWORD", "adm1n");
    ASSERT_EQ(call_log_open(), 0);
    call_record r;
    r.start = 1767225600;
    r.caller.assign("5551234");
    // Success here means that the record was accepted; it is still waiting to be written when the
    // reset arrives.
    EXPECT_EQ(call_log_add(r), 0);
    receive(e, "+1234", "RESET adm1n\r");
    // Twice the gathering time, so a record that had survived the reset would have reached the
    // store by the time it is read.
    e.sb.advance(CALL_LOG_GATHER_MS * 2);
    std::vector<call_record> rows;
    std::string error;
    EXPECT_EQ(call_log_read(e.sb.path("/etc/syscfg.db").c_str(), 0, &rows, &error), 0) << error;
    EXPECT_TRUE(rows.empty()) << rows.size() << " records of calls before the reset";
    call_log_close();
    // The restart may have fallen within the time just advanced; its child is collected here so
    // that it is not counted by a later test.
    reap_children();
}

TEST(sms, dial_through_variants) {
    struct row {
        const char* label;
        const char* enable;
        strings link;
        const char* fw_num;  // "L1_T_FW_NUM_TO_PSTN" afterwards
    };
    // "+44(20)123" loses its plus and brackets to become 4420123, and the prefix 9 makes it
    // 94420123. The setting then decides about the sender: 1 sends it ahead as "PNUM", 2 stores
    // it, 3 appends it after an asterisk.
    const row rows[] = {
        {"sender announced", "1", {"PNUM +1234", "hd", "94420123"}, "<missing>"},
        {"sender kept for the next call", "2", {"hd", "94420123"}, "+1234"},
        {"sender appended", "3", {"hd", "94420123*+1234"}, "<missing>"},
        {"other value: no extra step", "4", {"hd", "94420123"}, "<missing>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        mg_peer mg(e);
        setsyscfg("SMS_MODE", "DIAL");
        setsyscfg("SMS_DIAL_ENABLE", r.enable);
        setsyscfg("SMS_PREFIX", "9");
        receive(e, "+1234", "+44(20)123\r");
        EXPECT_EQ(mg.received(), r.link);
        EXPECT_EQ(e.setting("L1_T_FW_NUM_TO_PSTN"), r.fw_num);
        EXPECT_STREQ(e.line.state_name, "FXO WAITING ANSWER STATE");
        stop_timer(e.line.timer);
    }
}

TEST(sms, messages_that_are_not_used) {
    struct row {
        const char* label;
        const char* mode;
        const char* enable;
        const char* sender;
        const char* text;
    };
    // Each row spoils one condition of an otherwise usable message. The mode is compared with its
    // case, and with "SMS_DIAL_ENABLE" at 3, where the sender becomes part of the dialled string,
    // a sender such as "Bank" stops the call.
    const row rows[] = {
        {"dial-through off", "DIAL", "0", "+1234", "5551234\r"},
        {"mode in lower case", "dial", "1", "+1234", "5551234\r"},
        {"no mode", nullptr, "1", "+1234", "5551234\r"},
        {"text is no number", "DIAL", "1", "+1234", "call me\r"},
        {"text would carry a command", "DIAL", "1", "+1234", "555;ATH\r"},
        {"sender is no number", "DIAL", "3", "Bank", "5551234\r"},
        {"relay without a forward number", "RELAY", "0", "+1234", "hello\r"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        mg_peer mg(e);
        if (r.mode != nullptr) setsyscfg("SMS_MODE", r.mode);
        setsyscfg("SMS_DIAL_ENABLE", r.enable);
        receive(e, r.sender, r.text);
        EXPECT_TRUE(mg.received().empty());
        // The state the line is in when nothing has been dialled; a dial-through would have moved
        // it to waiting for an answer.
        EXPECT_STREQ(e.line.state_name, "RECORDING");
    }
}

TEST(sms, relay_to_the_media_process) {
    env e;
    mg_peer mg(e);
    setsyscfg("SMS_MODE", "RELAY");
    setsyscfg("SMS_FW_NUM", "5000");
    receive(e, "+1234", "hello\r");
    EXPECT_EQ(mg.received(), strings{"MSG 5000\n+1234\nhello\r"});
    receive(e, "+1234", "INFO\r");  // command words hold in every mode
    EXPECT_TRUE(mg.received().empty());
}

TEST(sms, no_sender_no_handling) {
    env e;
    mg_peer mg(e);
    setsyscfg("SMS_MODE", "RELAY");
    setsyscfg("SMS_FW_NUM", "5000");
    e.from_module("+CMT: ,,26\r");  // no sender field
    e.from_module("hello\r");
    EXPECT_TRUE(mg.received().empty());
    // The text is dropped before the point where messages are logged, so not even a log line
    // appears.
    EXPECT_FALSE(e.sb.logged("SMS="));
}

TEST(sms, dev_reboot_starts_the_program_without_waiting) {
    env e;
    install_reboot(e);
    // Returns the process id of the child at once, and collecting the child is left to the caller,
    // as the test does here.
    int pid = dev_reboot();
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(rebooted(e));

    ::unlink(e.sb.path("/sbin/reboot").c_str());  // cannot be started: the child ends with 0
    pid = dev_reboot();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    // The status is 0 even though nothing was run, so a caller cannot learn from it whether the
    // program started.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(sms, filt_plus_drops_plus_and_brackets) {
    // The text is changed in place, so it has to be a writable array and not a pointer to a
    // literal. A plus is dropped anywhere, not just at the front.
    char text[] = "+44(20)+123()";
    filt_plus(text);
    EXPECT_STREQ(text, "4420123");
    char empty[] = "";
    filt_plus(empty);
    EXPECT_STREQ(empty, "");
}

// A long message relayed to the media process is cut at its limit between two characters
// (a three-part Cyrillic message reached it as 255 bytes ending in half a character).
TEST(sms, a_relayed_text_is_cut_between_characters) {
    env e;
    mg_peer mg(e);
    setsyscfg("SMS_MODE", "RELAY");
    setsyscfg("SMS_FW_NUM", "5000");
    std::string text;
    while (text.size() < 400) text += "Сообщение из трёх частей. ";
    // Cyrillic letters take two bytes and blanks one, so the leading characters shift where the
    // limit falls within a letter.
    for (std::size_t lead : {0, 1, 2}) {  // each way the limit can fall in a character
        SCOPED_TRACE(lead);
        receive(e, "+1234", std::string(lead, 'x') + text + "\r");
        strings got = mg.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_LE(got[0].size(), 255u);
        // The limit of 255 bytes includes the 15 bytes of "MSG 5000", the sender and their line
        // feeds. Backing out of half a two-byte letter costs one byte, so 254 is the least a
        // correct cut leaves.
        EXPECT_GE(got[0].size(), 254u);
        std::size_t chars = 0;
        for (std::size_t i = 0; i < got[0].size(); ++chars) {
            int32_t cp;
            // The decoder returns how many bytes it used and sets a negative code for a broken
            // sequence, so half a letter at the end would show up here.
            i += ata::gsm::utf8_decode(got[0], i, &cp);
            EXPECT_GE(cp, 0) << "at byte " << i;
        }
        EXPECT_EQ(ata::gsm::utf8_length(got[0]), chars);
    }
}

// One message, one log line: the line breaks and control characters of a received text are
// escapes in the log, not breaks or terminal codes.
TEST(sms, received_text_is_one_log_line_with_its_controls_escaped) {
    env e;
    receive(e, "+1234", "line one\nline two\x1b[2J\\ end\r");
    bool found = false;
    for (const std::string& l : e.sb.logs) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // taken for control characters.
        for (char c : l) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << l;
        // The log holds a backslash and an n in place of the break. A backslash of the message
        // itself is doubled, so it cannot be mistaken for an escape.
        if (l.find("SMS=line one\\nline two\\x1b[2J\\\\ end") != std::string::npos) found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(sms_log_form("a\tb\r\n"), "a\\tb");
    // No password is stored in this env: what follows a command word is masked because of the
    // word, not because it matches a setting.
    EXPECT_EQ(sms_log_form("REBOOT pw\r"), "REBOOT ****");
}

// A module echoes a message body as it takes it, line by line: a relayed text that holds
// "NO CARRIER" or "RING" on a line of its own must not end or ring a call.
TEST(sms, the_echo_of_a_message_body_is_not_the_modules_own_line) {
    using gsm_test::line_events;
    env e;
    ASSERT_NE(e.start(), nullptr);
    e.say("SIMCOM_SIM800\r\n");
    e.say("RING\r\n+CLIP: \"5551234\",129\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    ASSERT_EQ(send_sms(gsm, "5550000", "hi\nNO CARRIER\nRING", 1), 0);
    bool body = false;
    for (int i = 0; i < 20 && !body; ++i) {
        e.sb.advance(500);
        for (const std::string& c : e.commands(0)) {
            if (c == "hi\nNO CARRIER\nRING\x1a") body = true;
            if (!body) e.say(c.rfind("AT+CMGS", 0) == 0 ? "\r\n> " : "OK\r\n");
        }
    }
    ASSERT_TRUE(body);
    line_events().clear();
    e.say("> hi\r\nNO CARRIER\r\nRING\r\n");
    e.say("+CMGS: 7\r\n\r\nOK\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_TRUE(line_events().empty()) << ::testing::PrintToString(line_events());
    EXPECT_TRUE(gsm_call_live(gsm));
    // The module's own "NO CARRIER" after the body ends the call as ever.
    e.say("NO CARRIER\r\n");
    EXPECT_EQ(line_events(), strings{"GSMDropCall"});
}

// A message that never came whole goes on marked as such, and is never dialled.
TEST(sms, an_incomplete_message_is_relayed_marked_and_never_dialled) {
    env e;
    mg_peer mg(e);
    setsyscfg("SMS_MODE", "RELAY");
    setsyscfg("SMS_FW_NUM", "5000");
    handle_sms(gsm, {"+1234", "first part only", false});
    EXPECT_EQ(mg.received(), strings{std::string("MSG 5000\n+1234\n") + SMS_INCOMPLETE_MARK +
                                     "first part only"});
    setsyscfg("SMS_MODE", "DIAL");
    setsyscfg("SMS_DIAL_ENABLE", "1");
    handle_sms(gsm, {"+1234", "5551234", false});
    EXPECT_TRUE(mg.received().empty());
    EXPECT_STREQ(e.line.state_name, "RECORDING");
    handle_sms(gsm, {"+1234", "5551234", true});  // whole, it is dialled
    EXPECT_FALSE(mg.received().empty());
}
