// The command queue's rules on their own, with the time given by the test: room, order, what
// is out at the module and when the next command may follow it, and the readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gsm/queue.hpp"
#include "sandbox.hpp"

namespace {

using strings = std::vector<std::string>;
using ata::gsm::at_final;

struct rig {
    ata::test::sandbox sb;  // the log lines
    gsm_queue q;
    int64_t now = 1000;
    int64_t answer_ms = 20;  // how long the module takes to answer a command
    rig() { EXPECT_TRUE(gsm_queue_init(q)); }
    ~rig() { gsm_queue_free(q); }

    gsm_cmd* cmd(const char* text, int32_t delay = -1, bool outside = false) {
        gsm_cmd* c = cmd_create(text, delay);
        c->queued_at = now;
        c->outside = outside;
        return c;
    }
    bool chore(const char* text, int32_t delay = -1) { return gsm_queue_chore(q, cmd(text, delay)); }
    bool input(const char* text) { return gsm_queue_chore(q, cmd(text, 2000, true)); }
    bool call(const char* text, int32_t delay = -1) { return gsm_queue_call(q, cmd(text, delay)); }

    // What the pump writes at now, if anything; "" for nothing.
    std::string pump() {
        bool lane = false;
        int64_t due = 0;
        gsm_cmd* c = gsm_queue_next(q, now, &lane, &due);
        if (c == nullptr) return "";
        std::string text = c->text;
        gsm_queue_written(q, c, lane, now);
        return text;
    }
    // The module answers the command out.
    bool answer(at_final f = at_final::ok) { return gsm_queue_final(q, f, "", now); }
    // Runs for ms in steps of 10 ms; the module answers every command answer_ms after it went.
    std::vector<std::pair<int64_t, std::string>> run(int64_t ms) {
        std::vector<std::pair<int64_t, std::string>> out;
        int64_t answer_at = -1;
        for (int64_t end = now + ms; now <= end; now += 10) {
            if (answer_at >= 0 && now >= answer_at) {
                answer();
                answer_at = -1;
            }
            std::string w = pump();
            if (w.empty()) continue;
            out.emplace_back(now, w);
            answer_at = now + answer_ms;
        }
        return out;
    }
    strings lane(datalist* l) {
        strings out;
        for (datalist_node* n = datalist_first(l); n != nullptr; n = datalist_next(n))
            out.push_back(static_cast<gsm_cmd*>(datalist_itdata(n))->text);
        return out;
    }
};

int64_t at(const std::vector<std::pair<int64_t, std::string>>& w, const std::string& text) {
    for (const auto& [t, c] : w)
        if (c == text) return t;
    return -1;
}

}  // namespace

TEST(queue_rules, outside_input_never_takes_the_place_of_the_daemons_own_commands) {
    rig r;
    // A flood of pipe lines right after a registration, then the set-up.
    int taken = 0;
    for (int i = 0; i < 34; ++i) taken += r.input("AT") ? 1 : 0;
    EXPECT_EQ(taken, GSM_OUTSIDE_MAX);
    const strings setup = {"AT+CSQ",    "AT+CMGF=1", "AT+CNMI=2,2,,1", "AT+CSQ",
                           "AT%NFI=0,-12,1", "AT+CLIP=1", "AT+CCFC=0,4", "AT+CSQ"};
    for (const std::string& c : setup) EXPECT_TRUE(r.chore(c.c_str()));
    EXPECT_EQ(r.sb.count_logged("FAILED: command queue full"), 1) << "one line per burst";
    strings queued = r.lane(r.q.cmd_queue);
    EXPECT_EQ(strings(queued.end() - 8, queued.end()), setup);

    // A full queue: the daemon's command takes the place of the newest outside entry.
    for (int i = 0; static_cast<int>(r.lane(r.q.cmd_queue).size()) < GSM_CHORES_MAX; ++i)
        ASSERT_TRUE(r.chore("AT+CSQ")) << i;
    EXPECT_FALSE(r.input("AT"));
    EXPECT_TRUE(r.chore("AT+CMGS=\"5551234\""));
    queued = r.lane(r.q.cmd_queue);
    EXPECT_EQ(static_cast<int32_t>(queued.size()), GSM_CHORES_MAX);
    EXPECT_EQ(queued.back(), "AT+CMGS=\"5551234\"");
    EXPECT_EQ(std::count(queued.begin(), queued.end(), "AT"), GSM_OUTSIDE_MAX - 1);
    // Without any outside entry left to give way, the daemon's command is refused too.
    gsm_queue_free(r.q);
    ASSERT_TRUE(gsm_queue_init(r.q));
    for (int i = 0; i < GSM_CHORES_MAX; ++i) ASSERT_TRUE(r.chore("AT+CSQ"));
    EXPECT_FALSE(r.chore("AT+CREG?"));
}

