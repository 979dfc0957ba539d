// Status LEDs on the manual clock: modes from the settings, blink phases, hook events, SYNC.
#include <gtest/gtest.h>

#include <vector>

#include "channel/fxo.hpp"
#include "channel/coordinator.hpp"
#include "device/gpio.hpp"
#include "device/led.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

struct Leds : ::testing::Test {
    ata::test::sandbox sb;
    // What the test made; freed at its end (the daemon keeps them for good).
    std::vector<status_led*> leds;
    std::vector<fxo_channel*> lines;

    void SetUp() override { coordinator_init(); }
    void TearDown() override {
        for (fxo_channel* ch : lines) delete ch;
        for (status_led* led : leds) {
            forget_led(led);
            destroy_timer(led->timer);
            delete led;
        }
    }
    status_led* kept_led(int gpio) {
        status_led* led = create_led(gpio);
        if (led != nullptr) leds.push_back(led);
        return led;
    }
    // An LED attached to a registered line, as the channel does it.
    status_led* attach(int id, int gpio) {
        fxo_channel* ch = new fxo_channel{};
        lines.push_back(ch);
        ch->id = id;
        ch->led = kept_led(gpio);
        register_channel(id, 1, ch);
        return ch->led;
    }
    // Levels of pin at each period boundary, starting now.
    std::vector<int> levels(int pin, int period, int n) {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(light_level(pin));
            sb.advance(period);
        }
        return out;
    }
};

TEST_F(Leds, ModeFromSettings) {
    struct Case { const char* telport; const char* blinking; int mode; const char* state; };
    const Case cases[] = {
        {nullptr, "1", 0, LED_NO_BLINKING},  // one port (the default here) never blinks
        {"1", "1", 0, LED_NO_BLINKING},      {"2", "1", 1, LED_BLINKING},
        {"4", "2", 2, LED_BLINKING},         {"0x4", "2", 2, LED_BLINKING},
        {"4", nullptr, 0, LED_NO_BLINKING},  {"4", "3", 0, LED_NO_BLINKING},
    };
    int gpio = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.telport ? c.telport : "-") + "/" + (c.blinking ? c.blinking : "-"));
        if (c.telport) setsyscfg("TELPORT", c.telport); else unsetsyscfg("TELPORT");
        if (c.blinking) setsyscfg("LED_BLINKING", c.blinking); else unsetsyscfg("LED_BLINKING");
        status_led* led = kept_led(++gpio);
        ASSERT_NE(led, nullptr);
        EXPECT_EQ(led->blink_mode, c.mode);
        EXPECT_STREQ(led->state_name, c.state);
        EXPECT_EQ(led->period, 100);
        EXPECT_EQ(led->gpio, gpio);
        // A steady LED is lit at once; a blinking one waits for its first SYNC.
        EXPECT_EQ(light_level(gpio), c.mode == 0 ? 1 : -1);
    }
}

TEST_F(Leds, BlinkPhasesAfterSync) {
    setsyscfg("TELPORT", "2");
    setsyscfg("LED_BLINKING", "1");
    status_led* led = attach(0, 3);
    emit_event_to_all_leds("SYNC", nullptr);
    EXPECT_EQ(levels(3, 100, 7), (std::vector<int>{1, 1, 0, 1, 0, 1, 0}));
    // The period restarts at each SYNC and follows period changes.
    sb.advance(50);
    led->period = 1000;
    emit_event_to_all_leds("SYNC", nullptr);
    int calls = light_calls();
    sb.advance(999);
    EXPECT_EQ(light_calls(), calls);
    sb.advance(1);
    EXPECT_EQ(light_calls(), calls + 1);
}

TEST_F(Leds, HookUpHoldsLevelZeroAndHookDownRestartsAllInStep) {
    setsyscfg("TELPORT", "2");
    setsyscfg("LED_BLINKING", "1");
    status_led* a = attach(0, 1);
    status_led* b = attach(1, 2);
    sb.advance(30);
    ata_emit_event(a, "HookUp", nullptr);
    EXPECT_EQ(light_level(1), 0);
    EXPECT_STREQ(a->state_name, LED_ON);
    // SYNC and time change nothing while the line is in use.
    emit_event_to_all_leds("SYNC", nullptr);
    sb.advance(1000);
    EXPECT_EQ(light_level(1), 0);
    EXPECT_STREQ(a->state_name, LED_ON);

    sb.advance(30);
    ata_emit_event(a, "HookDown", nullptr);
    EXPECT_STREQ(a->state_name, LED_BLINKING);
    std::vector<int> la, lb;
    for (int i = 0; i < 6; ++i) {
        la.push_back(light_level(1));
        lb.push_back(light_level(2));
        sb.advance(100);
    }
    EXPECT_EQ(la, (std::vector<int>{1, 1, 0, 1, 0, 1}));
    EXPECT_EQ(lb, la);
    EXPECT_STREQ(b->state_name, LED_BLINKING);
}

TEST_F(Leds, SteadyLedFollowsTheHook) {
    unsetsyscfg("TELPORT");
    setsyscfg("LED_BLINKING", "1");
    status_led* led = attach(0, 4);
    ata_emit_event(led, "HookUp", nullptr);  // the table's row is "HookUP"
    EXPECT_EQ(light_level(4), 0);
    EXPECT_STREQ(led->state_name, LED_NO_BLINKING);
    int calls = light_calls();
    sb.advance(5000);
    EXPECT_EQ(light_calls(), calls);
    ata_emit_event(led, "HookDown", nullptr);
    EXPECT_EQ(light_level(4), 1);
    EXPECT_STREQ(led->state_name, LED_NO_BLINKING);
}

TEST_F(Leds, ExplicitBlinkControl) {
    make_led_blinking(nullptr, 500);
    stop_led_blinking(nullptr);
    unsetsyscfg("TELPORT");
    status_led* led = attach(0, 5);
    make_led_blinking(led, 500);
    EXPECT_STREQ(led->state_name, LED_BLINKING);
    EXPECT_EQ(led->period, 500);
    int calls = light_calls();
    sb.advance(500);
    EXPECT_EQ(light_calls(), calls + 1);
    int level = light_level(5);
    stop_led_blinking(led);
    EXPECT_STREQ(led->state_name, LED_NO_BLINKING);
    sb.advance(2000);
    EXPECT_EQ(light_level(5), level);
}

}  // namespace
