// Short messages in PDU mode on the real pty: the set-up, messages received as the module
// prints them ("+CMT: ,LEN" and the PDU line), concatenated parts joined, replies encoded and
// framed whole; and text mode as it was with "SMS_UNICODE" off.
#include <gtest/gtest.h>

#include "gsm/pdu.hpp"
#include "gsm/sms.hpp"
#include "gsm/sms_in.hpp"
#include "gsm_env.hpp"
#include "util/datalist.hpp"

using gsm_test::env;

namespace {

using strings = std::vector<std::string>;
using queued_cmds = std::vector<std::pair<std::string, int>>;

// DELIVER PDUs as a module prints them, service centre +447785016005 first, from
// +447700900123, time stamp 26/01/02 03:04:05.
struct capture {
    int len;
    const char* hex;
};
// "INFO" in UCS-2.
constexpr capture INFO_UCS2 = {27,
    "0791447758100650040C91447700091032000862102030405040080049004E0046004F"};
// "Часть первая — " and "и вторая: ✓": parts 1 and 2 of reference 0x5A, UCS-2.
constexpr capture PART1 = {55,
    "0791447758100650440C91447700091032000862102030405040240500035A02010427043004410442044C0020"
    "043F0435044004320430044F002020140020"};
constexpr capture PART2 = {47,
    "0791447758100650440C914477000910320008621020304050401C0500035A02020438002004320442043E0440"
    "0430044F003A00202713"};

std::string cmt(const capture& c) {
    return "\r\n+CMT: ," + std::to_string(c.len) + "\r\n" + c.hex + "\r\n";
}

// Commands queued after the bring-up ("AT+IPR=9600", "AT+CGMM") and the message set-up.
queued_cmds queued_after(std::size_t skip) {
    queued_cmds out;
    std::size_t i = 0;
    for (datalist_node* n = datalist_first(gsm->cmd_queue); n != nullptr; n = datalist_next(n)) {
        if (i++ < skip) continue;
        auto* c = static_cast<gsm_cmd*>(datalist_itdata(n));
        out.emplace_back(c->text, c->delay);
    }
    return out;
}
constexpr std::size_t SETUP_END = 11;  // and the sweep of the store

std::vector<std::pair<std::string, std::string>>& handed() {
    static std::vector<std::pair<std::string, std::string>> v;
    return v;
}
std::vector<bool>& handed_whole() {
    static std::vector<bool> v;
    return v;
}
// The sender as text mode shows it, in its quotes, and the text.
void record_other(const sms_received& m) {
    handed().emplace_back("\"" + m.sender + "\"", m.text);
    handed_whole().push_back(m.complete);
}

// A module registered and put in the mode that "SMS_UNICODE" asks for.
void set_up(env& e, const char* unicode) {
    setsyscfg("SMS_UNICODE", unicode);
    ASSERT_NE(e.start(), nullptr);
    gsm->gsm_login = 1;
    gsm_set_sms_mode(gsm);
    handed().clear();
    handed_whole().clear();
    sms_set_other_hook(record_other);
}

// Each queued reply part: "AT+CMGS=<len>" then a body of hex and Ctrl-Z that reads as a
// SUBMIT of that length to the number.
std::vector<ata::gsm::sms_pdu> parts_sent(const queued_cmds& q, const std::string& to) {
    std::vector<ata::gsm::sms_pdu> out;
    EXPECT_EQ(q.size() % 2, 0u);
    for (std::size_t i = 0; i + 1 < q.size(); i += 2) {
        const std::string& head = q[i].first;
        std::string body = q[i + 1].first;
        EXPECT_EQ(head.rfind("AT+CMGS=", 0), 0u) << head;
        EXPECT_EQ(q[i].second, 1000);
        EXPECT_EQ(q[i + 1].second, 3000);
        EXPECT_TRUE(gsm_pdu_body(body.c_str())) << body;
        EXPECT_EQ(body.back(), '\x1a');
        body.pop_back();
        ata::gsm::sms_pdu p;
        EXPECT_EQ(ata::gsm::pdu_decode_submit(body, std::atoi(head.c_str() + 8), &p),
                  ata::gsm::pdu_error::ok)
            << body;
        EXPECT_EQ(std::string(p.address.text.view()), to);
        out.push_back(p);
    }
    return out;
}

}  // namespace

