// USSD by short message and by the control pipe: the request through the queue, the answer
// (one line or several, as characters or UCS-2 hex) back to the sender, the time-out and the
// refusal of a second request.
#include <gtest/gtest.h>

#include <algorithm>

#include "gsm/sms.hpp"
#include "gsm/ussd.hpp"
#include "gsm_env.hpp"
#include "link/ipin.hpp"
#include "util/datalist.hpp"

using gsm_test::env;

namespace {

using strings = std::vector<std::string>;

strings queued() {
    strings out;
    for (datalist_node* n = datalist_first(gsm->cmd_queue); n != nullptr; n = datalist_next(n))
        out.push_back(static_cast<gsm_cmd*>(datalist_itdata(n))->text);
    return out;
}

// Empties the housekeeping queue, so that the next row sees only its own commands.
void clear_queue() {
    // Dropped as the queue drops them, so that each command's reader hears of it.
    while (datalist_node* n = datalist_first(gsm->cmd_queue))
        gsm_queue_drop(gsm->cmd_queue, static_cast<gsm_cmd*>(datalist_itdata(n)));
}

bool has(const strings& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

void receive(env& e, const std::string& sender, const std::string& text) {
    e.from_module("+CMT: \"" + sender + "\",,\"26/01/01,00:00:00+00\"\r");
    e.from_module(text);
}

void lines(env& e, std::initializer_list<const char*> ls) {
    for (const char* l : ls) e.from_module(l);
}

const std::string CUSD = "AT+CUSD=1,\"*100#\",15";

TEST(ussd, request_by_message_needs_the_password_and_a_code_of_digits_star_and_pound) {
    struct row {
        const char* label;
        const char* password;  // null: none set
        const char* text;
        const char* command;   // queued, or null
    };
    const row rows[] = {
        {"right password", "s3cret", "USSD *100# s3cret\r", "AT+CUSD=1,\"*100#\",15"},
        {"lower case word", "s3cret", "ussd *101# s3cret\r", "AT+CUSD=1,\"*101#\",15"},
        {"wrong password", "s3cret", "USSD *100# s3cre7\r", nullptr},
        {"no password given", "s3cret", "USSD *100#\r", nullptr},
        {"no password set", nullptr, "USSD *100# s3cret\r", nullptr},
        {"code that would end the command", "s3cret", "USSD *100#\";ATD123 s3cret\r", nullptr},
        {"letters in the code", "s3cret", "USSD *10A# s3cret\r", nullptr},
    };
    // One module for every row: the request of a row ends with its time-out.
    env e;
    ASSERT_NE(e.start(), nullptr);
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        clear_queue();
        if (r.password != nullptr)
            setsyscfg("ADMIN_PASSWORD", r.password);
        else
            unsetsyscfg("ADMIN_PASSWORD");
        receive(e, "+1234", r.text);
        strings q = queued();
        bool any = std::any_of(q.begin(), q.end(),
                               [](const std::string& c) { return c.rfind("AT+CUSD", 0) == 0; });
        EXPECT_EQ(any, r.command != nullptr);
        if (r.command != nullptr) {
            EXPECT_TRUE(has(q, r.command));
        }
        for (const std::string& l : e.sb.logs) EXPECT_EQ(l.find("s3cre"), std::string::npos) << l;
        e.sb.advance(USSD_ANSWER_MS);
        EXPECT_FALSE(ussd_running());
    }
}

TEST(ussd, answers_go_back_to_the_sender_and_into_the_store) {
    struct row {
        const char* module;
        const char* form;  // "USSD_FORM", null: unset
        std::vector<const char*> lines;
        const char* text;
    };
    const row rows[] = {
        {"SIM800, GSM character set", nullptr, {"+CUSD: 0,\"Balance 12.34 EUR\",15\r"},
         "Balance 12.34 EUR"},
        {"SIM800, answer over two lines", nullptr,
         {"+CUSD: 0,\"Balance 12.34\r", "Valid until 31.12.\",15\r"},
         "Balance 12.34\nValid until 31.12."},
        {"SIM800, UCS-2 answer as hex", nullptr,
         {"+CUSD: 0,\"04110430043B0430043D0441\",72\r"}, "Баланс"},
        {"M35, UCS2 character set", "ucs2",
         {"+CUSD: 2,\"00420061006C0020003100320033\",15\r"}, "Bal 123"},
    };
    env e;
    ASSERT_NE(e.start(), nullptr);
    setsyscfg("ADMIN_PASSWORD", "s3cret");
    for (const row& r : rows) {
        SCOPED_TRACE(r.module);
        clear_queue();
        setsyscfg("USSD_FORM", r.form != nullptr ? r.form : "");
        receive(e, "+1234", "USSD *100# s3cret\r");
        ASSERT_TRUE(has(queued(), CUSD));
        e.heard();
        for (const char* l : r.lines) e.from_module(l);
        // The network's end of a session ("+CUSD: 2") is the answer once no other follows.
        if (std::string(r.lines.back()).rfind("+CUSD: 2", 0) == 0) {
            EXPECT_TRUE(ussd_running());
            e.sb.advance(USSD_RELEASE_WAIT_MS);
        }
        EXPECT_EQ(e.setting("GSM_USSD_LAST"), r.text);
        strings q = e.commands();  // written meanwhile, or still queued
        for (const std::string& c : queued()) q.push_back(c);
        EXPECT_TRUE(has(q, "AT+CMGS=\"+1234\""));
        EXPECT_TRUE(has(q, std::string(r.text) + "\x1a"));
        EXPECT_FALSE(ussd_running());
    }
}

TEST(ussd, one_at_a_time_and_no_answer_after_thirty_seconds) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    setsyscfg("ADMIN_PASSWORD", "s3cret");
    receive(e, "+1234", "USSD *100# s3cret\r");
    ASSERT_TRUE(ussd_running());
    receive(e, "+5678", "USSD *101# s3cret\r");
    strings q = queued();
    EXPECT_FALSE(has(q, "AT+CUSD=1,\"*101#\",15"));
    EXPECT_TRUE(has(q, "AT+CMGS=\"+5678\""));
    EXPECT_TRUE(has(q, std::string(USSD_BUSY) + "\x1a"));

