// The module's PCM commands: which a model takes, and that each call switches the PCM on once
// and off once, only when a voice port is configured.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gsm/voice.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

TEST(gsm_voice, commands_by_model) {
    struct row {
        const char* model;
        bool usb;
        const char* on;  // null: not known
        const char* off;
    };
    const row rows[] = {
        {"SIMCOM\r", false, "AT+CPCMREG=1", "AT+CPCMREG=0"},
        {"SIMCOM_SIM7600E-H", false, "AT+CPCMREG=1", "AT+CPCMREG=0"},
        {"  sim7600g", false, "AT+CPCMREG=1", "AT+CPCMREG=0"},
        {"EC25", false, "AT+QPCMV=1,0", "AT+QPCMV=0"},
        {"EC25", true, "AT+QPCMV=1,2", "AT+QPCMV=0"},
        {"Quectel EG25-G", true, "AT+QPCMV=1,2", "AT+QPCMV=0"},
        {"GTM900", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.model);
        gsm_voice_cmds c{};
        ASSERT_EQ(gsm_voice_commands(r.model, r.usb, &c), r.on != nullptr);
        if (r.on == nullptr) continue;
        EXPECT_STREQ(c.on, r.on);
        EXPECT_STREQ(c.off, r.off);
    }
}

TEST(gsm_voice, once_on_and_once_off_per_call) {
    ata::test::sandbox box;
    setsyscfg("GSM_MODEL", "SIMCOM\r");
    // The default: the board's analog path, nothing sent.
    EXPECT_EQ(gsm_voice_on(1), nullptr);
    EXPECT_EQ(gsm_voice_off(), nullptr);
    setsyscfg("GSM_VOICE", "serial");
    EXPECT_STREQ(gsm_voice_on(2), "AT+CPCMREG=1");
    EXPECT_EQ(gsm_voice_on(2), nullptr);  // the answer and the call's poll both ask
    EXPECT_STREQ(gsm_voice_off(), "AT+CPCMREG=0");
    EXPECT_EQ(gsm_voice_off(), nullptr);
    EXPECT_STREQ(gsm_voice_on(3), "AT+CPCMREG=1");
    gsm_voice_off();
    setsyscfg("GSM_MODEL", "GTM900\r");
    EXPECT_EQ(gsm_voice_on(4), nullptr);
    EXPECT_EQ(gsm_voice_on(5), nullptr);
    EXPECT_EQ(box.count_logged("no PCM command known"), 1);
    setsyscfg("GSM_VOICE", "none");
    setsyscfg("GSM_MODEL", "EC25");
    EXPECT_EQ(gsm_voice_on(6), nullptr);
}

}  // namespace

#include "gsm/gsm.hpp"
#include "gsm_env.hpp"

namespace {

using strings = std::vector<std::string>;

TEST(gsm_voice, a_call_answered_for_dialling_is_not_answered_again_and_its_pcm_goes_off) {
    gsm_test::env e;
    setsyscfg("GSM_VOICE", "serial");
    ASSERT_NE(e.start(), nullptr);
    e.sb.advance(2500);
    e.say("SIMCOM_SIM800\r\n");
    e.sb.advance(1000);
    e.commands();
    stop_timer(gsm->info_timer);
    stop_timer(gsm->bps_timer);
    stop_timer(gsm->band_timer);
    if (gsm->heart_b_timer != nullptr) stop_timer(gsm->heart_b_timer);
    emit_event_to_gsm(gsm, "GSMInCall", nullptr);
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);  // answered so that the caller dials
    e.sb.advance(2100);
    // The VoIP side answers the dialled number later: the line asks again.
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    e.sb.advance(3000);
    strings cmds = e.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "ATA"), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "AT+CPCMREG=1"), 1);
    e.say("NO CARRIER\r\n");
    e.sb.advance(2000);
    cmds = e.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "AT+CPCMREG=0"), 1);
}

}  // namespace