TEST(queue_rules, call_control_follows_the_final_result_of_the_command_before_it) {
    struct row {
        const char* label;
        bool before_is_call;
        int32_t pause;
        bool answered;   // the module gives its final result 30 ms after the command
        int64_t ata_at;  // ms after the command before was written
    };
    const row rows[] = {
        {"housekeeping answered", false, 10000, true, 30},
        // Its answer, had it come late, would have been taken for the answer's.
        {"housekeeping never answered: the longest wait", false, 10000, false,
         GSM_ANSWER_WAIT_MS},
        {"short housekeeping pause never answered", false, 500, false, 500},
        {"call command answered", true, -1, true, 30},
        {"call command never answered: its pause", true, 1500, false, 1500},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.label);
        rig r;
        int64_t start = r.now;
        if (c.before_is_call) {
            r.call("AT+CPAS", c.pause);
        } else {
            r.chore("AT+CSQ", c.pause);
        }
        ASSERT_FALSE(r.pump().empty());
        r.now += 10;
        r.call("ATA");
        std::string ata;
        for (; ata.empty() && r.now < start + 20000; r.now += 10) {
            if (c.answered && r.now == start + 30) r.answer();
            ata = r.pump();
            if (!ata.empty()) break;
        }
        EXPECT_EQ(ata, "ATA");
        EXPECT_EQ(r.now - start, c.ata_at);
    }
}

TEST(queue_rules, a_flow_of_key_tones_holds_housekeeping_back_two_seconds_at_most) {
    rig r;
    // An SMS reply and a poll queued, then 60 keys from the far end, one every 100 ms.
    r.chore("AT+CMGS=\"5551234\"");
    r.chore("AT+CSQ");
    std::vector<std::pair<int64_t, std::string>> w;
    int64_t start = r.now;
    for (int k = 0; k < 60; ++k) {
        std::string tone = "AT+VTS=" + std::to_string(k % 10);
        r.call(tone.c_str());
        auto part = r.run(90);
        w.insert(w.end(), part.begin(), part.end());
    }
    auto rest = r.run(30000);
    w.insert(w.end(), rest.begin(), rest.end());
    ASSERT_GE(at(w, "AT+CMGS=\"5551234\""), 0);
    EXPECT_LE(at(w, "AT+CMGS=\"5551234\"") - start, 2000) << "queued before the tones";
    ASSERT_GE(at(w, "AT+CSQ"), 0);
    EXPECT_LE(at(w, "AT+CSQ") - start, 3000 + 2000) << "its own pause, then 2 s at most";
    int tones = 0;
    for (const auto& [t, c] : w) tones += c.rfind("AT+VTS=", 0) == 0 ? 1 : 0;
    EXPECT_EQ(tones, 60);

    // Tones queued first, housekeeping later: the tones go ahead, for a second at most.
    rig s;
    s.answer_ms = 250;  // a module plays each tone before it answers
    for (int k = 0; k < GSM_CALLS_MAX; ++k) s.call("AT+VTS=1");
    int64_t begin = s.now;
    s.now += 5;
    s.chore("AT+CREG?");
    auto v = s.run(10000);
    ASSERT_GE(at(v, "AT+CREG?"), 0);
    EXPECT_GE(at(v, "AT+CREG?") - begin, GSM_CHORE_WAIT_MS);
    EXPECT_LE(at(v, "AT+CREG?") - begin, GSM_CHORE_WAIT_MS + 250 + 10);
    EXPECT_NE(v.back().second, "AT+CREG?") << "tones were left to go after it";
}

