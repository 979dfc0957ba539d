// The module machine and the command queue: bring-up, pacing, power pulses, calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "gsm/family.hpp"
#include "gsm_env.hpp"
#include "platform/board_wire.hpp"
#include "util/datalist.hpp"

using gsm_test::env;
using gsm_test::line_events;

namespace {

using strings = std::vector<std::string>;

// Stops every timer that queues commands on its own, so only the test's commands go out.
void quiet_pollers(gsm_module* m) {
    stop_timer(m->info_timer);
    stop_timer(gsm->bps_timer);
    stop_timer(gsm->band_timer);
    if (gsm->heart_b_timer != nullptr) stop_timer(gsm->heart_b_timer);
}

// Time passes with a module that keeps answering, so the 15 s silence watch stays quiet.
void live_for(env& e, int64_t ms) {
    while (ms > 0) {
        int64_t step = ms < 5000 ? ms : 5000;
        e.sb.advance(step);
        ms -= step;
        e.say("OK\r\n");
    }
}

int queued() { return datalist_size(gsm->cmd_queue); }

// Brings the module to "GSM IDLE STATE" with its model known and an empty queue.
void bring_up(env& e) {
    ASSERT_NE(e.start(), nullptr);
    e.sb.advance(2500);
    e.say("SIMCOM_SIM800\r\n");
    ASSERT_STREQ(gsm->state_name, "GSM IDLE STATE");
    e.sb.advance(1000);
    ASSERT_EQ(e.commands(), (strings{"AT+IPR=9600", "AT+CGMM"}));
}

}  // namespace

TEST(gsm_module, bring_up_from_creation_through_the_model_reply) {
    env e;
    gsm_module* m = e.start();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->channel, &e.line);
    EXPECT_EQ(e.line.gsm, m);  // the line holds the module it was given
    EXPECT_STREQ(m->state_name, "GSM INIT STATE");
    EXPECT_EQ(e.gpio.pin_writes(), (std::vector<std::pair<int, int>>{{6, 1}, {5, 0}}));
    EXPECT_NE(gsm->heart_b_timer, nullptr);

    e.sb.advance(999);
    EXPECT_EQ(e.heard(), "");
    e.sb.advance(1);
    EXPECT_EQ(e.heard(), "AT+IPR=9600\r\n");
    e.say("AT+IPR=9600\r\n");  // echo stops the speed retry
    EXPECT_FALSE(timer_is_running(gsm->bps_timer));
    e.sb.advance(1499);
    EXPECT_EQ(e.heard(), "");
    e.sb.advance(1);
    EXPECT_EQ(e.heard(), "AT+CGMM\r\n");
    e.say("AT+CGMM\r\nSIMCOM_SIM800\r\n\r\nOK\r\n");
    EXPECT_EQ(e.setting("GSM_MODEL"), "SIMCOM_SIM800");  // without its line end
    EXPECT_STREQ(m->state_name, "GSM IDLE STATE");
    e.sb.advance(1000);  // 3.5 s: no power pulse came
    EXPECT_EQ(e.sb.count_logged("power h"), 0);
    EXPECT_EQ(e.gpio.pin_writes().size(), 2u);
    EXPECT_EQ(e.gpio.pin_writes().size(), 2u);
}

TEST(gsm_module, module_that_never_answers_gets_one_power_pulse) {
    env e;
    gsm_module* m = e.start();
    ASSERT_NE(m, nullptr);
    e.sb.advance(2999);
    EXPECT_EQ(e.sb.count_logged("power h"), 0);
    e.sb.advance(1);
    EXPECT_EQ(e.sb.count_logged("power h"), 1);
    EXPECT_TRUE(e.sb.logged("GSM_PW=5"));
    EXPECT_EQ(e.gpio.pin_writes().back(), (std::pair<int, int>{5, 1}));
    e.sb.advance(1999);
    EXPECT_EQ(e.gpio.pin_writes().back(), (std::pair<int, int>{5, 1}));
    e.sb.advance(1);
    EXPECT_EQ(e.gpio.pin_writes().back(), (std::pair<int, int>{5, 0}));
    EXPECT_STREQ(m->state_name, "GSM IDLE STATE");

    e.sb.advance(120000);  // the 1 s heartbeat keeps the idle watch from expiring
    EXPECT_EQ(e.sb.count_logged("power h"), 1);
    EXPECT_STREQ(m->state_name, "GSM IDLE STATE");
    strings cmds = e.commands();
    EXPECT_GT(std::count(cmds.begin(), cmds.end(), "AT+CGMM"), 10);  // asked while unknown
}