TEST(sms_pdu, the_setting_chooses_the_message_mode) {
    for (const char* v : {"0", "1"}) {
        SCOPED_TRACE(v);
        env e;
        set_up(e, v);
        queued_cmds q = queued_after(2);
        ASSERT_EQ(q.size(), 9u);
        EXPECT_EQ(q[1], (std::pair<std::string, int>{v[0] == '1' ? "AT+CMGF=0" : "AT+CMGF=1",
                                                     3000}));
        // The store is swept in the mode chosen.
        EXPECT_EQ(q[8], (std::pair<std::string, int>{v[0] == '1' ? "AT+CMGL=4" : "AT+CMGL=\"ALL\"",
                                                     GSM_SMS_LIST_MS}));
        EXPECT_EQ(gsm_sms_pdu(gsm), v[0] == '1');
        env::drop_module();
    }
}

TEST(sms_pdu, info_in_ucs2_is_answered_in_pdu_mode) {
    env e;
    set_up(e, "1");
    setsyscfg("@version", "ata 0.1.0");
    setsyscfg("@eth0_ip", "192.168.1.10");
    setsyscfg("ENDPOINT_TYPE", "SIP");
    setsyscfg("SIP_PHONE_NUMBER", "8001");
    setsyscfg("STATUS_LINE0", "LOGIN");
    e.say(cmt(INFO_UCS2));
    EXPECT_TRUE(handed().empty());
    // The message's text could hold the password: its PDU never reaches the log.
    EXPECT_FALSE(e.sb.logged("004F"));
    EXPECT_TRUE(e.sb.logged("<message PDU of 71 characters>"));
    std::vector<ata::gsm::sms_pdu> parts = parts_sent(queued_after(SETUP_END), "+447700900123");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].coding, ata::gsm::pdu_coding::gsm7);
    EXPECT_FALSE(parts[0].concat.present);
    EXPECT_EQ(std::string(parts[0].text.view()),
              "ata 0.1.0\n LAN=192.168.1.10\n PC=\n PROTOCAL=SIP\n NUM=8001\n STATUS=LOGIN\n ");
}

TEST(sms_pdu, concatenated_parts_are_joined_in_order_whatever_order_they_come) {
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        env e;
        set_up(e, "1");
        setsyscfg("SMS_MODE", "RELAY");
        e.say(cmt(reversed ? PART2 : PART1));
        EXPECT_TRUE(handed().empty());
        // Both in one burst of the port, as a module may print them.
        e.say(cmt(reversed ? PART1 : PART2) + "\r\n+CSQ: 18,99\r\n");
        ASSERT_EQ(handed().size(), 1u);
        EXPECT_EQ(handed()[0].first, "\"+447700900123\"");
        EXPECT_EQ(handed()[0].second, "Часть первая — и вторая: ✓");
        EXPECT_EQ(e.setting("GSM_SIGNAL"), " 18");
        env::drop_module();
    }
}

TEST(sms_pdu, a_part_whose_partner_never_comes_is_handed_on_after_the_wait) {
    env e;
    set_up(e, "1");
    e.say(cmt(PART1));
    EXPECT_TRUE(handed().empty());
    e.sb.advance(GSM_SMS_JOIN_WAIT_MS + GSM_INFO_MS);
    ASSERT_EQ(handed().size(), 1u);
    EXPECT_EQ(handed()[0].second, "Часть первая — ");
    EXPECT_FALSE(handed_whole()[0]) << "marked as incomplete";
    EXPECT_TRUE(e.sb.logged("short message of 2 parts handed on with 1"));
}

