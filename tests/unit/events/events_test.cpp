// The event stream over a real Unix datagram socket under the test root: off by default, in
// order, kept while the bridge cannot take it, bounded with the drops counted, never waiting;
// and what the module's lines and the state changes put into it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../gsm/gsm_env.hpp"
#include "gsm/console.hpp"
#include "gsm/gsm.hpp"
#include "gsm/ussd.hpp"
#include "events/events.hpp"
#include "gsm/imei.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"
#include "util/datalist.hpp"

namespace {

namespace ev = ata::events;

// The bridge's end: a bound datagram socket that the test reads.
struct bridge {
    int fd = -1;
    explicit bridge(const ata::test::sandbox& sb, int rcvbuf = 0) {
        sb.mkdirs("/run/ata");
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = sb.path(ev::SOCKET_PATH);
        std::memcpy(a.sun_path, p.data(), p.size());
        ::unlink(p.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
    }
    ~bridge() { ::close(fd); }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        char buf[ev::DATAGRAM_MAX + 64];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

std::string field(const std::string& d, const std::string& key) {
    std::size_t at = d.find("\n" + key + "=");
    if (at == std::string::npos) return "<none>";
    at += key.size() + 2;
    return d.substr(at, d.find('\n', at) - at);
}

std::string type_of(const std::string& d) {
    std::size_t sp = d.find(' ');
    return d.substr(sp + 1, d.find('\n') - sp - 1);
}

TEST(event_stream, values_are_escaped_so_that_every_field_is_one_line) {
    struct row {
        const char* label;
        std::string in, out;
    };
    const row rows[] = {
        {"plain", "Hello", "Hello"},
        {"backslash", "a\\b", "a\\\\b"},
        {"line breaks", "one\r\ntwo", "one\\r\\ntwo"},
        {"tab", "a\tb", "a\\tb"},
        {"other control bytes", std::string("\x01z\x1a\x1b\x7f", 5), "\\x01z\\x1a\\x1b\\x7f"},
        {"nul", std::string("a\0b", 3), "a\\x00b"},
        {"UTF-8 as it is", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string out;
        ev::escape_value(r.in, &out);
        EXPECT_EQ(out, r.out);
    }
    for (int i = 0; i < ev::KIND_COUNT; ++i) {
        ev::kind k{};
        ASSERT_TRUE(ev::kind_from_name(ev::kind_name(static_cast<ev::kind>(i)), &k));
        EXPECT_EQ(static_cast<int>(k), i);
    }
    ev::kind k{};
    EXPECT_FALSE(ev::kind_from_name("line", &k));
}

TEST(event_stream, off_by_default_nothing_is_sent_or_kept) {
    ata::test::sandbox sb;
    bridge b(sb);
    for (const char* v : {static_cast<const char*>(nullptr), "0", "", "yes"}) {
        SCOPED_TRACE(v != nullptr ? v : "missing");
        if (v != nullptr) setsyscfg("EVENT_STREAM", v);
        ev::line_state(0, "FXO IDLE STATE");
        ev::sms_received("5551234", "hi");
        ev::registration(1, true);
        EXPECT_EQ(ev::queued(), 0u);
        EXPECT_TRUE(b.take().empty());
    }
}

// The switch is asked at every state change: another program turning it on or off counts from
// the next event on, and while nobody changes the store, events read nothing from it.
TEST(event_stream, another_programs_switch_counts_at_the_next_event_without_a_read_per_event) {
    ata::test::sandbox sb;
    bridge b(sb);
    ata::syscfg_defer_writes(true);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(sb.path("/etc/syscfg.db").c_str(), &other), SQLITE_OK);
    auto outside_set = [&](const char* value) {
        const std::string sql =
            std::string("INSERT OR REPLACE INTO syscfg(key, value) VALUES('EVENT_STREAM', '") + value + "')";
        EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    };
    ev::line_state(0, "FXO IDLE STATE");
    EXPECT_TRUE(b.take().empty());
    for (const char* value : {"1", "0", "1"}) {
        SCOPED_TRACE(value);
        outside_set(value);
        const uint64_t reads = ata::syscfg_database_reads();
        for (int i = 0; i < 8; ++i) ev::line_state(i, i % 2 != 0 ? "FXO IDLE STATE" : "FXO CALLING STATE");
        EXPECT_EQ(ata::syscfg_database_reads() - reads, 1u);
        EXPECT_EQ(b.take().size(), std::strcmp(value, "1") == 0 ? 8u : 0u);
    }
    // The daemon's own write counts at once too.
    ASSERT_EQ(setsyscfg("EVENT_STREAM", "0"), 0);
    ev::line_state(0, "FXO IDLE STATE");
    EXPECT_TRUE(b.take().empty());
    sqlite3_close(other);
    ata::syscfg_defer_writes(false);
}

TEST(event_stream, events_arrive_in_order_with_their_fields) {
    ata::test::sandbox sb;
    bridge b(sb);
    setsyscfg("EVENT_STREAM", "1");
    ev::line_state(2, "FXO CALLING STATE");
    ata::call_record r;
    r.line = 1;
    r.direction = ata::call_direction::voip_to_gsm;
    r.called.assign("5551234");
    r.start = 1767225600;
    r.answered = 1767225603;
    r.duration = 42;
    r.end = ata::call_end::answered;
    ev::call(ev::kind::call_end, r);
    ev::sms_received("+4917012345", "two\nlines\r");
    std::vector<std::string> got = b.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].substr(0, got[0].find('\n')), "ata-event/1 line_state");
    EXPECT_EQ(field(got[0], "line"), "2");
    EXPECT_EQ(field(got[0], "state"), "FXO CALLING STATE");
    EXPECT_EQ(field(got[0], "seq"), "1");
    EXPECT_EQ(field(got[0], "dropped"), "0");
    EXPECT_EQ(type_of(got[1]), "call_end");
    EXPECT_EQ(field(got[1], "direction"), "voip-to-gsm");
    EXPECT_EQ(field(got[1], "called"), "5551234");
    EXPECT_EQ(field(got[1], "duration"), "42");
    EXPECT_EQ(field(got[1], "end"), "answered");
    EXPECT_EQ(field(got[1], "seq"), "2");
    EXPECT_EQ(type_of(got[2]), "sms");
    EXPECT_EQ(field(got[2], "text"), "two\\nlines");  // the module's final CR is not text
    EXPECT_EQ(field(got[2], "boot"), field(got[0], "boot"));
}

TEST(event_stream, kept_while_nobody_listens_then_delivered_from_the_timer) {
    ata::test::sandbox sb;
    setsyscfg("EVENT_STREAM", "1");
    sb.mkdirs("/tmp");
    for (int i = 0; i < 5; ++i) ev::line_state(i % 2, i % 2 ? "B" : "A");
    EXPECT_EQ(ev::queued(), 5u);
    bridge b(sb);
    EXPECT_TRUE(b.take().empty());
    sb.advance(ev::RETRY_MS);
    std::vector<std::string> got = b.take();
    for (std::string& d : (sb.advance(ev::RETRY_MS), b.take())) got.push_back(std::move(d));
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(field(got[i], "seq"), std::to_string(i + 1));
    EXPECT_EQ(ev::queued(), 0u);
    EXPECT_EQ(ev::dropped(), 0u);
}

TEST(event_stream, a_full_queue_drops_its_oldest_and_counts_them) {
    ata::test::sandbox sb;
    setsyscfg("EVENT_STREAM", "1");
    const int n = static_cast<int>(ev::QUEUE_MAX) + 44;
    for (int i = 0; i < n; ++i) ev::line_state(0, "S");
    EXPECT_EQ(ev::queued(), ev::QUEUE_MAX);
    EXPECT_EQ(ev::dropped(), 44u);
    EXPECT_EQ(sb.count_logged("the oldest kept are dropped"), 1);
    bridge b(sb);
    // A datagram socket holds only a few datagrams unread: the bridge reads as they come.
    std::vector<std::string> got;
    for (int round = 0; round < 200 && ev::queued() > 0; ++round) {
        sb.advance(ev::RETRY_MS);
        for (std::string& d : b.take()) got.push_back(std::move(d));
    }
    ASSERT_EQ(got.size(), ev::QUEUE_MAX);
    EXPECT_EQ(field(got.front(), "seq"), "45");  // the oldest went
    EXPECT_EQ(field(got.back(), "seq"), std::to_string(n));
    EXPECT_EQ(field(got.back(), "dropped"), "43");  // counted when it was made, before its own push
    EXPECT_TRUE(sb.logged("takes events again, 44 dropped meanwhile"));
}

TEST(event_stream, a_bridge_that_does_not_read_never_holds_the_loop) {
    ata::test::sandbox sb;
    setsyscfg("EVENT_STREAM", "1");
    bridge b(sb, 1);  // the smallest buffer the kernel gives
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) ev::sms_received("5551234", std::string(1000, 'x'));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_GT(ev::queued(), 0u);  // the socket took only some
    std::vector<std::string> got;
    for (int round = 0; round < 400 && (ev::queued() > 0 || got.empty()); ++round) {
        for (std::string& d : b.take()) got.push_back(std::move(d));
        sb.advance(ev::RETRY_MS);
    }
    for (std::string& d : b.take()) got.push_back(std::move(d));
    // Within its byte bound the queue kept some; the rest were dropped, never sent out of order.
    EXPECT_EQ(got.size() + ev::dropped(), 200u);
    for (std::size_t i = 1; i < got.size(); ++i)
        EXPECT_LT(std::stoull(field(got[i - 1], "seq")), std::stoull(field(got[i], "seq")));
}