TEST(queue_rules, answer_hang_up_dial_and_the_state_query_always_go_first) {
    rig r;
    r.chore("AT+CSQ");
    r.chore("AT+CREG?");
    r.now += 5000;  // housekeeping long ready
    for (const char* c : {"AT+CPAS", "ATA", "ATH", "ATD5551234;"}) r.call(c);
    auto w = r.run(10000);
    ASSERT_GE(w.size(), 6u);
    strings order;
    for (const auto& [t, c] : w) order.push_back(c);
    EXPECT_EQ(order, (strings{"AT+CPAS", "ATA", "ATH", "ATD5551234;", "AT+CSQ", "AT+CREG?"}));
}

TEST(queue_rules, the_call_lane_is_bounded_but_a_hang_up_is_never_refused) {
    rig r;
    int taken = 0;
    for (int i = 0; i < 100; ++i) taken += r.call("AT+VTS=5") ? 1 : 0;
    EXPECT_EQ(taken, GSM_CALLS_MAX);
    EXPECT_EQ(r.sb.count_logged("FAILED: command queue full"), 1);
    EXPECT_TRUE(r.call("ATH"));
    EXPECT_EQ(r.lane(r.q.call_queue).back(), "ATH");
}

TEST(queue_rules, a_newer_wanted_state_goes_where_the_newest_request_stands) {
    rig r;
    gsm_cmd* old = r.cmd("AT+CCFC=0,3,\"111\"", 6000);
    old->tag = "call forwarding";
    gsm_queue_latest(r.q, old);
    r.chore("AT+CCFC=0,4", 5000);  // the set-up's erasure
    gsm_cmd* newer = r.cmd("AT+CCFC=0,3,\"222\"", 6000);
    newer->tag = "call forwarding";
    gsm_queue_latest(r.q, newer);
    EXPECT_EQ(r.lane(r.q.cmd_queue), (strings{"AT+CCFC=0,4", "AT+CCFC=0,3,\"222\""}));
}

TEST(queue_rules, a_reader_takes_the_lines_of_its_command_and_hears_how_it_ended) {
    struct heard {
        strings lines;
        std::vector<at_final> results;
    };
    gsm_reader reader;
    reader.line = [](void* ctx, std::string_view line) {
        if (line.rfind("+CPIN:", 0) != 0) return false;
        static_cast<heard*>(ctx)->lines.emplace_back(line);
        return true;
    };
    reader.done = [](void* ctx, at_final f, std::string_view) {
        static_cast<heard*>(ctx)->results.push_back(f);
    };
    heard h;
    reader.ctx = &h;
    rig r;
    for (int i = 0; i < 4; ++i) {
        gsm_cmd* c = r.cmd("AT+CPIN?");
        c->reader = reader;
        gsm_queue_chore(r.q, c);
    }
    ASSERT_EQ(r.pump(), "AT+CPIN?");
    EXPECT_FALSE(gsm_queue_line(r.q, "+CREG: 0,1"));  // not its own: someone else's
    EXPECT_TRUE(gsm_queue_line(r.q, "+CPIN: READY"));
    r.answer(at_final::ok);
    r.now += GSM_PUMP_MS;
    ASSERT_EQ(r.pump(), "AT+CPIN?");
    r.answer(at_final::cme_error);
    r.now += GSM_PUMP_MS;
    ASSERT_EQ(r.pump(), "AT+CPIN?");
    r.now += GSM_PUMP_MS;  // no answer: its pause runs out
    ASSERT_EQ(r.pump(), "AT+CPIN?");
    gsm_queue_free(r.q);  // out, and dropped unwritten: both hear nothing came
    ASSERT_TRUE(gsm_queue_init(r.q));
    EXPECT_EQ(h.lines, strings{"+CPIN: READY"});
    EXPECT_EQ(h.results, (std::vector<at_final>{at_final::ok, at_final::cme_error,
                                                at_final::none, at_final::none}));
    EXPECT_FALSE(gsm_queue_line(r.q, "+CPIN: READY")) << "nothing out";
}

