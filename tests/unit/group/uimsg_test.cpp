/*
 * Checks the parser and writer of the small text messages, first on plain strings, then through
 * the receive step on real UDP sockets. A table feeds whole datagrams to the parser and compares
 * result, type, headers and body. The writer tests pin exact bytes and return values, then feed a
 * packed message back to the parser. In the socket tests a peer sends to a second socket, one
 * receive step runs, and a callback copies what it is handed into a record that the test inspects.
 * The connection state is kept between those steps, so they also show what carries over from one
 * datagram to the next.
 */
#include "group/uimsg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "group_net.hpp"
#include "platform/framework.hpp"
#include "sandbox.hpp"

namespace {

using attrs_t = std::vector<std::pair<std::string, std::string>>;

// One row of the table. When result is not 1, the fields after it are not compared, since the test
// only checks that no body was left behind.
struct parse_case {
    const char* label;
    std::string bytes;
    int result;
    std::string type;
    // Expected headers in order of arrival; the slots after the last one must be empty.
    attrs_t attrs;
    // The length the message announced, not the bytes that arrived: 512 for a body of "abc", and
    // -5 stays -5.
    int32_t body_len;
    const char* body;  // null: no body expected
};

// Builds n header lines in all. A given first line takes the place of h0, so headers(3, "A: b")
// yields "A: b", "h1: v1" and "h2: v2". No blank line is added, so a caller that wants the headers
// closed appends it.
std::string headers(int n, const std::string& first = "") {
    std::string s;
    if (!first.empty()) s += first + "\n";
    for (int i = first.empty() ? 0 : 1; i < n; ++i) s += "h" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
    return s;
}

// The parsed counterpart of headers(): both must number and count alike, or the rows at the limit
// of 16 compare the wrong slots.
attrs_t header_attrs(int n, const std::pair<std::string, std::string>& first = {}) {
    attrs_t a;
    if (!first.first.empty()) a.push_back(first);
    for (int i = first.first.empty() ? 0 : 1; i < n; ++i) a.push_back({"h" + std::to_string(i), "v" + std::to_string(i)});
    return a;
}

const attrs_t kExampleAttrs = {{"num", "1234"}, {"state", "0"}};

// Results are 1 for a message, 0 for an empty first line and -1 for a rejected one. A value starts
// two characters after its key, whatever the second one is, which is why "num:1234" yields "234".
// After 16 headers the parser stops without needing a blank line, so the next bytes are body if a
// length was announced. 4294967301 is 2^32 + 5: kept in 32 bits it would pass as a length of 5.
std::vector<parse_case> parse_cases() {
    return {
        {"example from the peers", "KeepAlive KeepAlive ui/1.0\nnum: 1234\nstate: 0\n\n\n", 1, "KeepAlive", kExampleAttrs, 0, nullptr},
        {"CR LF line ends", "KeepAlive KeepAlive ui/1.0\r\nnum: 1234\r\nstate: 0\r\n\r\n", 1, "KeepAlive", kExampleAttrs, 0, nullptr},
        {"start line without version", "Discovery\nnum: 1\n\n", 1, "Discovery", {{"num", "1"}}, 0, nullptr},
        {"no blank line: headers end with the datagram", "Discovery\nnum: 7", 1, "Discovery", {{"num", "7"}}, 0, nullptr},
        {"type is the leading word run", "Keep.Alive x ui/1.0\n\n", 1, "Keep", {}, 0, nullptr},
        {"type cut at 32", std::string(40, 'T') + " x ui/1.0\n\n", 1, std::string(32, 'T'), {}, 0, nullptr},
        {"no space after colon eats a character", "KeepAlive\nnum:1234\n\n", 1, "KeepAlive", {{"num", "234"}}, 0, nullptr},
        {"the Ack of the server", "Discovery Discovery ui/1.0\naction:Ack\n\n", 1, "Discovery", {{"action", "ck"}}, 0, nullptr},
        {"key with spaces and a blank after the second character", "X\nmy key= v\n\n", 1, "X", {{"my key", "v"}}, 0, nullptr},
        {"colon at the end gives an empty value", "X\nnum:\n\n", 1, "X", {{"num", ""}}, 0, nullptr},
        {"empty first line", "\nnum: 1\n\n", 0, "", {}, 0, nullptr},
        {"empty first line with CR", "\r\nnum: 1\n\n", 0, "", {}, 0, nullptr},
        {"invalid attribute line", "KeepAlive KeepAlive ui/1.0\nnum=1234\n\n", -1, "", {}, 0, nullptr},
        {"key alone is invalid", "KeepAlive\nnum\n\n", -1, "", {}, 0, nullptr},
        {"16 headers then the end", "X\n" + headers(16) + "\n", 1, "X", header_attrs(16), 0, nullptr},
        {"17th header is not read", "X\n" + headers(17), 1, "X", header_attrs(16), 0, nullptr},
        {"17th header becomes the body after a Content-Length", "X\n" + headers(16, "Content-Length: 5") + "abcdefgh\n",
         1, "X", header_attrs(16, {"Content-Length", "5"}), 5, "abcde"},
        {"body of Content-Length bytes", "M M ui/1.0\nContent-Length: 5\n\nhello world", 1, "M", {{"Content-Length", "5"}}, 5, "hello"},
        {"Content-Length key ignores case", "M\ncontent-LENGTH: 3\n\nabcdef", 1, "M", {{"content-LENGTH", "3"}}, 3, "abc"},
        {"short body keeps what arrived", "M\nContent-Length: 512\n\nabc", 1, "M", {{"Content-Length", "512"}}, 512, "abc"},
        {"body missing entirely fails", "M\nContent-Length: 5\n\n", -1, "", {}, 0, nullptr},
        {"negative Content-Length: no body", "M\nContent-Length: -5\n\nabc", 1, "M", {{"Content-Length", "-5"}}, -5, nullptr},
        {"zero Content-Length: no body", "M\nContent-Length: 0\n\nabc", 1, "M", {{"Content-Length", "0"}}, 0, nullptr},
        {"Content-Length above one datagram", "M\nContent-Length: 513\n\nabc", -1, "", {}, 0, nullptr},
        {"Content-Length that wraps to 5 in 32 bits", "M\nContent-Length: 4294967301\n\nabcdefgh", -1, "", {}, 0, nullptr},
        {"Content-Length beyond 64 bits", "M\nContent-Length: 99999999999999999999999\n\nabc", -1, "", {}, 0, nullptr},
    };
}

TEST(UimsgParse, Table) {
    ata::test::sandbox sb;
    for (const parse_case& c : parse_cases()) {
        SCOPED_TRACE(c.label);
        // Fresh for every row, so bytes left unread by one row cannot leak into the next.
        uimsg_conn conn;
        uimsg msg;
        int r = uimsg_parse_datagram(c.bytes, &conn, &msg);
        ASSERT_EQ(r, c.result);
        // The count of unread bytes must not drop below zero, even when the message was rejected.
        EXPECT_GE(conn.rleft, 0);
        // With no body allocated on these paths, leaving before uimsg_free_body leaks nothing.
        if (r != 1) {
            EXPECT_EQ(msg.body, nullptr);
            continue;
        }
        EXPECT_EQ(msg.type.view(), c.type);
        // Runs over all slots rather than the expected ones, so a surplus header is caught too.
        for (int i = 0; i < UIMSG_MAX_ATTRS; ++i) {
            SCOPED_TRACE(i);
            if (i < static_cast<int>(c.attrs.size())) {
                EXPECT_EQ(msg.attrs[i].key.view(), c.attrs[i].first);
                EXPECT_EQ(msg.attrs[i].value.view(), c.attrs[i].second);
            } else {
                EXPECT_TRUE(msg.attrs[i].key.empty());
                EXPECT_TRUE(msg.attrs[i].value.empty());
            }
        }
        EXPECT_EQ(msg.body_len, c.body_len);
        if (c.body == nullptr) {
            EXPECT_EQ(msg.body, nullptr);
        } else {
            ASSERT_NE(msg.body, nullptr);
            EXPECT_STREQ(msg.body, c.body);
        }
        // Also reached with a null body, by the rows that expect none.
        uimsg_free_body(&msg);
    }
}

TEST(UimsgParse, InvalidLineIsLogged) {
    ata::test::sandbox sb;
    uimsg_conn conn;
    uimsg msg;
    ASSERT_EQ(uimsg_parse_datagram("KeepAlive\nnum=1234\n\n", &conn, &msg), -1);
    EXPECT_TRUE(sb.logged("invalid attribute line: num=1234"));
}

TEST(UimsgParse, LongKeysAndValuesFillTheirFields) {
    ata::test::sandbox sb;
    uimsg_attr attr;
    std::string key(40, 'k');
    std::string value(200, 'v');
    // Overlong fields are cut, not refused: the result is still 0, with 40 key characters reduced
    // to 32 and 200 value characters to 128.
    ASSERT_EQ(parse_attr(key + ": " + value, &attr), 0);
    EXPECT_EQ(attr.key.view(), std::string(32, 'k'));
    EXPECT_EQ(attr.value.view(), std::string(128, 'v'));
    // Everything past the datagram buffer is cut off, as on the socket.
    uimsg_conn conn;
    uimsg msg;
    std::string big = "X\nk: " + std::string(600, 'a') + "\n\n";
    ASSERT_EQ(uimsg_parse_datagram(big, &conn, &msg), 1);
    EXPECT_EQ(msg.attrs[0].value.view(), std::string(128, 'a'));
}

// Each writer starts at the pointer it is given and returns the length without the terminating
// null, so the three calls here overwrite one another. The type line counts 9 + 1 + 9 + 1 + 6 + 1
// = 27.
TEST(UimsgWrite, ExactBytes) {
    char buf[UIMSG_BUF_SIZE];
    EXPECT_EQ(add_type_line(buf, "KeepAlive", "KeepAlive"), 27);
    EXPECT_STREQ(buf, "KeepAlive KeepAlive ui/1.0\n");
    EXPECT_EQ(add_content_len(buf, 42), 19);
    EXPECT_STREQ(buf, "Content-Length: 42\n");
    EXPECT_EQ(add_endofmsg(buf), 2);
    EXPECT_STREQ(buf, "\n\n");

    char msg[UIMSG_PACK_SIZE] = {};
    int n = pack_event(msg, "Discovery", "action:Ack");
    EXPECT_EQ(std::string(msg, static_cast<std::size_t>(n)), "Discovery Discovery ui/1.0\naction:Ack\n\n");
    EXPECT_EQ(pack_event(nullptr, "Discovery", ""), -1);
}

// The whole message would take 27 + 300 + 2 = 329 bytes. The return value is the 127 characters
// stored, not the length wanted as with snprintf, so it can be used directly as a send length; the
// closing line breaks are lost.
TEST(UimsgWrite, PackCutsAtItsBuffer) {
    char msg[UIMSG_PACK_SIZE + 8];
    std::memset(msg, 'Z', sizeof msg);
    int n = pack_event(msg, "KeepAlive", std::string(300, 'b').c_str());
    EXPECT_EQ(n, UIMSG_PACK_SIZE - 1);
    EXPECT_EQ(msg[UIMSG_PACK_SIZE - 1], '\0');
    EXPECT_EQ(msg[UIMSG_PACK_SIZE], 'Z');  // nothing written past the 128 bytes
}

TEST(UimsgWrite, RoundTrip) {
    ata::test::sandbox sb;
    char msg[UIMSG_PACK_SIZE] = {};
    // The attributes already end in a line break, so the packed message ends in three, like the
    // peers' example in the table.
    int n = pack_event(msg, "KeepAlive", "num: +4930123\nstate: 2\n");
    uimsg_conn conn;
    uimsg parsed;
    ASSERT_EQ(uimsg_parse_datagram(std::string_view(msg, static_cast<std::size_t>(n)), &conn, &parsed), 1);
    EXPECT_EQ(parsed.type.view(), "KeepAlive");
    EXPECT_EQ(parsed.attrs[0].value.view(), "+4930123");
    EXPECT_EQ(parsed.attrs[1].value.view(), "2");
}

// The receive step on a real UDP socket over loopback.
struct received {
    std::vector<std::string> types;
    std::vector<std::string> firsts;  // value of the first header
    std::vector<std::string> bodies;
};

// Receives the test's record as owner and copies the strings, so they remain after the message is
// gone. A missing body is stored as an empty string, which keeps the three vectors the same
// length.
void record(void* owner, const uimsg* msg) {
    auto* r = static_cast<received*>(owner);
    r->types.emplace_back(msg->type.view());
    r->firsts.emplace_back(msg->attrs[0].value.view());
    r->bodies.emplace_back(msg->body ? msg->body : "");
}

struct receive_fixture : ::testing::Test {
    ata::test::sandbox sb;
    group_test::udp daemon;
    group_test::udp peer;
    uimsg_conn conn{};
    sockaddr_in from{};
    // Starts at 0, so the size checked later must have been set by the receive step.
    socklen_t from_len = 0;
    received got;