    e.sb.advance(USSD_ANSWER_MS - 1);
    EXPECT_FALSE(has(queued(), "AT+CMGS=\"+1234\"")) << "not before 30 s";
    // The queue meanwhile wrote some commands out; only what is still to go counts here.
    e.sb.advance(1);
    q = queued();
    EXPECT_TRUE(has(q, "AT+CMGS=\"+1234\""));
    EXPECT_TRUE(has(q, std::string(USSD_NO_ANSWER) + "\x1a"));
    EXPECT_FALSE(ussd_running());

    // A late answer is kept but sent to nobody.
    std::size_t before = queued().size();
    lines(e, {"+CUSD: 0,\"Late\",15\r"});
    EXPECT_EQ(e.setting("GSM_USSD_LAST"), "Late");
    EXPECT_EQ(queued().size(), before);
}

TEST(ussd, control_pipe_request_is_only_stored) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    EXPECT_EQ(ata::ipin::classify("USSD *100#"), ata::ipin::command::ussd);
    process_ipin_info("USSD *100#");
    ASSERT_TRUE(has(queued(), CUSD));
    process_ipin_info("USSD *101#");  // busy: refused, logged
    EXPECT_FALSE(has(queued(), "AT+CUSD=1,\"*101#\",15"));
    lines(e, {"+CUSD: 0,\"Balance 5\",15\r"});
    EXPECT_EQ(e.setting("GSM_USSD_LAST"), "Balance 5");
    for (const std::string& c : queued()) EXPECT_EQ(c.rfind("AT+CMGS", 0), std::string::npos);
    process_ipin_info("USSD *100#;ATD1");
    EXPECT_FALSE(has(queued(), "AT+CUSD=1,\"*100#;ATD1\",15"));
}

}  // namespace