TEST(event_stream, a_long_message_text_is_cut_to_fit_one_datagram) {
    ata::test::sandbox sb;
    bridge b(sb);
    setsyscfg("EVENT_STREAM", "1");
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "\xe2\x82\xac\n";  // each escapes to 5 bytes
    ev::sms_received("5551234", text);
    std::vector<std::string> got = b.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].size(), ev::DATAGRAM_MAX);
    std::string t = field(got[0], "text");
    EXPECT_GT(t.size(), 3000u);
    EXPECT_EQ(t.substr(t.size() - 5), "\xe2\x82\xac\\n");  // cut between characters
}

// The module's side: its lines as the console reads them, on a real pty.
struct module_stream : ::testing::Test {
    gsm_test::env e;
    std::unique_ptr<bridge> b;
    std::vector<std::string> queue() const {
        std::vector<std::string> out;
        for (datalist_node* n = datalist_first(gsm->cmd_queue); n != nullptr; n = datalist_next(n))
            out.push_back(static_cast<gsm_cmd*>(datalist_itdata(n))->text);
        return out;
    }
    bool queued(const std::string& cmd) const {
        std::vector<std::string> q = queue();
        return std::find(q.begin(), q.end(), cmd) != q.end();
    }
};

TEST_F(module_stream, the_serial_number_is_asked_only_with_the_stream_on) {
    ASSERT_NE(e.start(), nullptr);
    e.from_module("SIMCOM_SIM800\r");
    EXPECT_FALSE(queued("AT+CGSN"));
    EXPECT_EQ(e.setting("GSM_IMEI"), "<missing>");

    imei_power_pulse(*gsm);
    gsm_test::env::drop_module();
    setsyscfg("EVENT_STREAM", "1");
    b = std::make_unique<bridge>(e.sb);
    ASSERT_NE(e.start(), nullptr);
    e.from_module("SIMCOM_SIM800\r");
    EXPECT_TRUE(queued("AT+CGSN"));
    // A message text of digits before the command is out is the message's.
    e.from_module("+CMT: \"5551234\",,\"26/01/01,00:00:00+00\"\r");
    e.from_module("123456789012345\r");
    EXPECT_EQ(e.setting("GSM_IMEI"), "<missing>");
    gsm_test::module_script m;
    m.answers["AT+CGSN"] = {"AT+CGSN\r\n356938035643809\r\n\r\nOK\r\n"};
    std::vector<std::string> written = m.talk(e, 40000);
    ASSERT_NE(std::find(written.begin(), written.end(), "AT+CGSN"), written.end());
    EXPECT_EQ(e.setting("GSM_IMEI"), "356938035643809");
    bool module_seen = false, sms_seen = false;
    for (const std::string& d : b->take()) {
        if (type_of(d) == "module") module_seen = field(d, "imei") == "356938035643809";
        if (type_of(d) == "sms") sms_seen = field(d, "text") == "123456789012345";
    }
    EXPECT_TRUE(module_seen);
    EXPECT_TRUE(sms_seen);
    // Digit lines once the command has had its answer are not taken for it.
    e.say("111111111111111\r\n");
    m.talk(e, 100);
    EXPECT_EQ(e.setting("GSM_IMEI"), "356938035643809");
    EXPECT_TRUE(imei_line("35693803564380\r"));
    EXPECT_FALSE(imei_line("3569380356438a9"));
    EXPECT_FALSE(imei_line("1234"));
}

