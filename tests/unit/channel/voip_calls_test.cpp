// VoIP-originated calls placed on GSM: where the number comes from, the password, the dial
// tone and its time limits.
#include <regex>

#include "line_fixture.hpp"

namespace callstate {
namespace {

using strings = std::vector<std::string>;

// Drives a call from the VoIP side into the channel. ring_voip stops right after the module's
// answer, the point where a call is refused, dialled or left waiting for a number or password.
// hang_up returns both machines to idle, so a test can place several calls in a loop.
struct voip_call : line {
    // "rg" from the media process and the module's answer to "AT+CPAS".
    void ring_voip(const char* cpas = "+CPAS: 0") {
        mg.say("rg");
        pump();
        // A ring refused before the module is asked would fail here, so the unregistered case
        // sends its "rg" by hand instead of using this helper.
        EXPECT_TRUE(queued("AT+CPAS"));
        from_modem(cpas);
    }
    void hang_up() {
        from_modem("NO CARRIER");
        EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
        EXPECT_STREQ(gsm_state(), "GSM IDLE STATE");
        advance(2000);  // what is still queued for the call goes out, the hang-up last
        // Dropped so that the next comparison sees only messages of the next call.
        mg.take();
    }
};

TEST_F(voip_call, RefusedWhileTheModuleIsNotRegisteredOrBusy) {
    // Registration state 3 means denied. The ring is refused at once, without the module being
    // asked whether it is free.
    from_modem("+CREG: 0,3");
    mg.say("rg");
    pump();
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_FALSE(queued("AT+CPAS"));
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");

    from_modem("+CREG: 0,5");
    // Registered again while roaming, the channel now asks. 3 is a ringing module and 4 one with a
    // call in progress; the refusal comes from that answer.
    for (const char* reply : {"+CPAS: 3", "+CPAS: 4"}) {
        SCOPED_TRACE(reply);
        ring_voip(reply);
        EXPECT_EQ(mg.take(), (strings{"hu"}));
        EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    }
    EXPECT_TRUE(call_commands().empty()) << "a busy module is not addressed";
}

TEST_F(voip_call, NumberSources) {
    struct row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
        const char* before_ring;  // a media-process line ahead of "rg", or null
        const char* dialled;
    };
    // The double space after PDIAL is not part of the number. In the rewritten rows the map
    // matches a leading 9 and drops it: 90123 against 9xxxx:-9 leaves 0123, and 9555 against
    // 9xxx:-9 leaves 555. With both settings present, the one-shot 777 wins over 888.
    const row cases[] = {
        {"protocol dial", {}, "PDIAL  0123", "ATD0123;"},
        {"protocol dial rewritten", {{"L1_P_DIGIT_MAP", "9xxxx:-9"}}, "PDIAL 90123", "ATD0123;"},
        {"forward request", {}, "fw 555", "ATD555;"},
        {"forward request rewritten", {{"L1_P_DIGIT_MAP", "9xxx:-9"}}, "fw 9555", "ATD555;"},
        {"one-shot setting", {{"L1_T_FW_NUM_TO_PSTN", "777"}, {"L1_FW_NUM_TO_PSTN", "888"}},
         nullptr, "ATD777;"},
        {"fixed setting", {{"L1_FW_NUM_TO_PSTN", "888"}}, nullptr, "ATD888;"},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [k, v] : c.settings) set(k, v);
        // The command list keeps growing across rows, with earlier dials and hang-ups in it, so
        // only the part after this mark is compared.
        std::size_t before = call_commands().size();
        if (c.before_ring != nullptr) {
            mg.say(c.before_ring);
            pump();
        }
        // A line starting with "fw" starts the call itself, and the query follows without "rg".
        // PDIAL only leaves a number behind, so that row still needs a ring, as do the rows with
        // no line.
        if (std::string(c.before_ring != nullptr ? c.before_ring : "").rfind("fw", 0) == 0) {
            EXPECT_TRUE(queued("AT+CPAS"));
            from_modem("+CPAS: 0");
        } else {
            ring_voip();
        }
        strings got = call_commands();
        EXPECT_EQ(strings(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
                  (strings{c.dialled}));
        EXPECT_STREQ(ch->state_name, "FXO CALLING STATE");
        // Both places that can hold a requested number must be empty once it is dialled, or a
        // later plain ring could dial it again.
        EXPECT_FALSE(ch->pdial_num.has_value());
        EXPECT_TRUE(ch->gw_fw_num.empty());
        hang_up();
        for (const auto& [k, v] : c.settings) unsetsyscfg(k);
    }
}

TEST_F(voip_call, OneShotNumberIsUsedOnce) {
    set("L1_T_FW_NUM_TO_PSTN", "777");
    set("L1_FW_NUM_TO_PSTN", "888");
    ring_voip();
    const char* once = getsyscfg("L1_T_FW_NUM_TO_PSTN");
    // Missing and empty both count as used up.
    EXPECT_TRUE(once == nullptr || once[0] == '\0');
    advance(2000);  // the state query and the dial go out before the far end can end it
    hang_up();
    ring_voip();
    // ATH belongs to the first hang-up. With 777 spent, the second ring falls back to the fixed
    // 888.
    EXPECT_EQ(call_commands(), (strings{"ATD777;", "ATH", "ATD888;"}));
}

// A refused forward request must not leave its number for the next plain ring.
TEST_F(voip_call, RefusedForwardRequestIsForgotten) {
    mg.say("fw 555");
    pump();
    from_modem("+CPAS: 3");
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    mg.take();
    ring_voip();
    // Waiting for keys shows that 555 is gone; a remembered number would have been dialled as
    // ATD555.
    EXPECT_STREQ(ch->state_name, "FXO USER DIALING STATE");
    EXPECT_TRUE(call_commands().empty());
}

TEST_F(voip_call, OutgoingCallsDisabled) {
    set("L1_DISABLE_OUT", "1");
    set("L1_FW_NUM_TO_PSTN", "888");
    // The module is still asked, and the call is refused even though it is free and a number is
    // configured.
    ring_voip();
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_TRUE(call_commands().empty());
}

TEST_F(voip_call, AnswerBeforeOrAfterTheGsmCallBySip183) {
    struct row {
        const char* endpoint;
        const char* sip_183;  // null: missing
        strings at_free;      // media-process messages once the module is free
        strings at_calling;   // once the GSM call is up
    };
    const row cases[] = {
        {"SIP", nullptr, {"hd"}, {"hd"}},
        {"SIP", "1", {}, {"hd"}},
        {"H323", nullptr, {}, {"hd"}},
    };
    set("L1_FW_NUM_TO_PSTN", "888");
    for (const row& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " " + (c.sip_183 ? c.sip_183 : "-"));
        set("ENDPOINT_TYPE", c.endpoint);
        if (c.sip_183 != nullptr) set("SIP_183", c.sip_183);
        ring_voip();
        EXPECT_EQ(mg.take(), c.at_free);
        // After the dial this reply means that the GSM call is up, whereas in answer to a ring it
        // means busy.
        from_modem("+CPAS: 4");
        EXPECT_EQ(mg.take(), c.at_calling);
        EXPECT_STREQ(ch->state_name, "FXO CALLING STATE");
        hang_up();
        // The SIP_183 setting must be absent again for the row that tests it missing.
        unsetsyscfg("SIP_183");
    }
}

