// The command queue's two kinds: call control written ahead of housekeeping, each kind in its
// own order, housekeeping bounded; call commands dropped only when their call has ended.
#include <gtest/gtest.h>

#include <algorithm>

#include "gsm/sms.hpp"
#include "gsm_env.hpp"
#include "link/ipin.hpp"

using gsm_test::env;
using gsm_test::line_events;

namespace {

using strings = std::vector<std::string>;

struct written {
    int64_t at;  // ms after the start of the timeline
    std::string command;
};

// Lets time pass in steps of 100 ms while the module answers "OK", and notes when each command
// reached the module.
std::vector<written> timeline(env& e, int64_t ms) {
    std::vector<written> out;
    for (int64_t t = 100; t <= ms; t += 100) {
        e.sb.advance(100);
        for (std::string& c : e.commands(0)) out.push_back({t, std::move(c)});
        e.say("OK\r\n");
    }
    return out;
}

// The same in steps of 10 ms with a module that answers each command at once, as a live one
// does within a few milliseconds; answer gives a reply other than "OK" for some.
std::vector<written> answering(env& e, int64_t ms,
                               std::string (*answer)(const std::string&) = nullptr) {
    std::vector<written> out;
    for (int64_t t = 10; t <= ms; t += 10) {
        e.sb.advance(10);
        for (;;) {
            strings got = e.commands(0);
            if (got.empty()) break;
            for (std::string& c : got) {
                std::string reply = answer != nullptr ? answer(c) : "";
                e.say(reply.empty() ? "OK\r\n" : reply);
                out.push_back({t, std::move(c)});
            }
        }
    }
    return out;
}

strings texts(const std::vector<written>& w) {
    strings out;
    for (const written& x : w) out.push_back(x.command);
    return out;
}

int64_t when(const std::vector<written>& w, const std::string& command) {
    for (const written& x : w)
        if (x.command == command) return x.at;
    return -1;
}

// Up, registered, the set-up queued and its first command ("AT+CSQ", 10 s pause) just written.
void in_the_setup_window(env& e) {
    ASSERT_NE(e.start(), nullptr);
    e.say("SIMCOM_SIM800\r\n");
    stop_timer(gsm->info_timer);
    stop_timer(gsm->bps_timer);
    stop_timer(gsm->band_timer);
    e.sb.advance(3000);
    e.heard();
    gsm->gsm_login = 1;
    gsm_set_sms_mode(gsm);
    std::vector<written> w;
    while (w.empty()) w = timeline(e, 100);
    ASSERT_EQ(w.front().command, "AT+CSQ");
}

// Up, not registered, the polls stopped: the queue holds only what a test puts there.
void up_and_quiet(env& e) {
    ASSERT_NE(e.start(), nullptr);
    e.say("SIMCOM_SIM800\r\n");
    stop_timer(gsm->info_timer);
    stop_timer(gsm->bps_timer);
    stop_timer(gsm->band_timer);
    answering(e, 3000);
}

}  // namespace