TEST_F(module_stream, registration_signal_ussd_and_states_are_told) {
    setsyscfg("EVENT_STREAM", "1");
    b = std::make_unique<bridge>(e.sb);
    ASSERT_NE(e.start(), nullptr);
    e.from_module("SIMCOM\r");
    e.from_module("+CREG: 0,5\r");
    e.from_module("+CREG: 0,3\r");
    e.from_module("+CSQ: 17,99\r");
    ASSERT_EQ(ussd_request(gsm, "*100#", {}, nullptr), ussd_result::queued);
    e.from_module("+CUSD: 0,\"Balance 5\",15\r");
    std::vector<std::string> types, details;
    for (const std::string& d : b->take()) {
        types.push_back(type_of(d));
        if (type_of(d) == "registration") details.push_back(field(d, "stat") + "/" + field(d, "registered"));
        if (type_of(d) == "signal") details.push_back(field(d, "csq") + "/" + field(d, "rssi"));
        if (type_of(d) == "ussd") details.push_back(field(d, "text"));
        if (type_of(d) == "module_state") details.push_back(field(d, "state"));
    }
    EXPECT_EQ(details, (std::vector<std::string>{"GSM INIT STATE", "GSM IDLE STATE", "5/1", "3/0",
                                                 "17/17", "Balance 5"}));
    // The model reply loaded the idle state once; loading it again tells nothing new.
    EXPECT_EQ(std::count(types.begin(), types.end(), "module_state"), 2);
}

}  // namespace