TEST(gsm_module, custom_pins_and_status_pin_heartbeat) {
    env e;
    setsyscfg("GSM_RESET", "12");
    setsyscfg("GSM_PW", "13");
    setsyscfg("GSM_ST", "3");
    gsm_module* m = e.start();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(gsm->heart_b_timer, nullptr);
    EXPECT_EQ(e.gpio.pin_writes(), (std::vector<std::pair<int, int>>{{12, 1}, {13, 0}}));
    ASSERT_EQ(e.gpio.count(ata::board::GPIO_REQ_IRQ), 1);
    for (const gsm_test::ioctl_record& c : e.gpio.calls) {
        if (c.request == ata::board::GPIO_REQ_IRQ) {
            EXPECT_EQ(ata::le::get32(c.arg.data()), 1u << 3);
        }
    }
    EXPECT_EQ(e.gpio.count(ata::board::GPIO_REQ_READ), 1);

    e.sb.advance(5000);  // power pulse done: idle, 20 s watch
    ASSERT_STREQ(m->state_name, "GSM IDLE STATE");
    e.heard();
    // Each interrupt record is a heartbeat: the model is still unknown, so it is asked for.
    for (int i = 0; i < 3; ++i) {
        e.sb.advance(15000);
        uint32_t word = 1;
        ASSERT_EQ(::write(e.gpio.peer_fd, &word, sizeof word), 4);
        e.sb.poll(200);
    }
    EXPECT_STREQ(m->state_name, "GSM IDLE STATE");
    EXPECT_EQ(e.sb.count_logged("power h"), 1);
    e.sb.advance(20000);  // no heartbeat: disconnect
    EXPECT_STREQ(m->state_name, "GSM INIT STATE");
    EXPECT_EQ(e.setting("GSM_STATUS"), "LOGOUT");
}

TEST(gsm_module, queue_writes_one_command_per_expiry_each_with_its_pause) {
    env e;
    setsyscfg("GSM_MODEL", "GTM900B");
    gsm_module* m = e.start();
    ASSERT_NE(m, nullptr);
    quiet_pollers(m);
    e.say("GTM900B\r\n");  // up at once: no power pulse queues its own command
    e.sb.advance(3600);  // initial commands out at 1.0 s and 2.5 s; next look at 4.5 s
    ASSERT_EQ(e.commands(), (strings{"AT+IPR=9600", "AT+CGMM"}));
    ASSERT_EQ(queued(), 0);

    gsm_push_cmd(gsm, "AT+FIRST", 1500);
    gsm_push_cmd(gsm, "AT+SECOND", -1);
    gsm_push_cmd(gsm, "AT+THIRD", 5000);
    gsm_push_cmd(gsm, nullptr, 100);
    gsm_push_cmd(gsm, "AT+CSQ\r\nATH", 100);  // would be two commands
    gsm_push_cmd(gsm, "AT\n", 100);
    EXPECT_EQ(queued(), 3);

    struct step {
        int64_t ms;           // advance by
        const char* written;  // what must have gone out by then, "" for nothing
    };
    const step steps[] = {
        {899, ""}, {1, "AT+FIRST\r\n"},     // 4.5 s
        {1499, ""}, {1, "AT+SECOND\r\n"},   // 6.0 s
        {999, ""}, {1, "AT+THIRD\r\n"},     // 7.0 s
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.written);
        e.sb.advance(s.ms);
        EXPECT_EQ(e.heard(), s.written);
    }
    gsm_push_cmd(gsm, "AT+FOURTH", -1);  // waits out the 5 s pause of the third
    e.sb.advance(4999);
    EXPECT_EQ(e.heard(), "");
    e.sb.advance(1);
    EXPECT_EQ(e.heard(), "AT+FOURTH\r\n");
}