TEST(gsm_queue, call_control_goes_out_within_a_pump_interval_of_a_long_housekeeping_pause) {
    env e;
    in_the_setup_window(e);
    e.say("RING\r\n+CLIP: \"5551234\",129\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    ASSERT_STREQ(gsm->state_name, "GSM PRE IN CALL STATE");
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    std::vector<written> w = timeline(e, 45000);
    // "ATA" does not wait for the 10 s of the signal query, the call's state polls follow it.
    ASSERT_GE(when(w, "ATA"), 0);
    EXPECT_LE(when(w, "ATA"), GSM_PUMP_MS);
    EXPECT_LT(when(w, "AT+CPAS"), 3000);
    // The set-up goes on in its own order with its own pauses.
    strings chores;
    for (const written& x : w)
        if (x.command != "ATA" && x.command != "AT+CPAS") chores.push_back(x.command);
    const strings rest = {"AT+CMGF=1", "AT+CNMI=2,2,,1", "AT+CSQ", "AT%NFI=0,-12,1", "AT+CLIP=1",
                          "AT+CCFC=0,4", "AT+CSQ"};
    ASSERT_GE(chores.size(), rest.size()) << ::testing::PrintToString(texts(w));
    EXPECT_EQ(strings(chores.begin(), chores.begin() + 7), rest);
    // 10 s after the first set-up command (written within 100 ms before the ring, 200 ms
    // before this timeline began), 3 s after the next: call control moves no pause of its own.
    EXPECT_GE(when(w, "AT+CMGF=1"), 10000 - GSM_CALL_IN_MS - 100);
    EXPECT_LE(when(w, "AT+CMGF=1"), 10000 - GSM_CALL_IN_MS + 100);
    EXPECT_GE(when(w, "AT+CNMI=2,2,,1") - when(w, "AT+CMGF=1"), 3000);
}

TEST(gsm_queue, each_kind_keeps_the_order_of_queueing) {
    env e;
    in_the_setup_window(e);
    gsm_push_cmd(gsm, "AT+ONE", -1);
    gsm_push_call_cmd(gsm, "AT+VTS=1", -1);
    gsm_push_cmd(gsm, "AT+TWO", -1);
    gsm_push_call_cmd(gsm, "AT+VTS=2", -1);
    gsm_push_call_cmd(gsm, "AT+VTS=3", 1500);
    gsm_push_call_cmd(gsm, "AT+VTS=4", -1);
    strings w = texts(timeline(e, 40000));
    strings calls, chores;
    for (const std::string& c : w) (c.rfind("AT+VTS", 0) == 0 ? calls : chores).push_back(c);
    EXPECT_EQ(calls, (strings{"AT+VTS=1", "AT+VTS=2", "AT+VTS=3", "AT+VTS=4"}));
    auto one = std::find(chores.begin(), chores.end(), "AT+ONE");
    ASSERT_NE(one, chores.end());
    EXPECT_EQ(*(one + 1), "AT+TWO");
    // All call commands went out before the set-up's second command.
    EXPECT_LT(std::find(w.begin(), w.end(), "AT+VTS=4") - w.begin(),
              std::find(w.begin(), w.end(), "AT+CMGF=1") - w.begin());
}

TEST(gsm_queue, a_message_and_its_body_are_never_split) {
    env e;
    in_the_setup_window(e);
    gsm_push_sms(gsm, "AT+CMGS=\"5551234\"", 2000, "hello\x1a", 3000);
    // Call control queued the moment the message's command went out waits for the body.
    strings all;
    bool pushed = false;
    for (int t = 0; t < 600 && all.size() < 12; ++t) {
        e.sb.advance(100);
        for (std::string& c : e.commands(0)) all.push_back(std::move(c));
        if (!pushed && !all.empty() && all.back() == "AT+CMGS=\"5551234\"") {
            gsm_push_call_cmd(gsm, "AT+VTS=5", -1);
            pushed = true;
        }
        e.say("OK\r\n");
    }
    ASSERT_TRUE(pushed);
    auto cmgs = std::find(all.begin(), all.end(), "AT+CMGS=\"5551234\"");
    ASSERT_NE(cmgs + 1, all.end());
    EXPECT_EQ(*(cmgs + 1), "hello\x1a");
    EXPECT_EQ(*(cmgs + 2), "AT+VTS=5");
}

TEST(gsm_queue, housekeeping_is_bounded_polls_are_not_queued_twice_forwarding_keeps_the_latest) {
    env e;
    in_the_setup_window(e);
    int32_t before = datalist_size(gsm->cmd_queue);
    for (int i = 0; i < 1000; ++i) gsm_push_cmd(gsm, "AT", 2000);
    EXPECT_EQ(datalist_size(gsm->cmd_queue), GSM_CHORES_MAX);
    EXPECT_EQ(e.sb.count_logged("FAILED: command queue full"), 1);  // one line per burst
    gsm_push_call_cmd(gsm, "AT+VTS=9", -1);  // call control is never refused for housekeeping
    EXPECT_EQ(datalist_size(gsm->call_queue), 1);
    (void)before;

    env::drop_module();
    env f;
    in_the_setup_window(f);
    for (int i = 0; i < 5; ++i) gsm_push_poll(gsm, "AT+CREG?", -1);
    for (int i = 0; i < 400; ++i) {
        std::string cmd = "AT+CCFC=0," + std::to_string(3 + i % 2) + ",\"55" +
                          std::to_string(i) + "\"";
        gsm_push_latest(gsm, "call forwarding", cmd.c_str(), 6000);
    }
    strings queued;
    for (datalist_node* n = datalist_first(gsm->cmd_queue); n != nullptr; n = datalist_next(n))
        queued.push_back(static_cast<gsm_cmd*>(datalist_itdata(n))->text);
    EXPECT_EQ(std::count(queued.begin(), queued.end(), "AT+CREG?"), 1);
    EXPECT_EQ(std::count(queued.begin(), queued.end(), "AT+CCFC=0,4,\"55399\""), 1);
    EXPECT_EQ(std::count_if(queued.begin(), queued.end(),
                            [](const std::string& c) { return c.rfind("AT+CCFC=0,", 0) == 0; }),
              2);  // the set-up's own erasure, and the latest wanted forwarding
}

TEST(gsm_queue, a_stale_answer_is_dropped_the_hang_up_of_a_refused_ringing_call_is_kept) {
    env e;
    in_the_setup_window(e);
    // Answered, but the caller gave up before "ATA" went out: never written.
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    e.say("NO CARRIER\r\n");
    strings w = texts(timeline(e, 3000));
    EXPECT_EQ(std::count(w.begin(), w.end(), "ATA"), 0);

    // Refused while it rings: the next RING of the same call keeps the "ATH" and is not
    // announced as a new call.
    line_events().clear();
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    ASSERT_EQ(line_events(), strings{"GSMIncoming"});
    gsm_push_call_cmd(gsm, "AT+CPAS", 3000);  // holds the next call command for 3 s
    timeline(e, 1000);
    uint32_t call = gsm_call_id(gsm);
    emit_event_to_gsm(gsm, "GSMReject", nullptr);
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_EQ(line_events(), strings{"GSMIncoming"});  // not offered twice
    EXPECT_EQ(gsm_call_id(gsm), call);
    std::vector<written> t = timeline(e, 3000);
    EXPECT_GE(when(t, "ATH"), 0) << "the refusal reached the module";
    // Once the module has answered the hang-up, a ring is a new call.
    line_events().clear();
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_EQ(line_events(), strings{"GSMIncoming"});
    EXPECT_NE(gsm_call_id(gsm), call);
}

TEST(gsm_queue, a_call_that_ends_before_its_announcement_is_never_announced) {
    env e;
    in_the_setup_window(e);
    line_events().clear();
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS / 2);
    e.say("NO CARRIER\r\n");
    e.sb.advance(GSM_CALL_IN_MS * 5);
    EXPECT_EQ(line_events(), strings{"GSMDropCall"});
    EXPECT_STREQ(gsm->state_name, "GSM IDLE STATE");
}