    // Waits up to a second for a datagram, but only when a read is requested. False means nothing
    // arrived; true says only that the receive step ran, not that a message was handed over.
    bool step(int events = ATA_EV_READ) {
        pollfd p{daemon.fd, POLLIN, 0};
        if (events & ATA_EV_READ) {
            if (poll(&p, 1, 1000) != 1) return false;
        }
        uimsg_receive(&conn, events, daemon.fd, &from, &from_len, record, &got);
        return true;
    }
};

TEST_F(receive_fixture, HandsTheMessageAndSenderOver) {
    ASSERT_TRUE(peer.send_to(daemon.port(), "KeepAlive KeepAlive ui/1.0\nnum: 1234\nstate: 0\n\n\nleftover\n"));
    ASSERT_TRUE(step());
    ASSERT_EQ(got.types.size(), 1u);
    EXPECT_EQ(got.types[0], "KeepAlive");
    EXPECT_EQ(got.firsts[0], "1234");
    EXPECT_EQ(from_len, sizeof(sockaddr_in));
    EXPECT_EQ(ntohs(from.sin_port), peer.port());
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // Bytes left over from the first datagram never reach the next message.
    ASSERT_TRUE(peer.send_to(daemon.port(), "Discovery\nnum: 9\n\n"));
    ASSERT_TRUE(step());
    ASSERT_EQ(got.types.size(), 2u);
    EXPECT_EQ(got.types[1], "Discovery");
    EXPECT_EQ(got.firsts[1], "9");
}

// Both datagrams are sent before the single step, so the second is already waiting when the parser
// runs out of bytes in the middle of a line. "12" and "34" join to "1234"; in the second half,
// "hello" lacks 5 of its 10 bytes and takes them from "world!!".
TEST_F(receive_fixture, LinesAndBodyRunIntoTheNextWaitingDatagram) {
    ASSERT_TRUE(peer.send_to(daemon.port(), "KeepAlive KeepAlive ui/1.0\nnum: 12"));
    ASSERT_TRUE(peer.send_to(daemon.port(), "34\nstate: 0\n\n"));
    ASSERT_TRUE(step());
    ASSERT_EQ(got.firsts.size(), 1u);
    EXPECT_EQ(got.firsts[0], "1234");

    ASSERT_TRUE(peer.send_to(daemon.port(), "M M ui/1.0\nContent-Length: 10\n\nhello"));
    ASSERT_TRUE(peer.send_to(daemon.port(), "world!!"));
    ASSERT_TRUE(step());
    ASSERT_EQ(got.bodies.size(), 2u);
    EXPECT_EQ(got.bodies[1], "helloworld");
}

// An empty datagram still makes the socket readable, so the step runs and must simply return. The
// rejected ones share one connection state, and the valid message at the end shows that they did
// not spoil it.
TEST_F(receive_fixture, NothingHandedOverForEmptyFailedOrUnreadable) {
    ASSERT_TRUE(peer.send_to(daemon.port(), ""));
    ASSERT_TRUE(step());
    ASSERT_TRUE(peer.send_to(daemon.port(), "\nnum: 1\n"));
    ASSERT_TRUE(step());
    ASSERT_TRUE(peer.send_to(daemon.port(), "KeepAlive\nbad line\n\n"));
    ASSERT_TRUE(step());
    ASSERT_TRUE(peer.send_to(daemon.port(), "KeepAlive\nnum: 1\n\n"));
    step(ATA_EV_ERROR);  // not readable: the datagram stays queued
    EXPECT_TRUE(got.types.empty());
    // The datagram ignored by the previous step is read now, which proves it was neither consumed
    // nor dropped.
    ASSERT_TRUE(step());
    EXPECT_EQ(got.types.size(), 1u);
}

TEST_F(receive_fixture, ReceiveFailureIsLogged) {
    // Called directly because step() would wait on the working socket; descriptor -1 makes the
    // read fail at once.
    uimsg_receive(&conn, ATA_EV_READ, -1, &from, &from_len, record, &got);
    EXPECT_TRUE(got.types.empty());
    EXPECT_TRUE(sb.logged("SYS ERROR: "));
}

}  // namespace
