// What atamg reads from outside as text: the daemon's messages, request URIs, SIP_ALLOWED and
// SIP_SERVER.
#include <gtest/gtest.h>

#include <string>

#include "mg/daemon_msg.hpp"

namespace {

using ata::mg::msg_kind;

// The parser gives a kind and an argument. For caller, sender and message the leading word is cut
// off and the rest is the argument; for digits the argument is the whole text, and for other it is
// the text less its final newline.
TEST(daemon_msg, every_kind_of_message) {
    struct row {
        const char* datagram;
        msg_kind kind;
        const char* arg;
    };
    // A MSG keeps its inner newlines in the argument, unsplit: parse_sms_forward takes that same
    // form apart in a later step.
    const row rows[] = {
        {"hd\n", msg_kind::off_hook, ""},
        {"hu\n", msg_kind::on_hook, ""},
        {"hu", msg_kind::on_hook, ""},              // the newline is not required
        {"hdx\n", msg_kind::other, "hdx"},          // exact words only
        {"RPID 5551234\n", msg_kind::caller, "5551234"},
        {"RPID +447700900123\n", msg_kind::caller, "+447700900123"},
        {"RPID 555\r\nX: y\n", msg_kind::other, "RPID 555\r\nX: y"},  // no header may ride along
        {"RPID <sip:x>\n", msg_kind::other, "RPID <sip:x>"},
        {"PNUM 123\n", msg_kind::sender, "123"},
        {"801\n", msg_kind::digits, "801"},
        {"8#\n", msg_kind::digits, "8#"},
        {"*01\n", msg_kind::digits, "*01"},
        {"5\n", msg_kind::digits, "5"},
        {"#\n", msg_kind::digits, "#"},
        {"A\n", msg_kind::digits, "A"},            // a key, not a number
        {"AB\n", msg_kind::other, "AB"},
        {"1+2\n", msg_kind::other, "1+2"},         // '+' only first
        {"MSG 801\n+4477\nHello\n", msg_kind::message, "801\n+4477\nHello"},
        {"\n", msg_kind::other, ""},
        {"", msg_kind::other, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.datagram);
        const ata::mg::daemon_msg m = ata::mg::parse_daemon_msg(r.datagram);
        EXPECT_EQ(m.kind, r.kind) << ata::mg::msg_kind_name(m.kind);
        EXPECT_EQ(m.arg, r.arg);
    }
    // The length limit of a digit string, from both sides: 64 characters still count as digits, 65
    // make the message other.
    EXPECT_EQ(ata::mg::parse_daemon_msg(std::string(64, '1')).kind, msg_kind::digits);
    EXPECT_EQ(ata::mg::parse_daemon_msg(std::string(65, '1')).kind, msg_kind::other);
}

// number_of_user turns a SIP user into a number, and an empty result means refusal; user_of_number
// goes the other way.
TEST(daemon_msg, numbers_between_sip_and_the_daemon) {
    struct row {
        const char* user;
        const char* number;  // "" : not a number
    };
    // Dashes and whatever follows a semicolon are dropped and percent escapes decoded, so 555%23
    // gives 555#. A lone A, which counts as a key in a daemon message, is no number here.
    const row rows[] = {
        {"0123", "0123"},
        {"+44-20-7946-0000", "+442079460000"},
        {"555%23", "555#"},
        {"5551234;phone-context=example.net", "5551234"},
        {"*31#0123", "*31#0123"},
        {"alice", ""},
        {"12a", ""},
        {"", ""},
        {"A", ""},
        {"1%0d%0aATD112", ""},  // an escaped line break is no number
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.user);
        EXPECT_EQ(ata::mg::number_of_user(r.user), r.number);
    }
    // A final # is dropped, but one inside the number is kept as %23, because a bare # would end
    // the user part of a URI.
    EXPECT_EQ(ata::mg::user_of_number("801#"), "801");      // the dial-now key
    EXPECT_EQ(ata::mg::user_of_number("*31#0123"), "*31%230123");
    EXPECT_EQ(ata::mg::user_of_number("+4477"), "+4477");
}