namespace {

// Up, the request by message from +1234 written to the module.
void request_written(env& e) {
    ASSERT_NE(e.start(), nullptr);
    e.say("SIMCOM_SIM800\r\n");
    setsyscfg("ADMIN_PASSWORD", "s3cret");
    receive(e, "+1234", "USSD *100# s3cret\r");
    for (int i = 0; i < 10; ++i) {
        e.sb.advance(GSM_PUMP_MS);
        strings w = e.commands(0);
        if (has(w, CUSD)) return;
        for (std::size_t k = 0; k < w.size(); ++k) e.say("OK\r\n");
    }
    FAIL() << "the request was never written";
}

// What goes back to +1234, queued or written within a moment.
std::string answer_to_sender() {
    strings out = queued();
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == "AT+CMGS=\"+1234\"") return out[i + 1];
    return "<none>";
}

}  // namespace

TEST(ussd, module_replies_to_the_request) {
    struct row {
        const char* module;
        std::vector<const char*> lines;  // after the request was written
        const char* answer;              // to the sender
        bool closes;                     // "AT+CUSD=2" queued
    };
    const row rows[] = {
        {"SIM800, error codes off", {"ERROR\r"}, USSD_FAILED, false},
        {"SIM800, a session already open", {"+CME ERROR: 3\r"}, USSD_FAILED, false},
        {"Quectel, verbose errors", {"+CME ERROR: operation not allowed\r"}, USSD_FAILED, false},
        {"menu: the network wants more", {"OK\r", "+CUSD: 1,\"1 Balance\n2 Bonus\",15\r"},
         "1 Balance\n2 Bonus", true},
        {"interim release notice, then the answer",
         {"OK\r", "+CUSD: 2,\"Initiating Release\",15\r", "+CUSD: 0,\"Balance 7.00\",15\r"},
         "Balance 7.00", false},
        {"answer before the final result", {"+CUSD: 0,\"Balance 8.00\",15\r", "OK\r"},
         "Balance 8.00", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.module);
        env e;
        request_written(e);
        for (const char* l : r.lines) e.from_module(l);
        EXPECT_EQ(answer_to_sender(), std::string(r.answer) + "\x1a") << "at once";
        EXPECT_FALSE(ussd_running());
        EXPECT_EQ(has(queued(), "AT+CUSD=2"), r.closes);
        env::drop_module();
        ussd_reset_for_tests();
    }
}

// An answer that quotes one word, in a call, kept the reply joiner open over the module's next
// lines: the "NO CARRIER" of the call was lost.
TEST(ussd, an_answer_with_an_odd_quote_swallows_no_line_of_a_call) {
    using gsm_test::line_events;
    env e;
    ASSERT_NE(e.start(), nullptr);
    e.say("SIMCOM_SIM800\r\n");
    e.say("RING\r\n+CLIP: \"5551234\",129\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    line_events().clear();
    e.say("+CUSD: 0,\"Your \"bonus\" is 5,15\r\n");  // unasked, garbage
    e.say("NO CARRIER\r\n");
    EXPECT_EQ(line_events(), strings{"GSMDropCall"});

    // While a request waits the answer may go on over lines, but never over a ring.
    setsyscfg("ADMIN_PASSWORD", "s3cret");
    receive(e, "+1234", "USSD *100# s3cret\r");
    ASSERT_TRUE(ussd_running());
    line_events().clear();
    e.say("+CUSD: 0,\"Your \"bonus\r\nRING\r\n+CLIP: \"5559876\",129\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_EQ(line_events(), strings{"GSMIncoming"});
    EXPECT_FALSE(ussd_running()) << "what came before the ring is the answer";
}