TEST(gsm_module, registration_signal_poll_and_sms_setup_once_per_registration) {
    env e;
    bring_up(e);  // t = 3.5 s
    stop_timer(gsm->bps_timer);
    stop_timer(gsm->band_timer);
    e.sb.advance(1500);  // 5 s: first poll asks for registration
    e.sb.advance(1000);
    EXPECT_EQ(e.commands(), strings{"AT+CREG?"});
    e.say("+CREG: 0,1\r\n");
    ASSERT_EQ(gsm->gsm_login, 1);
    e.sb.advance(4000);  // 10 s: set-up, then the signal poll
    ASSERT_EQ(queued(), 10);
    live_for(e, 60000);
    // The set-up, and the sweep of the module's message store after it.
    const strings setup = {"AT+CSQ",    "AT+CMGF=1",   "AT+CNMI=2,2,,1", "AT+CSQ",
                           "AT%NFI=0,-12,1", "AT+CLIP=1", "AT+CCFC=0,4",    "AT+CSQ",
                           "AT+CMGL=\"ALL\""};
    strings cmds = e.commands(50);
    ASSERT_GE(cmds.size(), setup.size() + 1);
    EXPECT_EQ(strings(cmds.begin(), cmds.begin() + 9), setup);
    cmds.erase(cmds.begin() + 8);
    EXPECT_EQ(cmds[8], "AT+CSQ");  // the poll queued behind the set-up
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "AT+CMGF=1"), 1);
    strings polls;  // after the set-up: registration and signal in turn
    for (std::size_t i = 8; i < cmds.size(); ++i)
        if (cmds[i] == "AT+CREG?" || cmds[i] == "AT+CSQ") polls.push_back(cmds[i]);
    // A poll still queued behind the set-up is not queued again, so the set-up's 24 s hold
    // back only one of each kind.
    ASSERT_GE(polls.size(), 7u);
    for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_NE(polls[i], polls[i - 1]) << i;
    // SIMCOM model: the microphone gain went to the line's DSP control device.
    ASSERT_EQ(e.dsp.count(ata::board::DSP_REQ_MIC_GAIN), 1);
    EXPECT_EQ(ata::le::get32(e.dsp.calls.back().arg.data()), 287u);

    // A disconnect allows the set-up again once the module is registered again.
    emit_event_to_gsm(gsm, "GSMDiscnt", nullptr);
    EXPECT_EQ(gsm->gsm_login, 0);
    e.sb.advance(3000);
    ASSERT_STREQ(gsm->state_name, "GSM IDLE STATE");
    e.say("+CREG: 0,5\r\n");
    live_for(e, 30000);
    cmds = e.commands(50);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "AT+CMGF=1"), 1);
}

TEST(gsm_module, speed_retry_repeats_until_echoed) {
    env e;
    gsm_module* m = e.start();
    ASSERT_NE(m, nullptr);
    e.say("GTM900B\r\n");
    live_for(e, 30500);  // initial command, then retries at 10, 20 and 30 s
    strings cmds = e.commands(50);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "AT+IPR=9600"), 4);
    e.say("AT+IPR=9600\r\n");
    EXPECT_FALSE(timer_is_running(gsm->bps_timer));
    live_for(e, 30000);
    cmds = e.commands(50);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "AT+IPR=9600"), 0);
}