// The daemon's "MSG SMS_FW_NUM\nSENDER\nTEXT", and the sender as a SIP user and display name:
// nothing of a sender can leave its place in a header.
TEST(daemon_msg, a_relayed_sms_and_its_sender) {
    struct row {
        const char* arg;
        bool ok;
        const char* to;
        const char* sender;
        const char* text;
    };
    // Only the first two newlines separate fields, so the text keeps its own. Both must be there:
    // "801\nDHL\n" is a message with empty text, while "801\n+44" fails.
    const row rows[] = {
        {"801\n+447700900123\nHello", true, "801", "+447700900123", "Hello"},
        {"801\n\nHi\nthere\n", true, "801", "", "Hi\nthere\n"},
        {"801\nDHL\n", true, "801", "DHL", ""},
        {"alice\n+44\nHi", false, "alice", "+44", "Hi"},  // SMS_FW_NUM must be a number
        {"801\n+44", false, "", "", ""},
        {"801", false, "", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        const ata::mg::sms_forward f = ata::mg::parse_sms_forward(r.arg);
        EXPECT_EQ(f.ok, r.ok);
        // A row without both newlines has no fields to compare. The alice row fails only on its
        // number, so its fields are still checked below.
        if (!r.ok && r.to[0] == '\0') continue;
        EXPECT_EQ(f.to, r.to);
        EXPECT_EQ(f.sender, r.sender);
        EXPECT_EQ(f.text, r.text);
    }
    struct sender_row {
        const char* sender;
        const char* user;
        const char* display;
    };
    // The user form escapes byte by byte, so the two UTF-8 bytes of one letter become %C3%BC. The
    // display name is all or nothing: a quote, backslash, line break or non-ASCII byte empties it.
    const sender_row senders[] = {
        {"+447700900123", "+447700900123", "+447700900123"},
        {"DHL Express", "DHL%20Express", "DHL Express"},
        {"a\"b>\r\nVia: x", "a%22b%3E%0D%0AVia%3A%20x", ""},
        {"x@y;z", "x%40y%3Bz", "x@y;z"},
        {"back\\slash", "back%5Cslash", ""},
        {"\xc3\xbc", "%C3%BC", ""},
        {"", "", ""},
    };
    for (const sender_row& r : senders) {
        SCOPED_TRACE(r.sender);
        EXPECT_EQ(ata::mg::uri_user_of(r.sender), r.user);
        EXPECT_EQ(ata::mg::display_name_of(r.sender), r.display);
    }
}

TEST(daemon_msg, allowed_peers) {
    const ata::mg::allowed_list l = ata::mg::parse_allowed(" 127.0.0.2, 10.1.0.0/16 bad 192.168.1.300 1.2.3.4/33 0.0.0.0/0x");
    ASSERT_EQ(l.ranges.size(), 2u);
    ASSERT_EQ(l.bad.size(), 4u);
    uint32_t a = 0;
    ASSERT_TRUE(ata::mg::parse_ipv4("127.0.0.2", &a));
    EXPECT_TRUE(ata::mg::allowed(l, a));
    ASSERT_TRUE(ata::mg::parse_ipv4("127.0.0.3", &a));
    EXPECT_FALSE(ata::mg::allowed(l, a));
    ASSERT_TRUE(ata::mg::parse_ipv4("10.1.200.7", &a));
    EXPECT_TRUE(ata::mg::allowed(l, a));
    ASSERT_TRUE(ata::mg::parse_ipv4("10.2.0.1", &a));
    EXPECT_FALSE(ata::mg::allowed(l, a));
    EXPECT_TRUE(ata::mg::parse_allowed("").ranges.empty());
    // /0 takes everyone: written out, it is the operator's choice.
    ASSERT_TRUE(ata::mg::parse_ipv4("203.0.113.9", &a));
    EXPECT_TRUE(ata::mg::allowed(ata::mg::parse_allowed("0.0.0.0/0"), a));
    // An address is four decimal parts and nothing else; even a trailing space fails it.
    for (const char* bad : {"1.2.3", "1.2.3.4.5", "01234.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.4 "})
        EXPECT_FALSE(ata::mg::parse_ipv4(bad, &a)) << bad;
}

TEST(daemon_msg, server_host_and_port) {
    ata::mg::host_port hp;
    ASSERT_TRUE(ata::mg::parse_host_port("127.0.0.1:5070", &hp));
    EXPECT_EQ(hp.host, "127.0.0.1");
    EXPECT_EQ(hp.port, 5070);
    // The same hp is used again, so the 5070 of the first parse must be overwritten: port 0 stands
    // for no port given.
    ASSERT_TRUE(ata::mg::parse_host_port("sip.example.net", &hp));
    EXPECT_EQ(hp.host, "sip.example.net");
    EXPECT_EQ(hp.port, 0);
    // Since 0 has that meaning, a written port of 0 is refused, as is 65536, one above the largest
    // 16-bit port.
    for (const char* bad : {"", ":5060", "host:", "host:0", "host:65536", "host:50a", "a b", "x@y", "h>\r\n"})
        EXPECT_FALSE(ata::mg::parse_host_port(bad, &hp)) << bad;
}

}  // namespace
