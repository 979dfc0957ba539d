// GSM-originated calls from the first ring to the release, and the time limits on the way.
#include <regex>

#include "line_fixture.hpp"

namespace callstate {
namespace {

using strings = std::vector<std::string>;

// The caller number from +CLIP travels as its own RPID message between the seizure and the
// forwarded number. The GSM leg gets its ATA only once the media process reports CONNECTED, and
// that report also brings a second "hd".
TEST_F(line, ForwardedCallRingsUntilAnsweredThenRelaysKeysAndEndsOnNoCarrier) {
    set("L1_FW_NUM_TO_VOIP", "801");
    from_modem("RING");
    from_modem("+CLIP: \"5551234\",129");
    advance(GSM_CALL_IN_MS);
    EXPECT_EQ(mg.take(), (strings{"hd", "RPID 5551234", "801"}));
    EXPECT_STREQ(ch->state_name, "FXO WAITING ANSWER STATE");
    // call_commands() also looks into the module's queues, so an ATA or ATH that is merely waiting
    // to be written would fail this too.
    EXPECT_TRUE(call_commands().empty()) << "the GSM call must ring on until VoIP answers";

    mg.say("CONNECTED");
    pump();
    EXPECT_EQ(mg.take(), (strings{"hd"}));
    EXPECT_EQ(call_commands(), (strings{"ATA"}));
    EXPECT_STREQ(ch->state_name, "FXO CALLING STATE");

    // Each key arrives as its own DSP report (codes 5 and 11) and leaves as its own message. In a
    // connected call the pound key is an ordinary key and ends nothing.
    keys("5#");
    EXPECT_EQ(mg.take(), (strings{"5", "#"}));

    from_modem("NO CARRIER");
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_STREQ(gsm_state(), "GSM IDLE STATE");
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_FALSE(ch->caller_id.has_value());
}

// The call is the same as a plain forwarded one; with these settings a key report changes neither
// the wire nor the state. What the seizure and the connection sent is taken away first, so that
// the empty result speaks of the key alone.
TEST_F(line, InBandKeysAreNotRelayed) {
    set("ENDPOINT_TYPE", "SIP");
    set("INBAND_DTMF", "1");
    set("L1_FW_NUM_TO_VOIP", "801");
    ring();
    mg.say("CONNECTED");
    pump();
    mg.take();
    keys("5");
    EXPECT_TRUE(mg.take().empty());
    EXPECT_STREQ(ch->state_name, "FXO CALLING STATE");
}

// The second ring() starts at 3.0 s and is announced at 3.2 s, so the wait ends at 9.2 s. Had the
// first ring's limit stayed in force, the line would have gone idle at 6.2 s, well inside the 5999
// ms step.
TEST_F(line, WaitingAnswerEndsSixSecondsAfterTheLastRing) {
    set("L1_FW_NUM_TO_VOIP", "801");
    ring();  // announced at 0.2 s
    advance(2800);
    ring();  // announced at 3.2 s: the wait starts again
    mg.take();
    advance(5999);
    EXPECT_STREQ(ch->state_name, "FXO WAITING ANSWER STATE");
    EXPECT_TRUE(mg.take().empty());
    advance(1);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(mg.take(), (strings{"hu"}));
}

// What a busy VoIP side does to a forwarded GSM call, by "PSTN_FW_FAIL".
TEST_F(line, ForwardFailurePolicies) {
    struct row {
        const char* policy;
        // When set, the media process reports a vacant number before the busy report, which
        // changes the prompt under policy 1 from "busy" to "not_found".
        bool vacant;
        strings mg;            // at the busy report
        strings commands;      // at the busy report
        const char* state;     // right after it
        const char* prompt;    // heard right after it
    };
    // Policy 0 refuses the GSM call, 1 answers it to play a prompt, 2 answers it and seizes the
    // VoIP side again for a new number, and 3 sends the module nothing and goes on waiting. Under
    // 1 the state name already reads idle while the prompt is still to be heard.
    const row cases[] = {
        {"0", false, {"hu", "hu"}, {"ATH"}, "FXO IDLE STATE", "none"},
        {"1", false, {"hu"}, {"ATA"}, "FXO IDLE STATE", "busy"},
        {"1", true, {"hu"}, {"ATA"}, "FXO IDLE STATE", "not_found"},
        {"2", false, {"hu", "hd"}, {"ATA"}, "FXO DIAL STATE", "none"},
        {"3", false, {"hu"}, {}, "FXO WAITING ANSWER STATE", "none"},
    };
    set("L1_FW_NUM_TO_VOIP", "801");
    for (const row& c : cases) {
        SCOPED_TRACE(std::string("policy ") + c.policy + (c.vacant ? " vacant" : ""));
        set("PSTN_FW_FAIL", c.policy);
        ring();
        if (c.vacant) mg.say("display VACANT NUMBER");
        pump();
        mg.take();
        // call_commands() returns all call commands since the fixture settled, earlier rows
        // included, so the row's own commands are those past this count.
        std::size_t before = call_commands().size();
        mg.say("bz");
        pump();
        EXPECT_EQ(mg.take(), c.mg);
        strings got = call_commands();
        EXPECT_EQ(strings(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
                  c.commands);
        EXPECT_STREQ(ch->state_name, c.state);
        // This check comes last because prompt_heard() lets one audio tick pass, while the state
        // and the messages are meant as they stand at the busy report itself.
        EXPECT_EQ(prompt_heard(), c.prompt);
        // Back to an idle line with the module idle for the next row.
        mg.say("idle");
        from_modem("NO CARRIER");
        // Four seconds outlast the 3.5 s busy prompt of policy 1, so its delayed hang-up falls in
        // this row and not in the next.
        advance(4000);
        EXPECT_EQ(ch->state_table, fxo_idle_state);
        // The module's state is loaded directly, so each row starts from an idle module whatever
        // its policy did to the call.
        _ata_load_state(gsm, "GSM IDLE STATE", gsm_idle_state, -1, 1, nullptr);
        mg.take();
    }
}

TEST_F(line, BusyPromptHangsUpAfterThreeAndAHalfSeconds) {
    set("L1_FW_NUM_TO_VOIP", "801");
    set("PSTN_FW_FAIL", "1");
    ring();
    mg.say("bz");
    pump();
    mg.take();
    // The ATA that answers the call for the prompt is already counted here, so an unchanged size
    // means that no hang-up was sent early.
    std::size_t before = call_commands().size();
    advance(3499);
    EXPECT_TRUE(mg.take().empty());
    EXPECT_EQ(call_commands().size(), before);
    advance(1);
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_EQ(call_commands().back(), "ATH");
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(ch->in_use, 0);
}

// The state name "FXO DIAL STATE" also appears in ordinary two-stage dialling, so the table
// pointer is compared to tell that the second dial table is loaded. The "idle" sent right behind
// "bz" belongs to the failed forward; if it were obeyed, the caller would lose the line before
// keying anything.
TEST_F(line, SecondDialTableIgnoresTheIdleOfTheFailedForwardForFifteenSeconds) {
    set("L1_FW_NUM_TO_VOIP", "801");
    set("PSTN_FW_FAIL", "2");
    ring();
    mg.say("bz");
    mg.say("idle");
    pump();
    EXPECT_EQ(ch->state_table, fxo_dial2_state);
    advance(14999);
    EXPECT_EQ(ch->state_table, fxo_dial2_state);
    // Clears the "hu" and "hd" of the failed forward, so the one "hu" expected below can come only
    // from the time limit.
    mg.take();
    advance(1);
    EXPECT_EQ(ch->state_table, fxo_idle_state);
    EXPECT_EQ(mg.take(), (strings{"hu"}));
}

// With no forward number set, the ring is answered and the caller's keys are collected. The number
// goes out when the plan is complete, at the pound key, or when the inter-digit time runs out.
TEST_F(line, TwoStageDialling) {
    struct row {
        const char* plan;   // L1_V_DIGIT_MAP
        const char* keys;
        int64_t wait_ms;    // after the keys
        strings mg;         // what reaches the media process
    };
    const row cases[] = {
        {"02x", "021", 0, {"021"}},        // the plan completes it at the last key
        {"", "021#", 0, {"021#"}},         // the pound key dials at once and is sent along
        {"", "021", 5000, {"021"}},        // 5 s after the last key
        {"0xxx:-0", "0123", 0, {"123"}},   // rewritten by the plan
    };
    for (const row& c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " / " + c.keys);
        set("L1_V_DIGIT_MAP", c.plan);
        ring();
        mg.take();
        keys(c.keys);
        // A wait of 0 still makes one pass through advance(): no time goes by, but pending input
        // is handled and the module's commands are answered.
        advance(c.wait_ms);
        EXPECT_EQ(mg.take(), c.mg);
        EXPECT_STREQ(ch->state_name, "FXO CALLING STATE");
        from_modem("NO CARRIER");
        EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
        _ata_load_state(gsm, "GSM IDLE STATE", gsm_idle_state, -1, 1, nullptr);
        mg.take();
    }
}

// Keys come at 0 s and 4 s, so the number goes out at 9 s. A timer left running from the first key
// would have dialled at 5 s, inside the 4999 ms step.
TEST_F(line, InterDigitTimeRestartsWithEachKey) {
    ring();
    keys("0");
    advance(4000);
    keys("2");
    mg.take();
    advance(4999);
    EXPECT_TRUE(mg.take().empty());
    EXPECT_STREQ(ch->state_name, "FXO DIAL STATE");
    advance(1);
    EXPECT_EQ(mg.take(), (strings{"02"}));
}

// The limit counts from the answer and ends both legs: "hu" to the media process and ATH to the
// module.
TEST_F(line, AnsweredCallWithoutKeysIsDroppedAfterThirtySeconds) {
    ring();
    mg.take();
    advance(29999);
    EXPECT_STREQ(ch->state_name, "FXO DIAL STATE");
    advance(1);
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(call_commands(), (strings{"ATA", "ATH"}));
}

TEST_F(line, KeyedNumberKeepsItsFirst127Digits) {
    set("L1_V_DIGIT_MAP", "");
    ring();
    mg.take();
    // The keys run 0 to 9 over and over, so the 127 kept end in 6 and the last three, 7, 8 and 9,
    // are dropped. Overflow neither dials early nor clears what was collected; the number still
    // goes out 5 s after the last key.
    for (int i = 0; i < 130; ++i) key(i % 10);
    EXPECT_EQ(ch->digit_buf.size(), 127u);
    std::string want;
    for (int i = 0; i < 127; ++i) want += static_cast<char>('0' + i % 10);
    EXPECT_EQ(ch->digit_buf.view(), want);
    advance(5000);
    EXPECT_EQ(mg.take(), (strings{want}));
}

TEST_F(line, NotLoggedInAnswersWithPromptAndStillTakesStarCommands) {
    // This report ends the logged-in state that "SVRD" set up in the fixture.
    mg.say("RSIP");
    pump();
    from_modem("RING");
    from_modem("+CLIP: \"5551234\",129");  // announces the call at once
    advance(1);
    EXPECT_TRUE(mg.take().empty()) << "the VoIP side must not be seized";
    EXPECT_EQ(call_commands(), (strings{"ATA"}));
    EXPECT_EQ(prompt_heard(), "login_fail");
    set("@ppp0_ip", "10.0.0.1");
    keys("*01");
    EXPECT_STREQ(ch->state_name, "STAR CMD STATE");
    EXPECT_EQ(ch->audio.lang.view(), "en_US");
    // The address is read out digit by digit.
    strings heard;
    // A prompt may span several blocks, so equal neighbours are merged into one entry. That would
    // also swallow a doubled digit, so the address used here must not have one.
    for (int i = 0; i < 40; ++i) {
        advance(AUDIO_TICK_MS);
        for (std::string& b : blocks_heard())
            if (heard.empty() || heard.back() != b) heard.push_back(b);
    }
    EXPECT_EQ(heard, (strings{"digit/1", "digit/0", "digit/dot", "digit/0", "digit/dot",
                              "digit/0", "digit/dot", "digit/1"}));
    // The stored caller number goes out ahead of the dialled text even when that text turns out to
    // be a star code carried out on the gateway.
    EXPECT_EQ(mg.take(), (strings{"RPID 5551234"})) << "the star code itself is not sent";
    from_modem("NO CARRIER");
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_STREQ(gsm_state(), "GSM IDLE STATE");
    EXPECT_EQ(call_commands().back(), "ATH");
}

// Not registered, as the line's setting says: never answered into silence.
TEST_F(line, NotLoggedInCallIsRefusedOrLeftToRingNeverAnsweredSilent) {
    struct row {
        const char* name;
        // Value of L1_UNREG_CALL; null removes the setting, which must be done explicitly because
        // a value set by one row would last into the next.
        const char* mode;
        bool prompt_file;
        strings commands;  // what the module hears for the call
    };
    const row rows[] = {
        {"default, prompt there: answered with it", nullptr, true, {"ATA"}},
        {"default, no prompt to play: refused", nullptr, false, {"ATH"}},
        {"1: refused at once", "1", true, {"ATH"}},
        {"2: left to ring", "2", true, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.mode != nullptr) set("L1_UNREG_CALL", r.mode);
        else unsetsyscfg("L1_UNREG_CALL");
        const std::string prompt = box.path("/usr/au/login_fail.au");
        // The prompt file is moved aside for this row only and put back at the end of it, since
        // the rows after it expect it in place.
        if (!r.prompt_file) {
            ASSERT_EQ(::rename(prompt.c_str(), (prompt + ".away").c_str()), 0);
        }
        mg.say("RSIP");
        pump();
        // Called for its side effect: it moves commands still in the serial line into `written`,
        // so that the clear below drops them too and the row starts from an empty list.
        call_commands();
        written.clear();
        from_modem("RING");
        from_modem("+CLIP: \"5551234\",129");
        advance(GSM_CALL_IN_MS);
        const strings to_mg = mg.take();
        // Only "hd" is ruled out, as other messages to the media process do not seize the VoIP
        // side.
        EXPECT_EQ(std::count(to_mg.begin(), to_mg.end(), "hd"), 0) << "the VoIP side must not be seized";
        EXPECT_EQ(call_commands(), r.commands);
        from_modem("NO CARRIER");
        advance(2000);
        EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
        if (!r.prompt_file) {
            ASSERT_EQ(::rename((prompt + ".away").c_str(), prompt.c_str()), 0);
        }
    }
}

// Leaves each test in the password entry, one audio tick after the prompt began. The prompt starts
// 1.5 s after the media process's dial tone "dl", and the tests subtract AUDIO_TICK_MS from their
// limits to make up for the tick already spent.
struct pstn_password : line {
    void SetUp() override {
        line::SetUp();
        set("L1_FW_TO_VOIP_PASSWD", "9876");
        ring();
        EXPECT_EQ(mg.take(), (strings{"hd"}));
        EXPECT_EQ(call_commands(), (strings{"ATA"}));
        mg.say("dl");
        pump();
        advance(1499);
        EXPECT_TRUE(blocks_heard().empty());
        // One millisecond completes the 1.5 s and starts the prompt; the tick after it brings the
        // first block.
        advance(AUDIO_TICK_MS + 1);
        strings b = blocks_heard();
        EXPECT_FALSE(b.empty());
        if (!b.empty()) {
            EXPECT_EQ(b.front(), "passwd");
        }
        // Marks where the log stands, so that lines written during the ring and the answer are not
        // searched for digits.
        log_mark = box.logs.size();
    }
    // No line logged since the prompt shows a keyed digit of the password.
    void expect_no_digit_logged() {
        int key_lines = 0;
        for (std::size_t i = log_mark; i < box.logs.size(); ++i) {
            const std::string& l = box.logs[i];
            // The prefix up to "): " is cut off because digits in it would be mistaken for keyed
            // ones.
            std::size_t colon = l.find("): ");
            std::string text = colon == std::string::npos ? l : l.substr(colon + 3);
            if (!std::regex_search(text, std::regex("key|dtmf|DTMF", std::regex::icase)))
                continue;
            ++key_lines;
            // 6 to 9 are exactly the digits of the right password. The 5 of the wrong one is not
            // looked for.
            EXPECT_FALSE(std::regex_search(text, std::regex("[6789]"))) << l;
        }
        EXPECT_GT(key_lines, 0) << "keys are logged, masked";
    }
    std::size_t log_mark = 0;
};

// The pound key ends the entry and is what gets the password compared. The buffer must then be
// empty, or the password would become the start of the dialled number. The 15 s run from the
// entry, and prompt_heard() has already used one tick of them.
TEST_F(pstn_password, RightPasswordGivesFifteenSecondsToDial) {
    keys("9876#");
    expect_no_digit_logged();
    EXPECT_EQ(prompt_heard(), "enter");
    EXPECT_STREQ(ch->state_name, "FXO DIAL STATE");
    EXPECT_TRUE(ch->digit_buf.empty());
    mg.take();
    advance(14999 - AUDIO_TICK_MS);
    EXPECT_STREQ(ch->state_name, "FXO DIAL STATE");
    advance(1);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(mg.take(), (strings{"hu"}));
}

// The state stays "PSTN AUTH STATE" while the prompt plays; both legs are released 2000 ms after
// the pound key, one tick of which prompt_heard() has used.
TEST_F(pstn_password, WrongPasswordPlaysPromptAndReleasesTwoSecondsLater) {
    keys("9875#");
    expect_no_digit_logged();
    EXPECT_EQ(prompt_heard(), "wrong_pw");
    EXPECT_STREQ(ch->state_name, "PSTN AUTH STATE");
    mg.take();
    advance(1999 - AUDIO_TICK_MS);
    EXPECT_STREQ(ch->state_name, "PSTN AUTH STATE");
    advance(1);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_EQ(call_commands().back(), "ATH");
}

// One attempt: what is keyed after a wrong password, and a dial tone of the media process,
// neither restart the entry nor hold off the release.
TEST_F(pstn_password, NoSecondAttemptAfterAWrongPassword) {
    keys("98#");
    EXPECT_EQ(prompt_heard(), "wrong_pw");
    mg.take();
    advance(500);
    mg.say("dl");
    pump();
    advance(500);
    // If the rejected "98" were still in the buffer, these keys would complete 9876 and open the
    // line.
    keys("76#");  // with the first two digits, the right password
    EXPECT_STREQ(ch->state_name, "PSTN AUTH STATE");
    // One tick, two pauses of 500 ms and this step add up to 1999 ms since the rejection, so the
    // next millisecond shows that the first release time still holds.
    advance(2000 - AUDIO_TICK_MS - 1000 - 1);
    EXPECT_STREQ(ch->state_name, "PSTN AUTH STATE");
    advance(1);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_EQ(call_commands().back(), "ATH");
}

// The limit counts from the start of the prompt. It frees the VoIP side and returns the line to
// idle, but sends no ATH, so the module's call lasts until NO CARRIER.
TEST_F(pstn_password, NothingKeyedReleasesTheVoipSideOnlyAfterFifteenSeconds) {
    advance(15000 - AUDIO_TICK_MS - 1);
    EXPECT_STREQ(ch->state_name, "PSTN AUTH STATE");
    mg.take();
    advance(1);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(mg.take(), (strings{"hu", "hu"}));
    EXPECT_EQ(call_commands(), (strings{"ATA"})) << "the GSM call is left to the caller";
    from_modem("NO CARRIER");
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_STREQ(gsm_state(), "GSM IDLE STATE");
}

// The first keys stop the 15 s limit and start no other, so even a complete password waits until
// the pound key; 60 s is four times that limit.
TEST_F(pstn_password, PasswordWithoutPoundWaitsWithoutTimer) {
    keys("9876");
    expect_no_digit_logged();
    advance(60000);
    EXPECT_STREQ(ch->state_name, "PSTN AUTH STATE");
    EXPECT_FALSE(timer_is_running(ch->timer));
    keys("#");
    EXPECT_STREQ(ch->state_name, "FXO DIAL STATE");
}

}  // namespace
}  // namespace callstate