TEST(queue_rules, housekeeping_that_waits_for_its_answer_ends_its_pause_there) {
    for (bool ends : {false, true}) {
        SCOPED_TRACE(ends);
        rig r;
        gsm_cmd* list = r.cmd("AT+CMGL=\"ALL\"", 10000);
        list->reader.answer_ends_pause = ends;
        gsm_queue_chore(r.q, list);
        r.chore("AT+CSQ");
        int64_t start = r.now;
        ASSERT_EQ(r.pump(), "AT+CMGL=\"ALL\"");
        r.now += 40;
        EXPECT_EQ(r.answer(at_final::ok), ends) << "the pump is called when it may go now";
        std::string next;
        while (next.empty() && r.now < start + 20000) {
            next = r.pump();
            if (next.empty()) r.now += 10;
        }
        EXPECT_EQ(next, "AT+CSQ");
        EXPECT_EQ(r.now - start, ends ? 40 : 10000);
    }
}

TEST(queue_rules, a_slow_answer_is_never_overtaken_by_the_call_control_after_it) {
    // A stored message read answered after 2.5 s, with "ATA" queued 10 ms after the read: the
    // message is its reader's, and "ATA" goes at the read's final result, not before.
    struct heard {
        strings lines;
        at_final result = at_final::none;
    };
    heard h;
    rig r;
    gsm_cmd* read = r.cmd("AT+CMGR=3", 3000);
    read->reader.line = [](void* ctx, std::string_view line) {
        static_cast<heard*>(ctx)->lines.emplace_back(line);
        return true;
    };
    read->reader.done = [](void* ctx, at_final f, std::string_view) {
        static_cast<heard*>(ctx)->result = f;
    };
    read->reader.ctx = &h;
    read->reader.answer_ends_pause = true;
    gsm_queue_chore(r.q, read);
    int64_t start = r.now;
    ASSERT_EQ(r.pump(), "AT+CMGR=3");
    r.now += 10;
    r.call("ATA");
    std::string ata;
    for (; r.now < start + 5000; r.now += 10) {
        if (r.now == start + 2500) {
            EXPECT_TRUE(gsm_queue_line(r.q, "+CMGR: \"REC UNREAD\",\"+1234\",,\"26/01/01\"\r"));
            EXPECT_TRUE(gsm_queue_line(r.q, "INFO\r"));
            EXPECT_TRUE(r.answer(at_final::ok)) << "the pump is called at once";
        }
        ata = r.pump();
        if (!ata.empty()) break;
    }
    EXPECT_EQ(ata, "ATA");
    EXPECT_EQ(r.now - start, 2500);
    EXPECT_EQ(h.lines.size(), 2u);
    EXPECT_EQ(h.result, at_final::ok);
}

TEST(queue_rules, while_a_call_is_offered_no_housekeeping_starts_and_a_message_waits) {
    struct row {
        const char* label;
        bool message_out;  // a message command is out at its prompt when the call comes
        strings before_ata;
        strings after;     // once the call is answered
    };
    const row rows[] = {
        {"polls and reads wait", false, {}, {"AT+CSQ", "AT+CMGR=1"}},
        // The body's answer would come only once the network took the message.
        {"a message at its prompt is cancelled and sent again after the answer", true,
         {"\x1b"}, {"AT+CMGS=\"123\"", "ABC\x1a", "AT+CSQ", "AT+CMGR=1"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.label);
        rig r;
        if (c.message_out) {
            gsm_queue_pair(r.q, r.cmd("AT+CMGS=\"123\""), r.cmd("ABC\x1a", 3000));
            ASSERT_EQ(r.pump(), "AT+CMGS=\"123\"");
        }
        r.q.calls_only = true;
        r.chore("AT+CSQ");
        r.chore("AT+CMGR=1", 3000);
        std::vector<std::pair<int64_t, std::string>> w = r.run(5000);
        strings got;
        for (const auto& [t, text] : w) got.push_back(text);
        EXPECT_EQ(got, c.before_ata);
        r.call("ATA");
        w = r.run(100);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.front().second, "ATA");
        EXPECT_EQ(w.size(), 1u) << "housekeeping still waits";
        r.q.calls_only = false;
        r.now += 3000;
        w = r.run(10000);
        got.clear();
        for (const auto& [t, text] : w) got.push_back(text);
        EXPECT_EQ(got, c.after);
    }
}