// A command word at the start of a message whose other part never came is no command: the
// part that came may stand for something else entirely.
TEST(sms_pdu, a_message_that_never_came_whole_is_never_a_command) {
    env e;
    set_up(e, "1");
    setsyscfg("ADMIN_PASSWORD", "s3cret");
    ata::gsm::pdu_time t;
    t.valid = true;
    t.year = 2026;
    t.month = t.day = 1;
    ata::gsm::pdu_message m;
    ASSERT_EQ(ata::gsm::pdu_encode_deliver("+447700900123", "REBOOT s3cret " + std::string(200, 'x'),
                                           t, 9, ata::gsm::pdu_options{}, &m),
              ata::gsm::pdu_error::ok);
    ASSERT_EQ(m.parts, 2);
    e.say("+CMT: ," + std::to_string(m.part[0].tpdu_len) + "\r\n" +
          std::string(m.part[0].hex.view()) + "\r\n");
    e.sb.advance(GSM_SMS_JOIN_WAIT_MS + GSM_INFO_MS);
    ASSERT_EQ(handed().size(), 1u);
    EXPECT_FALSE(handed_whole()[0]);
    EXPECT_EQ(handed()[0].second.rfind("REBOOT s3cret", 0), 0u) << "passed on as text";
    EXPECT_FALSE(e.sb.logged("rebooting..."));
}

TEST(sms_pdu, a_pdu_that_does_not_read_is_logged_and_dropped) {
    env e;
    set_up(e, "1");
    e.say("+CMT: ,27\r\n0791447758100650040C9144770009103200086210203040504008004900\r\n");
    EXPECT_TRUE(handed().empty());
    EXPECT_TRUE(e.sb.logged("FAILED: short message PDU not read"));
    EXPECT_TRUE(queued_after(SETUP_END).empty());
}

TEST(sms_pdu, a_long_reply_outside_the_gsm_alphabet_goes_as_ucs2_parts) {
    env e;
    set_up(e, "1");
    std::string text;
    for (int i = 0; i < 12; ++i) text += "Ответ номер " + std::to_string(i) + "; ";  // 12 x 15-16
    ASSERT_EQ(send_sms(gsm, "\"+447700900123\"", text.c_str(), 0), 0);
    std::vector<ata::gsm::sms_pdu> parts = parts_sent(queued_after(SETUP_END), "+447700900123");
    ASSERT_EQ(parts.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].coding, ata::gsm::pdu_coding::ucs2);
        ASSERT_TRUE(parts[i].concat.present);
        EXPECT_EQ(parts[i].concat.total, 3);
        EXPECT_EQ(parts[i].concat.seq, i + 1);
        EXPECT_EQ(parts[i].concat.ref, parts[0].concat.ref);
        joined += parts[i].text.view();
    }
    EXPECT_EQ(joined, text);

    // Past four parts the text is cut at a character, its last part says so, and that is
    // logged with the characters kept.
    std::string longer;
    for (int i = 0; i < 20; ++i) longer += "Ответ номер " + std::to_string(i) + "; ";
    ASSERT_EQ(send_sms(gsm, "+447700900123", longer.c_str(), 1), 0);
    parts = parts_sent(queued_after(SETUP_END + 6), "+447700900123");
    ASSERT_EQ(parts.size(), 4u);
    joined.clear();
    for (const auto& p : parts) joined += p.text.view();
    const std::string mark = SMS_CUT_MARK;
    ASSERT_GT(joined.size(), mark.size());
    EXPECT_EQ(joined.substr(joined.size() - mark.size()), mark);
    const std::string kept = joined.substr(0, joined.size() - mark.size());
    EXPECT_EQ(longer.rfind(kept, 0), 0u);
    EXPECT_LT(kept.size(), longer.size());
    EXPECT_EQ(parts.back().text.view().substr(parts.back().text.size() - mark.size()), mark);
    EXPECT_TRUE(e.sb.logged("message body shortened to " +
                            std::to_string(ata::gsm::utf8_length(kept)) + " characters"));
    EXPECT_NE(parts[0].concat.ref, 0);  // a new reference for the second message
}

