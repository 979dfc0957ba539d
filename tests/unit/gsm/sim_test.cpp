// The SIM at bring-up on a real pty, against modules that answer each command as they do:
// error codes asked for before the PIN, the PIN sent once, a PIN the SIM did not take
// remembered across restarts whatever the module said, and the PIN kept out of the log.
#include <gtest/gtest.h>

#include <algorithm>

#include "gsm/sim.hpp"
#include "gsm_env.hpp"

using gsm_test::env;

namespace {

using strings = std::vector<std::string>;

using gsm_test::module_script;

// Brings the module up and lets it talk for ms; the commands it was sent, in order.
strings converse(env& e, module_script& m, int64_t ms = 20000) {
    strings out;
    if (gsm == nullptr) {
        EXPECT_NE(e.start(), nullptr);
        stop_timer(gsm->info_timer);
        stop_timer(gsm->band_timer);
        m.answers.emplace("AT+CGMM", strings{"SIMCOM_SIM800\r\n\r\nOK\r\n"});
    }
    strings more = m.talk(e, ms);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

bool has(const strings& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }
long count(const strings& v, const char* s) { return std::count(v.begin(), v.end(), s); }

constexpr const char* PIN_CMD = "AT+CPIN=\"2468\"";

}  // namespace

TEST(sim_pin, without_a_pin_the_sim_is_never_asked) {
    env e;
    module_script m;
    strings out = converse(e, m);
    EXPECT_FALSE(std::any_of(out.begin(), out.end(), [](const std::string& c) {
        return c.rfind("AT+CPIN", 0) == 0 || c.rfind("AT+CMEE", 0) == 0;
    }));
    EXPECT_EQ(e.setting("GSM_SIM"), "<missing>");
}

TEST(sim_pin, module_answers) {
    struct row {
        const char* module;        // which module answers so
        strings query;             // answers to "AT+CPIN?", in turn
        const char* pin_answer;    // answer to the PIN, or null when it is not asked for
        const char* state;         // "GSM_SIM" at the end
        bool remembered;           // the PIN's fingerprint stored as refused
    };
    const row cases[] = {
        {"SIM800, ready", {"+CPIN: READY\r\n\r\nOK\r\n"}, nullptr, "READY", false},
        {"SIM800, PIN taken",
         {"+CPIN: SIM PIN\r\n\r\nOK\r\n", "+CPIN: READY\r\n\r\nOK\r\n"}, "OK\r\n\r\n+CPIN: READY\r\n",
         "READY", false},
        {"SIM800, wrong PIN", {"+CPIN: SIM PIN\r\n\r\nOK\r\n"}, "+CME ERROR: 16\r\n", "PIN REFUSED",
         true},
        {"Quectel, verbose errors", {"+CPIN: SIM PIN\r\n\r\nOK\r\n"},
         "+CME ERROR: incorrect password\r\n", "PIN REFUSED", true},
        {"a module that keeps its errors plain", {"+CPIN: SIM PIN\r\n\r\nOK\r\n"}, "ERROR\r\n",
         "PIN REFUSED", true},
        {"OK to the PIN, but the SIM still asks for it", {"+CPIN: SIM PIN\r\n\r\nOK\r\n"},
         "OK\r\n", "PIN REFUSED", true},
        {"SIM800, that was the last try", {"+CPIN: SIM PIN\r\n\r\nOK\r\n"}, "+CME ERROR: 12\r\n",
         "PUK", true},
        {"SIM800, PUK asked", {"+CPIN: SIM PUK\r\n\r\nOK\r\n"}, nullptr, "PUK", false},
        {"SIM800, no SIM", {"+CME ERROR: 10\r\n"}, nullptr, "ABSENT", false},
        {"GTM900, no SIM", {"+CPIN: NOT INSERTED\r\n\r\nOK\r\n"}, nullptr, "ABSENT", false},
        {"SIM busy at first", {"+CME ERROR: 14\r\n", "+CPIN: READY\r\n\r\nOK\r\n"}, nullptr, "READY",
         false},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.module);
        env e;
        gsm_debug_on(gsm);
        ASSERT_EQ(setsyscfg("SIM_PIN", "2468"), 0);
        module_script m;
        m.answers["AT+CPIN?"] = c.query;
        if (c.pin_answer != nullptr) m.answers[PIN_CMD] = {c.pin_answer};
        strings out = converse(e, m);
        ASSERT_TRUE(has(out, "AT+CMEE=1"));
        ASSERT_TRUE(has(out, "AT+CPIN?"));
        auto cmee = std::find(out.begin(), out.end(), "AT+CMEE=1");
        EXPECT_LT(cmee, std::find(out.begin(), out.end(), "AT+CPIN?")) << "error codes first";
        EXPECT_EQ(count(out, PIN_CMD), c.pin_answer != nullptr ? 1 : 0) << "the PIN goes once";
        EXPECT_EQ(e.setting("GSM_SIM"), c.state);
        EXPECT_FALSE(e.sb.logged("2468")) << "the PIN is never logged";
        if (c.pin_answer != nullptr) {
            EXPECT_TRUE(e.sb.logged("AT+CPIN=****"));
        }
        std::string f = e.setting("GSM_SIM_REFUSED");
        EXPECT_EQ(f.find("2468"), std::string::npos);
        EXPECT_EQ(c.remembered, f != "<missing>" && !f.empty());
        env::drop_module();
        gsm_sim_reset();
    }
}