namespace {

// A refused password of a short-message command reaches the stream, its password never.
TEST(event_stream, a_refused_password_is_told_masked_with_why) {
    ata::test::sandbox sb;
    setsyscfg("EVENT_STREAM", "1");
    bridge b(sb);
    ev::password_refused("+4917012345", "REBOOT", "wrong password");
    ev::password_refused("+4917012345", "REBOOT", "the sender waits");
    const std::vector<std::string> got = b.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(type_of(got[0]), "sms");
    EXPECT_EQ(field(got[0], "from"), "+4917012345");
    EXPECT_EQ(field(got[0], "text"), "REBOOT ****");
    EXPECT_EQ(field(got[0], "refused"), "wrong password");
    EXPECT_EQ(field(got[1], "refused"), "the sender waits");
}

}  // namespace

namespace {

// The call record's id, once the call records gave it one, is the end's last field: a reader
// that knows only the fields before it reads them as before.
TEST(event_stream, a_calls_end_carries_its_records_id_last_when_it_has_one) {
    ata::test::sandbox sb;
    bridge b(sb);
    setsyscfg("EVENT_STREAM", "1");
    ata::call_record r;
    r.line = 0;
    r.caller.assign("5551234");
    r.start = 1767225600;
    r.duration = 3;
    r.end = ata::call_end::busy;
    ev::call(ev::kind::call_start, r);
    ev::call(ev::kind::call_end, r);  // no id given (the store's ids not known)
    r.id = 41;
    ev::call(ev::kind::call_end, r);
    std::vector<std::string> got = b.take();
    ASSERT_EQ(got.size(), 3u);
    const std::string fields = "line=0\ndirection=gsm-to-voip\ncaller=5551234\ncalled=\nstart=1767225600\nanswered=-1\n";
    EXPECT_TRUE(got[0].ends_with("\n" + fields)) << got[0];
    EXPECT_TRUE(got[1].ends_with("\n" + fields + "duration=3\nend=busy\n")) << got[1];
    EXPECT_TRUE(got[2].ends_with("\n" + fields + "duration=3\nend=busy\nrecord_id=41\n")) << got[2];
}

}  // namespace