TEST(sms_pdu, destinations_that_are_no_number_are_refused) {
    env e;
    set_up(e, "1");
    for (const char* to : {"\"+4477\r\nATD1;\"", "\"Vodafone\"", "\"\""}) {
        SCOPED_TRACE(to);
        EXPECT_EQ(send_sms(gsm, to, "hello", 0), -1);
    }
    EXPECT_EQ(send_sms(gsm, "+123456789012345678901", "hello", 1), -1);  // 21 digits
    EXPECT_TRUE(queued_after(SETUP_END).empty());
}

TEST(sms_pdu, a_pdu_body_is_framed_whole_and_every_other_command_cut_at_125) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    e.heard();
    const std::string hex(350, 'A');
    struct row {
        const char* label;
        std::string text;
        std::string framed;
    };
    const row rows[] = {
        {"PDU body of 350 hex digits", hex + "\x1a", hex + "\x1a"},
        {"lower case hex", "00ff\x1a", "00ff\x1a"},
        {"body with a character that is not hex", hex.substr(0, 200) + "G\x1a",
         hex.substr(0, 125)},
        {"hex without Ctrl-Z", hex, hex.substr(0, 125)},
        {"hex body one too long", hex + "0\x1a", hex.substr(0, 125)},
        {"text body", std::string(130, 'x') + "\x1a", std::string(125, 'x')},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        gsm_write(gsm->port, r.text.c_str());
        EXPECT_EQ(e.heard(), r.framed + "\r\n");
    }
}

TEST(sms_pdu, pdu_lines_are_read_whole_only_in_pdu_mode) {
    // A PDU line of 320 hex digits arrives in pieces; text mode cuts it as it always did.
    const std::string hex(320, 'C');
    for (bool pdu : {false, true}) {
        SCOPED_TRACE(pdu);
        ata::gsm::tty_splitter s;
        s.pdu_lines = pdu;
        std::vector<std::string> lines;
        auto sink = [](void* ctx, std::string_view line) {
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
        };
        tty_feed(s, "+CMT: ,160\r\n" + hex.substr(0, 100), sink, &lines);
        tty_feed(s, hex.substr(100, 150), sink, &lines);
        tty_feed(s, hex.substr(250) + "\r\n+CSQ: 1", sink, &lines);
        tty_feed(s, "8,99\r\n", sink, &lines);
        if (pdu) {
            EXPECT_EQ(lines, (strings{"+CMT: ,160\r", hex + "\r", "+CSQ: 18,99\r"}));
        } else {
            // A hex line past the text length is dropped whole; the lines around it stay.
            EXPECT_EQ(lines, (strings{"+CMT: ,160\r", "+CSQ: 18,99\r"}));
        }
    }
    // In PDU mode a long line that is not all hex is dropped as in text mode.
    ata::gsm::tty_splitter s;
    s.pdu_lines = true;
    std::vector<std::string> lines;
    auto sink = [](void* ctx, std::string_view line) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
    };
    tty_feed(s, std::string(300, 'A') + "x\r\n" + std::string(400, 'B') + "\r\nOK\r\n", sink,
             &lines);
    EXPECT_EQ(lines, (strings{"OK\r"}));
}

TEST(sms_pdu, text_mode_is_unchanged_with_the_setting_off) {
    env e;
    set_up(e, "0");
    setsyscfg("SMS_MODE", "RELAY");
    e.say("+CMT: \"+447700900123\",,\"26/01/01,00:00:00+00\"\r\nhello there\r\n");
    ASSERT_EQ(handed().size(), 1u);
    EXPECT_EQ(handed()[0], (std::pair<std::string, std::string>{"\"+447700900123\"",
                                                                  "hello there\r"}));
    // A PDU header in text mode names no sender: its line is nobody's message, never one of
    // the last sender's.
    e.say(cmt(INFO_UCS2));
    EXPECT_EQ(handed().size(), 1u);
    EXPECT_FALSE(e.sb.logged(std::string("SMS=") + INFO_UCS2.hex));
    ASSERT_EQ(send_sms(gsm, "+447700900123", "Ответ", 1), 0);
    queued_cmds q = queued_after(SETUP_END);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].first, "AT+CMGS=\"+447700900123\"");
    EXPECT_EQ(q[1].first, "Ответ\x1a");
}