TEST_F(voip_call, DialToneRepeatsEveryTwoSecondsAndGivesUpAfterThirty) {
    ring_voip();
    EXPECT_STREQ(ch->state_name, "FXO USER DIALING STATE");
    advance(29999);
    EXPECT_STREQ(ch->state_name, "FXO USER DIALING STATE");
    // One count for the start and one for each two-second step up to 28 s makes 15.
    EXPECT_EQ(ch->user_dialing, 15);
    mg.take();
    advance(1);
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    std::vector<uint32_t> t = tones();
    // Sixteen tones fit one at the start and one at each step from 2 s up to and including 30 s.
    EXPECT_EQ(std::count(t.begin(), t.end(), static_cast<uint32_t>(TONE_VOIP_DIAL)), 16);
    EXPECT_EQ(ch->user_dialing, 0);
}

TEST_F(voip_call, KeyedNumberDialledFiveSecondsAfterTheLastKeyOrAtOnceByThePlan) {
    ring_voip();
    mg.say("DTMF 1\nDTMF 3");
    pump();
    advance(3000);
    mg.say("DTMF 8");
    pump();
    // The third key comes at 3 s and restarts the wait, so the number is due at 8 s. Counted from
    // the earlier keys, 13 would have gone out at 5 s.
    advance(4999);
    EXPECT_TRUE(call_commands().empty());
    advance(1);
    EXPECT_EQ(call_commands(), (strings{"ATD138;"}));
    EXPECT_EQ(ch->user_dialing, 0);
    // Keys of the connected call go to the GSM call now.
    from_modem("+CPAS: 4");
    mg.say("DTMF 5");
    pump();
    EXPECT_TRUE(queued("AT+VTS=5"));
    hang_up();

    set("L1_P_DIGIT_MAP", "13x");
    ring_voip();
    keys("138");
    // The 8 completes the pattern 13x, which makes the five-second wait unnecessary. The last
    // command before this call was the hang-up, so the first ATD138 cannot satisfy the check.
    EXPECT_EQ(call_commands().back(), "ATD138;");
    EXPECT_STREQ(ch->state_name, "FXO CALLING STATE");
}