// A flood of pipe lines right after a registration took every place: the set-up that makes
// the module show callers and take messages never went out.
TEST(gsm_queue, the_setup_after_a_registration_is_never_lost_to_outside_input) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    e.say("SIMCOM_SIM800\r\n");
    answering(e, 6000);  // up to the first registration poll
    e.say("+CREG: 0,1\r\n");
    for (int i = 0; i < 34; ++i) process_ipin_info("AT");
    std::vector<written> w = answering(e, 60000);
    strings setup;
    for (const written& x : w)
        if (x.command != "AT" && x.command != "AT+CREG?" && x.command.rfind("AT+IPR", 0) != 0 &&
            x.command.rfind("AT+CBAND", 0) != 0)
            setup.push_back(x.command);
    EXPECT_EQ(strings(setup.begin(), setup.begin() + std::min<std::size_t>(8, setup.size())),
              (strings{"AT+CSQ", "AT+CMGF=1", "AT+CNMI=2,2,,1", "AT+CSQ", "AT%NFI=0,-12,1",
                       "AT+CLIP=1", "AT+CCFC=0,4", "AT+CSQ"}));
    EXPECT_EQ(std::count_if(w.begin(), w.end(), [](const written& x) { return x.command == "AT"; }),
              GSM_OUTSIDE_MAX);
    EXPECT_EQ(e.sb.count_logged("FAILED: command queue full"), 1);
}