TEST(gsm_module, band_retry_and_microphone_gain_by_model) {
    struct row {
        const char* label;
        const char* model;  // model reply; null: the module never names it
        int band_cmds;      // band commands at least, in 60 s (queued behind the set-up)
        int mic_requests;   // microphone gain requests at the short-message set-up
    };
    const row rows[] = {
        {"GTM900 never gets a band command", "GTM900B", 0, 0},
        {"SIMCOM gets it at each retry", "SIMCOM_SIM800", 2, 1},
        {"simcom in lower case: band yes, microphone gain no", "simcom_sim800", 2, 0},
        {"unknown model", nullptr, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        setsyscfg("GSM_BAND", "PGSM_MODE");
        gsm_module* m = e.start();
        ASSERT_NE(m, nullptr);
        gsm->gsm_login = 1;  // registration seen: the first poll queues the set-up
        if (r.model != nullptr) {
            e.say(std::string(r.model) + "\r\n");
            setsyscfg("GSM_MODEL", r.model);  // as stored, without the line's CR
        }
        live_for(e, 60000);
        strings cmds = e.commands(50);
        auto bands = std::count(cmds.begin(), cmds.end(), "AT+CBAND=\"PGSM_MODE\"");
        if (r.band_cmds == 0) {
            EXPECT_EQ(bands, 0);
        } else {
            EXPECT_GE(bands, r.band_cmds);
        }
        EXPECT_EQ(e.dsp.count(ata::board::DSP_REQ_MIC_GAIN), r.mic_requests);
        if (r.band_cmds > 0) {
            EXPECT_TRUE(timer_is_running(gsm->band_timer));
            e.say("AT+CBAND=\"EGSM_MODE\"\r\n");  // another band: keeps retrying
            EXPECT_TRUE(timer_is_running(gsm->band_timer));
            e.say("AT+CBAND=\"PGSM_MODE\"\r\n");
        }
        EXPECT_FALSE(timer_is_running(gsm->band_timer));
        env::drop_module();
    }
}

TEST(gsm_module, any_model_reply_is_a_model_stored_without_its_line_end) {
    // Answers to "AT+CGMM" as the makers' manuals show them, echo and blank lines included.
    struct row {
        const char* label;
        const char* answer;
        const char* model;
        const char* family;
    };
    const row rows[] = {
        {"board: SIMCOM 2G", "AT+CGMM\r\r\nSIMCOM_SIM800\r\n\r\nOK\r\n", "SIMCOM_SIM800", "2g"},
        {"board: GTM900", "AT+CGMM\r\r\nGTM900B\r\n\r\nOK\r\n", "GTM900B", "2g"},
        {"Quectel EC25", "AT+CGMM\r\r\nEC25\r\n\r\nOK\r\n", "EC25", "quectel-lte"},
        {"Quectel EG915U, no echo", "\r\nEG915U\r\n\r\nOK\r\n", "EG915U", "quectel-lte"},
        {"SIMCOM SIM7600", "AT+CGMM\r\r\nSIMCOM_SIM7600E-H\r\n\r\nOK\r\n",
         "SIMCOM_SIM7600E-H", "simcom-lte"},
        {"SIMCOM A7670, boot lines around it",
         "\r\nRDY\r\n\r\n+CPIN: READY\r\nAT+CGMM\r\r\nA7670E-LASE\r\n\r\nOK\r\n\r\nSMS DONE\r\n",
         "A7670E-LASE", "simcom-lte"},
        {"a module of 27.007 alone", "AT+CGMM\r\r\nModem-X 5000\r\n\r\nOK\r\n", "Modem-X 5000",
         "generic"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        gsm_module* m = e.start();
        ASSERT_NE(m, nullptr);
        std::vector<std::string> sent;
        for (int i = 0; i < 40 && std::find(sent.begin(), sent.end(), "AT+CGMM") == sent.end();
             ++i) {
            e.sb.advance(100);
            for (std::string& c : e.commands(0)) sent.push_back(c);
        }
        ASSERT_NE(std::find(sent.begin(), sent.end(), "AT+CGMM"), sent.end());
        e.say(r.answer);
        EXPECT_EQ(e.setting("GSM_MODEL"), r.model);
        EXPECT_STREQ(gsm_family_now().name, r.family);
        EXPECT_STREQ(m->state_name, "GSM IDLE STATE");
        // Never powered up for its model, never asked again.
        e.sb.advance(10000);
        EXPECT_EQ(e.sb.count_logged("power h"), 0);
        for (const std::string& c : e.commands(0)) EXPECT_NE(c, "AT+CGMM");
        env::drop_module();
    }
}

TEST(gsm_module, model_reply_in_lower_case_brings_the_module_up) {
    env e;
    gsm_module* m = e.start();
    ASSERT_NE(m, nullptr);
    e.say("simcom_sim800\r\n");
    EXPECT_EQ(e.setting("GSM_MODEL"), "simcom_sim800");
    EXPECT_STREQ(m->state_name, "GSM IDLE STATE");
    e.sb.advance(5000);
    EXPECT_EQ(e.sb.count_logged("power h"), 0);
}

TEST(gsm_module, a_model_line_during_the_power_pulse_brings_the_module_up_at_once) {
    env e;
    gsm_module* m = e.start();
    ASSERT_NE(m, nullptr);
    e.sb.advance(3000);
    ASSERT_EQ(e.gpio.pin_writes().back(), (std::pair<int, int>{5, 1}));
    e.say("GTM900B\r\n");  // during the power pulse: up at once
    EXPECT_STREQ(m->state_name, "GSM IDLE STATE");
    e.sb.advance(5000);
    EXPECT_EQ(e.gpio.pin_writes().back(), (std::pair<int, int>{5, 1}));  // no power-low step
}

TEST(gsm_module, incoming_call_answered_then_ended_by_the_far_end) {
    env e;
    bring_up(e);
    gsm_module* m = gsm;
    quiet_pollers(m);
    e.say("RING\r\n+CLIP: \"5551234\",129\r\n");
    e.sb.advance(200);
    ASSERT_EQ(line_events(), strings{"GSMIncoming"});
    ASSERT_STREQ(m->state_name, "GSM PRE IN CALL STATE");
    EXPECT_EQ(emit_event_to_gsm(gsm, "GSMDial", const_cast<char*>("123")), -1);  // ignored here

    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    EXPECT_STREQ(m->state_name, "GSM IN CALL STATE");
    e.sb.advance(4600);  // ATA, then the call state every 1.5 s
    strings cmds = e.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], "ATA");
    EXPECT_GE(std::count(cmds.begin(), cmds.end(), "AT+CPAS"), 2);
    e.say("+CPAS: 4\r\n");
    EXPECT_EQ(line_events(), (strings{"GSMIncoming", "GSMInCalling"}));
    EXPECT_FALSE(timer_is_running(gsm->gsm_state_timer));
    e.sb.advance(5000);
    cmds = e.commands();
    EXPECT_LE(std::count(cmds.begin(), cmds.end(), "AT+CPAS"), 1);  // one already queued

    e.say("NO CARRIER\r\n");
    EXPECT_EQ(line_events().back(), "GSMDropCall");
    EXPECT_STREQ(m->state_name, "GSM IDLE STATE");
    e.sb.advance(2000);
    EXPECT_EQ(e.commands(), strings{"ATH"});
}