// Starts each test at password entry: the call is already answered with "hd", and the password
// tone has played 500 ms later.
struct voip_password : voip_call {
    void SetUp() override {
        voip_call::SetUp();
        set("L1_FW_TO_PSTN_PASSWD", "9876");
        ring_voip();
        EXPECT_EQ(mg.take(), (strings{"hd"}));
        EXPECT_STREQ(ch->state_name, "VOIP AUTH STATE");
        advance(499);
        EXPECT_TRUE(tones().empty());
        advance(1);
        EXPECT_EQ(tones().back(), static_cast<uint32_t>(TONE_VOIP_PASSWD));
        // Log lines from the set-up are left out of the digit check.
        log_mark = box.logs.size();
    }
    // Looks for the digits of 9876 in log lines that mention a key or DTMF. The text up to "): "
    // is cut off first, since digits in a line's prefix say nothing about the password.
    void expect_no_digit_logged() {
        int key_lines = 0;
        for (std::size_t i = log_mark; i < box.logs.size(); ++i) {
            const std::string& l = box.logs[i];
            std::size_t colon = l.find("): ");
            std::string text = colon == std::string::npos ? l : l.substr(colon + 3);
            if (!std::regex_search(text, std::regex("key|dtmf", std::regex::icase))) continue;
            ++key_lines;
            EXPECT_FALSE(std::regex_search(text, std::regex("[6789]"))) << l;
        }
        // Without a matching line the loop would pass having checked nothing.
        EXPECT_GT(key_lines, 0) << "keys are logged, masked";
    }
    std::size_t log_mark = 0;
};

TEST_F(voip_password, RightPasswordFromTheMediaProcessGivesDialTone) {
    mg.say("DTMF 9\nDTMF 8\nDTMF 7\nDTMF 6\nDTMF #");
    pump();
    expect_no_digit_logged();
    EXPECT_STREQ(ch->state_name, "FXO USER DIALING STATE");
    // Both counters start over, so password keys do not affect entry of the number that follows.
    EXPECT_EQ(ch->voip_auth, 0);
    EXPECT_EQ(ch->ipp_keys, 0);
    // The call was answered before the password was asked for, so no second "hd" is sent.
    EXPECT_TRUE(mg.take().empty());
    EXPECT_EQ(tones().back(), static_cast<uint32_t>(TONE_VOIP_DIAL));
}

TEST_F(voip_password, KeysFromTheMediaProcessSilenceTheDspReports) {
    mg.say("DTMF 9");
    pump();
    EXPECT_EQ(ch->ipp_keys, 1);
    keys("8");  // the same key heard in band must not count twice
    EXPECT_EQ(ch->digit_buf.view(), "9");
}

TEST_F(voip_password, WrongPasswordFromTheKeypadHangsUp) {
    keys("9875#");
    expect_no_digit_logged();
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_TRUE(call_commands().empty());
}

TEST_F(voip_password, FifteenSecondsAfterTheLastKey) {
    advance(10000);
    keys("9");
    // The key came after 10 s, so this point is 24.999 s into the entry. A limit that ran from the
    // tone would have ended the call at 15 s.
    advance(14999);
    EXPECT_STREQ(ch->state_name, "VOIP AUTH STATE");
    mg.take();
    advance(1);
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
    EXPECT_EQ(key_modes().back(), 7u);
}

// The password is removed while the caller keys it: the key that finds it gone ends the
// entry, and was still keyed as a password digit.
TEST_F(voip_password, KeyThatEndsTheEntryIsNotLoggedEither) {
    keys("9");
    ASSERT_EQ(unsetsyscfg("L1_FW_TO_PSTN_PASSWD"), 0);
    keys("8");
    // With no password left to compare, the caller goes on to the dial tone rather than being hung
    // up on.
    EXPECT_STREQ(ch->state_name, "FXO USER DIALING STATE");
    expect_no_digit_logged();
}

TEST_F(voip_password, DialledNumberAfterThePasswordIsLogged) {
    keys("9876#");
    // These keys are a phone number, so they appear in the log in clear. The "#" ends the number
    // and dials it without the five-second wait.
    keys("55#");
    EXPECT_TRUE(box.logged("GSM dial out: 55"));
    EXPECT_EQ(call_commands(), (strings{"ATD55;"}));
}

TEST_F(line, SmsDialThroughWaitsForTheVoipAnswer) {
    set("SMS_MODE", "DIAL");
    set("SMS_DIAL_ENABLE", "1");
    // An incoming message takes two lines: this header with the sender, then the text. The text
    // 555 is the number to reach on the VoIP side, sent after the sender's number and "hd".
    from_modem("+CMT: \"+4412345\",,\"26/01/01,00:00:00+00\"");
    from_modem("555");
    EXPECT_EQ(mg.take(), (strings{"PNUM +4412345", "hd", "555"}));
    EXPECT_STREQ(ch->state_name, "FXO WAITING ANSWER STATE");
    mg.say("bz");
    pump();
    EXPECT_EQ(mg.take(), (strings{"hu"}));
    EXPECT_STREQ(ch->state_name, "FXO IDLE STATE");
}

}  // namespace
}  // namespace callstate
