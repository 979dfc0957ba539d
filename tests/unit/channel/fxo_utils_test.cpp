// Line option functions over the real store.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "channel/fxo.hpp"
#include "channel/fxo_utils.hpp"
#include "gsm/console.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

// The tests write settings into a sandboxed store and check how the option functions turn the text
// into numbers, flags and passwords. A null value removes the key, which keeps "not set" apart
// from "set but empty". Each function is called again after its key changes and has to return the
// new value, so none may keep an old result. The channel in the LED test is a plain local object,
// as that function needs just its id.
void put(const char* key, const char* value) {
    if (value != nullptr) setsyscfg(key, value); else unsetsyscfg(key);
}

TEST(FxoOptions, Have183) {
    ata::test::sandbox sb;
    struct Case { const char* endpoint; const char* sip183; int want; };
    // The endpoint has to be exactly "SIP"; lower case or no endpoint gives 0. Within SIP the
    // answer is 1 unless SIP_183 is "1", so a missing or empty key leaves it on.
    for (const Case& c : {Case{"SIP", nullptr, 1}, Case{"SIP", "1", 0}, Case{"SIP", "0", 1},
                          Case{"SIP", "", 1}, Case{"H323", nullptr, 0}, Case{nullptr, nullptr, 0},
                          Case{"sip", nullptr, 0}}) {
        SCOPED_TRACE(std::string(c.endpoint ? c.endpoint : "-") + "/" + (c.sip183 ? c.sip183 : "-"));
        put("ENDPOINT_TYPE", c.endpoint);
        put("SIP_183", c.sip183);
        EXPECT_EQ(have_183(), c.want);
    }
}

TEST(FxoOptions, NumbersAndFlags) {
    ata::test::sandbox sb;
    put("L1_DISABLE_OUT", nullptr);
    put("L1_DISABLE_IN", nullptr);
    put("DIAL_AT_FWFAIL", nullptr);
    EXPECT_EQ(disable_out(), 0);
    EXPECT_EQ(disable_in(), 0);
    EXPECT_EQ(dial_at_fwfail(), 0);
    put("L1_DISABLE_OUT", "1");
    // Leading digits count and the rest is ignored, so "12abc" gives 12.
    put("L1_DISABLE_IN", "12abc");
    put("DIAL_AT_FWFAIL", "1");
    EXPECT_EQ(disable_out(), 1);
    EXPECT_EQ(disable_in(), 12);
    EXPECT_EQ(dial_at_fwfail(), 1);
    // Text without a leading number reads as 0, so "yes" does not switch the option on.
    put("DIAL_AT_FWFAIL", "yes");
    EXPECT_EQ(dial_at_fwfail(), 0);
    // Out of the int range the value saturates on every target, as on the 32-bit board:
    // a huge value stays "on".
    struct Case { const char* value; int32_t want; };
    // 4294967296 is 2 to the power 32, and cutting it to 32 bits would give 0 and turn the option
    // off. The value of twenty nines does not fit in 64 bits either, so the parsing itself has to
    // saturate. " -7x" shows that leading blanks and a sign are accepted.
    for (const Case& c : {Case{"4294967296", INT32_MAX}, Case{"4294967297", INT32_MAX},
                          Case{"-4294967296", INT32_MIN}, Case{"99999999999999999999", INT32_MAX},
                          Case{" -7x", -7}}) {
        SCOPED_TRACE(c.value);
        put("L1_DISABLE_OUT", c.value);
        put("L1_DISABLE_IN", c.value);
        EXPECT_EQ(disable_out(), c.want);
        EXPECT_EQ(disable_in(), c.want);
    }
    // Other lines' keys do not count: the options are those of line 1.
    put("L1_DISABLE_OUT", nullptr);
    put("L2_DISABLE_OUT", "1");
    EXPECT_EQ(disable_out(), 0);
}

TEST(FxoOptions, PasswordsAreCutTo31AndEmptyMeansNone) {
    ata::test::sandbox sb;
    using fn = const char* (*)();
    // The names cross over: voip_auth_passwd reads the key that ends in TO_PSTN_PASSWD, and
    // pstn_auth_passwd the one that ends in TO_VOIP_PASSWD.
    for (auto [f, key] : {std::pair<fn, const char*>{voip_auth_passwd, "L1_FW_TO_PSTN_PASSWD"},
                          std::pair<fn, const char*>{pstn_auth_passwd, "L1_FW_TO_VOIP_PASSWD"}}) {
        SCOPED_TRACE(key);
        put(key, nullptr);
        EXPECT_EQ(f(), nullptr);
        put(key, "");
        EXPECT_EQ(f(), nullptr);
        put(key, "1234");
        EXPECT_STREQ(f(), "1234");
        put(key, std::string(40, '9').c_str());
        EXPECT_EQ(std::string(f()), std::string(31, '9'));
    }
    // Each has its own buffer.
    put("L1_FW_TO_PSTN_PASSWD", "11");
    put("L1_FW_TO_VOIP_PASSWD", "22");
    const char* v = voip_auth_passwd();
    const char* p = pstn_auth_passwd();
    // Both pointers are fetched before either is compared. With one shared buffer the second call
    // would have overwritten the first result, and v would read "22".
    EXPECT_STREQ(v, "11");
    EXPECT_STREQ(p, "22");
}

TEST(FxoOptions, LedNumberOfTheLine) {
    ata::test::sandbox sb;
    fxo_channel ch{};
    // Id 1 selects the key O_L2_LED, as keys count lines from 1.
    ch.id = 1;
    get_fxo_io_params(&ch);
    EXPECT_EQ(ch.led_gpio, 0);
    // The prefix decides the base: 0x1f is hexadecimal 31 and 010 is octal 8. The result is kept
    // in 8 bits, so 300 becomes 300 - 256 = 44.
    for (auto [text, want] : {std::pair{"7", 7}, std::pair{"0x1f", 31}, std::pair{"010", 8},
                              std::pair{"300", 44}}) {
        SCOPED_TRACE(text);
        put("O_L2_LED", text);
        get_fxo_io_params(&ch);
        EXPECT_EQ(ch.led_gpio, want);
    }
}

}  // namespace
