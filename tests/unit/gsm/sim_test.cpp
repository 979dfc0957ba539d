// The SIM at bring-up on a real pty: the module's answers to "AT+CPIN?", the PIN sent once,
// the refused PIN remembered across a restart, and the PIN kept out of the log.
#include <gtest/gtest.h>

#include <algorithm>

#include "gsm/sim.hpp"
#include "gsm_env.hpp"

using gsm_test::env;

namespace {

using strings = std::vector<std::string>;

// Up to the model reply, then what goes out within the next seconds.
strings bring_up(env& e) {
    EXPECT_NE(e.start(), nullptr);
    stop_timer(gsm->info_timer);
    stop_timer(gsm->band_timer);
    e.sb.advance(2500);
    e.say("SIMCOM_SIM800\r\n");
    e.say("AT+IPR=9600\r\n");
    e.sb.advance(1000);
    return e.commands();
}

strings after(env& e, const char* reply, int64_t ms = 4000) {
    e.say(reply);
    for (int64_t t = 0; t < ms; t += 1000) {
        e.sb.advance(1000);
        e.say("OK\r\n");
    }
    return e.commands();
}

bool has(const strings& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(sim_pin, without_a_pin_the_sim_is_never_asked) {
    env e;
    strings out = bring_up(e);
    for (int i = 0; i < 5; ++i) {
        strings more = after(e, "OK\r\n", 1000);
        out.insert(out.end(), more.begin(), more.end());
    }
    EXPECT_FALSE(std::any_of(out.begin(), out.end(),
                             [](const std::string& c) { return c.rfind("AT+CPIN", 0) == 0; }));
    EXPECT_EQ(e.setting("GSM_SIM"), "<missing>");
}

TEST(sim_pin, module_answers) {
    struct row {
        const char* module;       // which module printed it
        const char* first;        // answer to the first "AT+CPIN?"
        bool pin_sent;
        const char* second;       // answer after the PIN, or null
        const char* state;        // "GSM_SIM" at the end
    };
    const row cases[] = {
        {"SIM800", "+CPIN: READY\r\n", false, nullptr, "READY"},
        {"SIM800", "+CPIN: SIM PIN\r\n", true, "+CPIN: READY\r\n", "READY"},
        {"SIM800", "+CPIN: SIM PIN\r\n", true, "+CME ERROR: 16\r\n", "PIN REFUSED"},
        {"SIM800, verbose errors", "+CPIN: SIM PIN\r\n", true, "+CME ERROR: incorrect password\r\n",
         "PIN REFUSED"},
        {"SIM800", "+CPIN: SIM PIN\r\n", true, "+CPIN: SIM PIN\r\n", "PIN"},
        {"SIM800", "+CPIN: SIM PUK\r\n", false, nullptr, "PUK"},
        {"SIM800", "+CME ERROR: 10\r\n", false, nullptr, "ABSENT"},
        {"GTM900", "+CPIN: NOT INSERTED\r\n", false, nullptr, "ABSENT"},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.first + (c.second ? c.second : ""));
        env e;
        gsm_debug = 1;
        ASSERT_EQ(setsyscfg("SIM_PIN", "2468"), 0);
        strings out = bring_up(e);
        strings more = after(e, "OK\r\n", 1000);
        out.insert(out.end(), more.begin(), more.end());
        ASSERT_TRUE(has(out, "AT+CPIN?"));
        out = after(e, c.first);
        EXPECT_EQ(has(out, "AT+CPIN=\"2468\""), c.pin_sent);
        if (c.pin_sent) {
            EXPECT_TRUE(has(out, "AT+CPIN?")) << "asked again after the PIN";
        }
        if (c.second != nullptr) {
            out = after(e, c.second);
            EXPECT_FALSE(has(out, "AT+CPIN=\"2468\"")) << "the PIN goes once";
        }
        EXPECT_EQ(e.setting("GSM_SIM"), c.state);
        EXPECT_FALSE(e.sb.logged("2468")) << "the PIN is never logged";
        if (c.pin_sent) {
            EXPECT_TRUE(e.sb.logged("AT+CPIN=****"));
        }
        std::string f = e.setting("GSM_SIM_REFUSED");
        EXPECT_EQ(f.find("2468"), std::string::npos);
        EXPECT_EQ(std::string(c.state) == "PIN REFUSED", f != "<missing>" && !f.empty());
        env::drop_module();
        gsm_sim_reset();
    }
}

TEST(sim_pin, a_refused_pin_is_not_sent_again_after_a_restart_until_the_setting_changes) {
    env e;
    ASSERT_EQ(setsyscfg("SIM_PIN", "2468"), 0);
    bring_up(e);
    after(e, "OK\r\n", 1000);
    ASSERT_TRUE(has(after(e, "+CPIN: SIM PIN\r\n"), "AT+CPIN=\"2468\""));
    after(e, "+CME ERROR: 16\r\n");
    ASSERT_EQ(e.setting("GSM_SIM"), "PIN REFUSED");

    // The daemon starts again (a daily reboot): the same PIN is not offered to the SIM.
    env::drop_module();
    gsm_sim_reset();
    ASSERT_EQ(setsyscfg("GSM_SIM", ""), 0);
    bring_up(e);
    after(e, "OK\r\n", 1000);
    strings out = after(e, "+CPIN: SIM PIN\r\n");
    EXPECT_FALSE(has(out, "AT+CPIN=\"2468\""));
    EXPECT_EQ(e.setting("GSM_SIM"), "PIN REFUSED");

    // A new PIN is tried once.
    env::drop_module();
    gsm_sim_reset();
    ASSERT_EQ(setsyscfg("SIM_PIN", "1357"), 0);
    bring_up(e);
    after(e, "OK\r\n", 1000);
    EXPECT_TRUE(has(after(e, "+CPIN: SIM PIN\r\n"), "AT+CPIN=\"1357\""));
    after(e, "+CPIN: READY\r\n");
    EXPECT_EQ(e.setting("GSM_SIM"), "READY");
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

}  // namespace