// A different number 0.5 s after the refused call's "ATH" was dropped as that call ringing on.
TEST(gsm_queue, a_new_caller_after_a_refused_call_is_offered_at_once) {
    env e;
    in_the_setup_window(e);
    line_events().clear();
    e.say("RING\r\n+CLIP: \"5551234\",129\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    ASSERT_EQ(line_events(), strings{"GSMIncoming"});
    emit_event_to_gsm(gsm, "GSMReject", nullptr);
    std::vector<written> w = answering(e, 100);
    ASSERT_GE(when(w, "ATH"), 0);
    e.sb.advance(500);
    e.say("RING\r\n+CLIP: \"5559999\",129\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_EQ(line_events(), (strings{"GSMIncoming", "GSMIncoming"})) << "a new call";
    EXPECT_FALSE(e.sb.logged("ring of the call being released"));
}

// Only a ring of the same caller that crossed the hang-up, before the module answered it, is
// the old call; once the module has answered, the same caller ringing again is a new call.
TEST(gsm_queue, a_ring_that_crossed_the_hang_up_is_the_old_calls_only_before_its_answer) {
    env e;
    in_the_setup_window(e);
    line_events().clear();
    e.say("RING\r\n+CLIP: \"5551234\",129\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    uint32_t call = gsm_call_id(gsm);
    emit_event_to_gsm(gsm, "GSMReject", nullptr);
    // The hang-up goes out; the module's next ring of the call crossed it on the line.
    e.sb.advance(10);
    ASSERT_EQ(e.commands(0), strings{"ATH"});
    e.say("RING\r\n+CLIP: \"5551234\",129\r\n");
    e.say("OK\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_EQ(line_events(), strings{"GSMIncoming"}) << "not offered twice";
    EXPECT_EQ(gsm_call_id(gsm), call);
    EXPECT_TRUE(e.sb.logged("ring of the call being released"));
    // A ring after that answer: the caller calls again.
    e.sb.advance(3000);
    e.say("RING\r\n+CLIP: \"5551234\",129\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_EQ(line_events(), (strings{"GSMIncoming", "GSMIncoming"}));
    EXPECT_NE(gsm_call_id(gsm), call);
}

// A VoIP ring's state query, queued while the last call's "ATH" still waits, went with that
// call when its end was reported: the VoIP call then waited 12 s and was refused.
TEST(gsm_queue, a_state_query_queued_while_the_last_hang_up_waits_is_kept) {
    env e;
    in_the_setup_window(e);
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    answering(e, 100);
    emit_event_to_gsm(gsm, "GSMOutCall", nullptr);  // the line ends it: "ATH" queued
    gsm_push_call_cmd(gsm, "AT+CPAS", -1);          // and a VoIP call asks for the module's state
    e.say("NO CARRIER\r\n");                  // the far end's end crosses our hang-up
    strings w = texts(answering(e, 3000));
    EXPECT_EQ(std::count(w.begin(), w.end(), "AT+CPAS"), 1) << ::testing::PrintToString(w);
}

// After any housekeeping command a call command waited for the pump, up to a second.
TEST(gsm_queue, call_control_goes_at_the_final_result_of_the_command_before_it) {
    env e;
    up_and_quiet(e);
    gsm_push_cmd(gsm, "AT+COPS?", 10000);
    e.sb.advance(GSM_PUMP_MS);
    ASSERT_EQ(e.commands(0), strings{"AT+COPS?"});
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    e.say("+COPS: 0,0,\"Operator\"\r\n");
    ASSERT_STREQ(gsm->state_name, "GSM PRE IN CALL STATE");
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    e.sb.advance(1);
    EXPECT_TRUE(e.commands(0).empty()) << "the module is in the middle of a command";
    e.say("OK\r\n");
    e.sb.advance(1);  // the pump's next pass
    EXPECT_EQ(e.commands(0), strings{"ATA"}) << "written at the module's final result";
}

// A steady flow of key tones held an SMS reply queued before them back for a minute.
TEST(gsm_queue, a_flow_of_key_tones_does_not_hold_back_a_reply_queued_before_it) {
    env e;
    up_and_quiet(e);
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    answering(e, 100);
    ASSERT_EQ(send_sms(gsm, "5551234", "status", 1), 0);
    gsm_push_poll(gsm, "AT+CSQ", -1);
    std::vector<written> w;
    for (int k = 0; k < 60; ++k) {  // 60 keys from the far end, one every 300 ms
        gsm_push_call_cmd(gsm, ("AT+VTS=" + std::to_string(k % 10)).c_str(), -1);
        std::vector<written> part = answering(e, 300);
        for (written& x : part) x.at += 300 * k;
        w.insert(w.end(), part.begin(), part.end());
    }
    ASSERT_GE(when(w, "AT+CMGS=\"5551234\""), 0) << ::testing::PrintToString(texts(w));
    EXPECT_LE(when(w, "AT+CMGS=\"5551234\""), 2000);
    EXPECT_GE(when(w, "status\x1a"), when(w, "AT+CMGS=\"5551234\""));
    ASSERT_GE(when(w, "AT+CSQ"), 0);
    // Behind the message's own pauses (1 s, 3 s), then 2 s at most.
    EXPECT_LE(when(w, "AT+CSQ"), when(w, "status\x1a") + 3000 + 2000);
}

// The set-up's erasure of call forwarding went out after the group's newer registration,
// leaving the module without the forwarding the group server believes in.
TEST(gsm_queue, group_forwarding_ends_where_the_newest_request_stands) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    e.say("SIMCOM_SIM800\r\n");
    gsm_push_latest(gsm, "call forwarding", "AT+CCFC=0,3,\"111\"", 6000);
    gsm->gsm_login = 1;
    gsm_set_sms_mode(gsm);  // the set-up with its erasure
    gsm_push_latest(gsm, "call forwarding", "AT+CCFC=0,3,\"222\"", 6000);
    strings w = texts(answering(e, 60000));
    auto erase = std::find(w.begin(), w.end(), "AT+CCFC=0,4");
    auto reg = std::find(w.begin(), w.end(), "AT+CCFC=0,3,\"222\"");
    ASSERT_NE(erase, w.end());
    ASSERT_NE(reg, w.end());
    EXPECT_LT(erase, reg);
    EXPECT_EQ(std::count(w.begin(), w.end(), "AT+CCFC=0,3,\"111\""), 0);
}