TEST(sim_pin, a_refused_pin_is_not_sent_again_after_a_restart_until_the_setting_changes) {
    env e;
    ASSERT_EQ(setsyscfg("SIM_PIN", "2468"), 0);
    // A module that answers every error with a plain "ERROR", whatever it is asked.
    module_script m;
    m.answers["AT+CMEE=1"] = {"ERROR\r\n"};
    m.answers["AT+CPIN?"] = {"+CPIN: SIM PIN\r\n\r\nOK\r\n"};
    m.answers[PIN_CMD] = {"ERROR\r\n"};
    strings out = converse(e, m);
    ASSERT_EQ(count(out, PIN_CMD), 1);
    ASSERT_EQ(e.setting("GSM_SIM"), "PIN REFUSED");

    // The daemon starts again, twice (a daily reboot): the same PIN is not offered again.
    for (int restart = 0; restart < 2; ++restart) {
        env::drop_module();
        gsm_sim_reset();
        ASSERT_EQ(setsyscfg("GSM_SIM", ""), 0);
        module_script again = m;
        again.asked.clear();
        out = converse(e, again);
        EXPECT_TRUE(has(out, "AT+CPIN?"));
        EXPECT_FALSE(has(out, PIN_CMD));
        EXPECT_EQ(e.setting("GSM_SIM"), "PIN REFUSED");
    }

    // A new PIN is tried once.
    env::drop_module();
    gsm_sim_reset();
    ASSERT_EQ(setsyscfg("SIM_PIN", "1357"), 0);
    module_script right;
    right.answers["AT+CPIN?"] = {"+CPIN: SIM PIN\r\n\r\nOK\r\n", "+CPIN: READY\r\n\r\nOK\r\n"};
    out = converse(e, right);
    EXPECT_EQ(count(out, "AT+CPIN=\"1357\""), 1);
    EXPECT_EQ(e.setting("GSM_SIM"), "READY");
    EXPECT_EQ(e.setting("GSM_SIM_REFUSED"), "");
}

TEST(sim_pin, fingerprint_tells_pins_apart_and_never_holds_the_pin) {
    std::string f = gsm_sim_fingerprint("2468", 0x1234);
    EXPECT_EQ(f.size(), 33u);
    EXPECT_EQ(f.find("2468"), std::string::npos);
    EXPECT_TRUE(gsm_sim_fingerprint_matches(f, "2468"));
    EXPECT_FALSE(gsm_sim_fingerprint_matches(f, "2469"));
    EXPECT_FALSE(gsm_sim_fingerprint_matches(f, "24680"));
    EXPECT_NE(gsm_sim_fingerprint("2468", 0x1235).substr(17), f.substr(17)) << "salted";
    EXPECT_FALSE(gsm_sim_fingerprint_matches("garbage", "2468"));
    EXPECT_FALSE(gsm_sim_fingerprint_matches("", "2468"));
}