TEST(gsm_module, a_new_call_right_after_a_hang_up_is_not_ended_by_the_stale_ath) {
    env e;
    bring_up(e);
    gsm_module* m = gsm;
    quiet_pollers(m);
    emit_event_to_gsm(gsm, "GSMInCall", nullptr);
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    e.sb.advance(1000);  // ATA written; its pause runs
    strings first = e.commands();
    ASSERT_EQ(std::count(first.begin(), first.end(), "ATA"), 1);
    e.say("NO CARRIER\r\n");
    ASSERT_STREQ(m->state_name, "GSM IDLE STATE");
    e.say("RING\r\n+CLIP: \"5559999\",129\r\n");  // the next caller, before ATH went out
    e.sb.advance(200);
    ASSERT_STREQ(m->state_name, "GSM PRE IN CALL STATE");
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    e.sb.advance(3000);
    strings cmds = e.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "ATH"), 0);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "ATA"), 1);
    EXPECT_TRUE(e.sb.logged("pending ATH of the previous call dropped"));
}

TEST(gsm_module, an_answer_still_queued_when_the_call_ends_is_never_written) {
    env e;
    bring_up(e);
    gsm_module* m = gsm;
    quiet_pollers(m);
    gsm_push_cmd(gsm, "AT+CSQ", 5000);  // a long pause holds the queue
    e.sb.advance(10);
    emit_event_to_gsm(gsm, "GSMInCall", nullptr);
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    e.say("NO CARRIER\r\n");  // the caller gave up before "ATA" went out
    e.sb.advance(8000);
    strings cmds = e.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "ATA"), 0);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "ATH"), 1);
}

