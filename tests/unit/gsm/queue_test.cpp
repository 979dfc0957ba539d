// The command queue's two kinds: call control written ahead of housekeeping, each kind in its
// own order, housekeeping bounded; call commands dropped only when their call has ended.
#include <gtest/gtest.h>

#include <algorithm>

#include "gsm_env.hpp"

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
    gsm_login = 1;
    gsm_set_sms_mode(gsm);
    std::vector<written> w;
    while (w.empty()) w = timeline(e, 100);
    ASSERT_EQ(w.front().command, "AT+CSQ");
}

}  // namespace

TEST(gsm_queue, call_control_goes_out_within_a_pump_interval_of_a_long_housekeeping_pause) {
    env e;
    in_the_setup_window(e);
    e.say("RING\r\n+CLIP: \"5551234\",129\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    ASSERT_STREQ(gsm->state_name, "GSM PRE IN CALL STATE");
    emit_event_to_gsm("GSMAnswer", nullptr);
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
    // 10 s after the first set-up command (written at about 0), 3 s after the next.
    EXPECT_GE(when(w, "AT+CMGF=1"), 9900);
    EXPECT_GE(when(w, "AT+CNMI=2,2,,1") - when(w, "AT+CMGF=1"), 3000);
}

TEST(gsm_queue, each_kind_keeps_the_order_of_queueing) {
    env e;
    in_the_setup_window(e);
    gsm_push_cmd("AT+ONE", -1);
    gsm_push_call_cmd("AT+VTS=1", -1);
    gsm_push_cmd("AT+TWO", -1);
    gsm_push_call_cmd("AT+VTS=2", -1);
    gsm_push_call_cmd("AT+VTS=3", 1500);
    gsm_push_call_cmd("AT+VTS=4", -1);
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
    gsm_push_sms("AT+CMGS=\"5551234\"", 2000, "hello\x1a", 3000);
    // Call control queued the moment the message's command went out waits for the body.
    strings all;
    bool pushed = false;
    for (int t = 0; t < 600 && all.size() < 12; ++t) {
        e.sb.advance(100);
        for (std::string& c : e.commands(0)) all.push_back(std::move(c));
        if (!pushed && !all.empty() && all.back() == "AT+CMGS=\"5551234\"") {
            gsm_push_call_cmd("AT+VTS=5", -1);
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
    for (int i = 0; i < 1000; ++i) gsm_push_cmd("AT", 2000);
    EXPECT_EQ(datalist_size(gsm->cmd_queue), GSM_CHORES_MAX);
    EXPECT_EQ(e.sb.count_logged("FAILED: command queue full"), 1);  // one line per burst
    gsm_push_call_cmd("AT+VTS=9", -1);  // call control is never refused for housekeeping
    EXPECT_EQ(datalist_size(gsm->call_queue), 1);
    (void)before;

    env::drop_module();
    env f;
    in_the_setup_window(f);
    for (int i = 0; i < 5; ++i) gsm_push_poll("AT+CREG?", -1);
    for (int i = 0; i < 400; ++i) {
        std::string cmd = "AT+CCFC=0," + std::to_string(3 + i % 2) + ",\"55" +
                          std::to_string(i) + "\"";
        gsm_push_latest("call forwarding", cmd.c_str(), 6000);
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
    emit_event_to_gsm("GSMAnswer", nullptr);
    e.say("NO CARRIER\r\n");
    strings w = texts(timeline(e, 3000));
    EXPECT_EQ(std::count(w.begin(), w.end(), "ATA"), 0);

    // Refused while it rings: the next RING of the same call keeps the "ATH" and is not
    // announced as a new call.
    line_events().clear();
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    ASSERT_EQ(line_events(), strings{"GSMIncoming"});
    gsm_push_call_cmd("AT+CPAS", 3000);  // holds the next call command for 3 s
    timeline(e, 1000);
    uint32_t call = gsm_call_id();
    emit_event_to_gsm("GSMReject", nullptr);
    e.say("RING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_EQ(line_events(), strings{"GSMIncoming"});  // not offered twice
    EXPECT_EQ(gsm_call_id(), call);
    std::vector<written> t = timeline(e, 3000);
    EXPECT_GE(when(t, "ATH"), 0) << "the refusal reached the module";
    // A ring that crossed the hang-up on the line is still that call's; later ones are not.
    EXPECT_TRUE(gsm_ring_of_ending_call());
    e.sb.advance(GSM_RING_AFTER_HANGUP_MS);
    EXPECT_FALSE(gsm_ring_of_ending_call());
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
