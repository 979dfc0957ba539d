// GPIO and DSP pin requests with their exact argument bytes, and the 500 ms pin-bank poll.
#include <gtest/gtest.h>

#include "../channel/line_rig.hpp"
#include "device/gpio.hpp"
#include "platform/board_wire.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// The device comes after the daemon (units started in any order): it is waited for under
// the number the unit keeps, and taken within a second of its coming.
TEST(Gpio, MissingDeviceIsWaitedForAndTakenWhenItComes) {
    rig::recording_double dev;  // outlives the sandbox, which removes it
    ata::test::sandbox sb;
    EXPECT_EQ(gpio_init(), -1);
    EXPECT_TRUE(sb.logged("SYS ERROR"));
    EXPECT_TRUE(gpio_waiting());
    const int fd = gpio_descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_gpio(5, 1), -1);
    sb.advance(GPIO_RETRY_MS);
    EXPECT_TRUE(gpio_waiting());
    ata::install_device_double("/dev/gpio", &dev);
    sb.advance(GPIO_RETRY_MS);
    EXPECT_FALSE(gpio_waiting());
    EXPECT_EQ(gpio_descriptor(), fd);
    EXPECT_EQ(write_gpio(5, 1), 0);
    ASSERT_EQ(dev.requests.size(), 1u);
    EXPECT_EQ(dev.requests[0].arg, (bytes{5, 0, 0, 0, 1, 0, 0, 0}));

    // Gone again (its server killed): the next request fails, and it is waited for anew.
    ::close(dev.peer_fd);
    dev.peer_fd = -1;
    dev.fail[ata::board::GPIO_REQ_WRITE] = EIO;
    EXPECT_EQ(write_gpio(5, 0), -1);
    EXPECT_TRUE(gpio_waiting());
    EXPECT_TRUE(sb.logged("FAILED: /dev/gpio does not answer: waiting for it"));
    dev.fail.clear();
    sb.advance(GPIO_RETRY_MS);
    EXPECT_FALSE(gpio_waiting());
    EXPECT_EQ(gpio_descriptor(), fd);
    EXPECT_EQ(dev.opens, 2);
    EXPECT_EQ(write_gpio(5, 0), 0);
}

TEST(Gpio, PinRequests) {
    rig::recording_double dev;  // outlives the sandbox, which removes it
    ata::test::sandbox sb;
    ata::install_device_double("/dev/gpio", &dev);
    ASSERT_GE(gpio_init(), 0);

    // The driver leaves the preset 0xFF: the level reads 255.
    EXPECT_EQ(read_gpio(6), 255);
    ASSERT_EQ(dev.requests.size(), 1u);
    EXPECT_EQ(dev.requests[0].number, ata::board::GPIO_REQ_READ);
    EXPECT_EQ(dev.requests[0].arg, (bytes{6, 0, 0, 0, 0xFF, 0, 0, 0}));
    dev.reply[ata::board::GPIO_REQ_READ] = {6, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(read_gpio(6), 1);

    EXPECT_EQ(write_gpio(0x105, 1), 0);
    EXPECT_EQ(dev.requests.back().number, ata::board::GPIO_REQ_WRITE);
    EXPECT_EQ(dev.requests.back().arg, (bytes{0x05, 0x01, 0, 0, 1, 0, 0, 0}));
    EXPECT_TRUE(sb.logged("id=261 state=1"));

    dev.requests.clear();
    EXPECT_EQ(gpio_irq(1 << 7, 0, 1, 10), gpio_descriptor());
    ASSERT_EQ(dev.requests.size(), 1u);
    EXPECT_EQ(dev.requests[0].arg, (bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
    dev.requests.clear();
    EXPECT_EQ(gpio_irq(1 << 7, 1, 1, 10), gpio_descriptor());
    ASSERT_EQ(dev.requests.size(), 3u);
    EXPECT_EQ(dev.requests[0].number, ata::board::GPIO_REQ_IRQ);
    EXPECT_EQ(dev.requests[0].arg, (bytes{0x80, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(dev.values(ata::board::GPIO_REQ_IRQ_P1), std::vector<uint32_t>{1});
    EXPECT_EQ(dev.values(ata::board::GPIO_REQ_IRQ_P2), std::vector<uint32_t>{10});

    // A request the driver refuses is only logged; the device stays.
    dev.fail[ata::board::GPIO_REQ_READ] = EINVAL;
    dev.fail[ata::board::GPIO_REQ_WRITE] = EINVAL;
    dev.fail[ata::board::GPIO_REQ_IRQ] = EINVAL;
    EXPECT_EQ(read_gpio(1), -1);
    EXPECT_EQ(write_gpio(1, 0), -1);
    dev.requests.clear();
    EXPECT_EQ(gpio_irq(1, 1, 1, 10), -1);
    EXPECT_EQ(dev.requests.size(), 1u);
    EXPECT_FALSE(gpio_waiting());
}

TEST(Gpio, DspPinsAndThePoll) {
    rig::board b;
    rig::mg_peer mg(b.sb, 0);
    // No line 0 yet: nothing to poll.
    EXPECT_EQ(gpio_monitor_create(), 0);
    EXPECT_FALSE(gpio_polling());

    fxo_channel* ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(get_audio_fd(), ch->audio.ctl_fd);
    rig::recording_double& ctl = b.ctl[0];
    ctl.requests.clear();
    EXPECT_EQ(vpdsp_gpio_config(ch->audio.ctl_fd), 0);
    EXPECT_EQ(ctl.requests.back().arg, (bytes{0, 0, 0xC0, 0x03, 0, 0, 0, 0}));

    ctl.reply[ata::board::DSP_REQ_PIN_BANK] = {160, 0, 0x34, 0x12};
    EXPECT_EQ(vpdsp_gpio_get_state(ch->audio.ctl_fd, 160), 0x1234);
    EXPECT_EQ(ctl.requests.back().arg, (bytes{160, 0, 0, 0}));

    ctl.requests.clear();
    EXPECT_EQ(gpio_monitor_create(), 0);
    EXPECT_EQ(gpio_bank_state(), 0);
    b.sb.advance(499);
    EXPECT_EQ(ctl.count(ata::board::DSP_REQ_PIN_BANK), 0);
    b.sb.advance(1);
    EXPECT_EQ(ctl.count(ata::board::DSP_REQ_PIN_BANK), 1);
    EXPECT_EQ(gpio_bank_state(), 0x1234);
    // A failed read shows 0xFFFF until the next good one.
    ctl.fail[ata::board::DSP_REQ_PIN_BANK] = EIO;
    b.sb.advance(500);
    EXPECT_EQ(gpio_bank_state(), 0xFFFF);
    b.sb.advance(500);
    EXPECT_EQ(gpio_bank_state(), 0xFFFF);
    ctl.fail.clear();
    ctl.reply[ata::board::DSP_REQ_PIN_BANK] = {160, 0, 0x01, 0x00};
    b.sb.advance(500);
    EXPECT_EQ(gpio_bank_state(), 1);
    EXPECT_EQ(ctl.count(ata::board::DSP_REQ_PIN_BANK), 4);
}

TEST(Gpio, LightDrivesNothing) {
    EXPECT_EQ(light_level(3), -1);
    EXPECT_EQ(LIGHT(3, 1), 0);
    EXPECT_EQ(light_level(3), 1);
    EXPECT_EQ(LIGHT(-1, 1), 0);
    EXPECT_EQ(LIGHT(1000, 0), 0);
    // Calls with the numbers -1 and 1000 count too, while reading a level does not.
    EXPECT_EQ(light_calls(), 3);
}

}  // namespace