TEST(gsm_module, outgoing_call_answered_then_busy) {
    env e;
    bring_up(e);
    gsm_module* m = gsm;
    quiet_pollers(m);
    EXPECT_EQ(emit_event_to_gsm(gsm, "GSMAnswer", nullptr), -1);  // nothing rings
    char number[] = "+445551234";
    emit_event_to_gsm(gsm, "GSMDial", number);
    EXPECT_STREQ(m->state_name, "GSM IN CALL STATE");
    e.sb.advance(2100);
    strings cmds = e.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "ATD+445551234;");
    EXPECT_EQ(cmds[1], "AT+CPAS");
    e.say("+CPAS: 4\r\n");
    EXPECT_EQ(line_events(), strings{"GSMInCalling"});
    e.say("BUSY\r\n");
    EXPECT_EQ(line_events().back(), "GSMDropCall");
    EXPECT_STREQ(m->state_name, "GSM IDLE STATE");
    e.sb.advance(3000);
    cmds = e.commands();
    EXPECT_EQ(cmds.back(), "ATH");
}

TEST(gsm_module, call_ends_sent_by_the_line) {
    struct row {
        const char* label;
        bool answered;
        const char* event;
        const char* command;  // expected, or null for none
    };
    const row rows[] = {
        {"out call while ringing: no hang-up command", false, "GSMOutCall", nullptr},
        {"out call in a call: hang up", true, "GSMOutCall", "ATH"},
        {"reject while ringing", false, "GSMReject", "ATH"},
        {"reject in a call", true, "GSMReject", "ATH"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        bring_up(e);
        quiet_pollers(gsm);
        emit_event_to_gsm(gsm, "GSMInCall", nullptr);
        if (r.answered) emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
        e.sb.advance(1000);
        e.heard();
        emit_event_to_gsm(gsm, r.event, nullptr);
        EXPECT_STREQ(gsm->state_name, "GSM IDLE STATE");
        EXPECT_FALSE(timer_is_running(gsm->gsm_state_timer));
        e.sb.advance(5000);
        strings cmds = e.commands();
        if (r.command != nullptr) {
            EXPECT_EQ(cmds, strings{r.command});
        } else {
            EXPECT_TRUE(cmds.empty());
        }
        env::drop_module();
    }
}

TEST(gsm_module, numbers_that_are_not_dialable_are_never_dialled) {
    env e;
    bring_up(e);
    quiet_pollers(gsm);
    const char* bad[] = {"555;+CMGS=\"123\"", "555\r\nATH", "", "12 34",
                         "1234567890123456789012345678901234567890123456789012345678901234567890"
                         "12345678901234567890123456789012345678901234567890123"};
    for (const char* number : bad) {
        SCOPED_TRACE(number);
        emit_event_to_gsm(gsm, "GSMDial", const_cast<char*>(number));
        EXPECT_STREQ(gsm->state_name, "GSM IDLE STATE");
    }
    emit_event_to_gsm(gsm, "GSMDial", nullptr);
    EXPECT_TRUE(line_events().empty());  // never inside the line's own handler
    e.sb.advance(3000);
    EXPECT_TRUE(e.commands().empty());
    EXPECT_FALSE(timer_is_running(gsm->gsm_state_timer));
    // The line hears of the refusal as of a failed call, so it releases the VoIP side.
    EXPECT_EQ(line_events(), strings{"GSMDropCall"});
}

TEST(gsm_module, without_a_module_events_and_commands_are_dropped) {
    env e;  // the module (and with it its port) never made
    EXPECT_EQ(emit_event_to_gsm(gsm, "GSMDial", const_cast<char*>("123")), -1);
    gsm_push_cmd(gsm, "AT+CSQ", -1);
    gsm_push_call_cmd(gsm, "ATA", -1);
    e.sb.advance(20000);
    EXPECT_TRUE(line_events().empty());
    EXPECT_EQ(e.heard(), "");
    EXPECT_EQ(e.sb.count_logged("no GSM module: command dropped"), 2);
    EXPECT_EQ(gsm, nullptr);
    EXPECT_FALSE(gsm_registered(gsm));
    gsm_shutdown(gsm);  // nothing to release
}

namespace {

// A service that records what its reply is offered and takes nothing.
struct offer_log {
    static inline std::vector<std::string> seen;
    static inline bool claiming = false;
    static bool reply(gsm_module&, std::string_view line) {
        seen.emplace_back(line);
        return false;
    }
    static bool claims() { return claiming; }
};
constexpr std::string_view OFFER_PREFIXES[] = {"+CUSD", "+CPIN:"};

}  // namespace

// A service's reply is offered the lines of its prefixes (case and blanks before them aside),
// and every line while it claims lines; the module still reads each line after it.
TEST(gsm_module, a_service_is_offered_only_the_lines_of_its_prefixes) {
    env e;
    offer_log::seen.clear();
    offer_log::claiming = false;
    const gsm_service services[] = {
        {.reply = offer_log::reply,
         .model_known = nullptr,
         .power_pulse = nullptr,
         .prefixes = OFFER_PREFIXES,
         .claims = offer_log::claims},
    };
    gsm = gsm_init(&e.line, e.line.audio.ctl_fd, services);
    ASSERT_NE(gsm, nullptr);
    ata::app::give_module(gsm);
    ata::gsm::start(*gsm);
    e.say("+CSQ: 17,99\r\n");
    e.say("+CUSD: 0,\"Balance\",15\r\n");
    e.say("  +cusd: 1\r\n");
    e.say("+CPIN: READY\r\n");
    e.say("+CPINX\r\n");
    e.say("text of an answer\r\n");
    offer_log::claiming = true;
    e.say("more text\r\n");
    e.say("+CREG: 0,5\r\n");
    EXPECT_EQ(offer_log::seen,
              (strings{"+CUSD: 0,\"Balance\",15\r", "  +cusd: 1\r", "+CPIN: READY\r", "more text\r",
                       "+CREG: 0,5\r"}));
    // The machine still read the lines the service left.
    EXPECT_EQ(e.setting("GSM_SIGNAL"), " 17");
    EXPECT_EQ(gsm->gsm_login, 1);
}

// Without prefixes a service is offered every line, as before prefixes were given.
TEST(gsm_module, a_service_without_prefixes_is_offered_every_line) {
    env e;
    offer_log::seen.clear();
    const gsm_service services[] = {
        {.reply = offer_log::reply, .model_known = nullptr, .power_pulse = nullptr},
    };
    gsm = gsm_init(&e.line, e.line.audio.ctl_fd, services);
    ASSERT_NE(gsm, nullptr);
    ata::app::give_module(gsm);
    ata::gsm::start(*gsm);
    e.say("+CSQ: 17,99\r\n");
    e.say("anything\r\n");
    EXPECT_EQ(offer_log::seen, (strings{"+CSQ: 17,99\r", "anything\r"}));
}
