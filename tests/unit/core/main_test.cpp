/*
 * Creates the telephone lines from the TELPORT setting and checks which channel slots are filled
 * afterwards. Each test builds a fresh board of device doubles, runs create_channels and reads the
 * slots back by id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../channel/line_rig.hpp"
#include "channel/coordinator.hpp"
#include "app/main.hpp"
#include "platform/syscfg.hpp"

namespace {

std::vector<int> registered() {
    std::vector<int> ids;
    for (int i = 0; i < ATA_MAX_CHANNELS; ++i)
        if (fxo_channel* ch = get_channel_by_id(i)) {
            EXPECT_EQ(ch->id, i);  // slot n holds the channel whose id is n
            ids.push_back(i);
        }
    return ids;
}

struct Case {
    const char* telport;  // null: setting missing
    std::vector<int> ids;
};

class CreateChannels : public ::testing::TestWithParam<Case> {};

TEST_P(CreateChannels, CreatesTheConfiguredLinesInOrder) {
    rig::board b;
    if (GetParam().telport != nullptr) b.set("TELPORT", GetParam().telport);
    else unsetsyscfg("TELPORT");
    EXPECT_EQ(create_channels(), 0);
    EXPECT_EQ(registered(), GetParam().ids);
}

// A missing setting gives four lines. The text is read with C prefixes, so 0x3 is 3 and 010 is
// octal 8; 12 is cut to eight lines, and text without a number gives none.
INSTANTIATE_TEST_SUITE_P(
    Telport, CreateChannels,
    ::testing::Values(Case{nullptr, {0, 1, 2, 3}}, Case{"2", {0, 1}}, Case{"0x3", {0, 1, 2}},
                      Case{"010", {0, 1, 2, 3, 4, 5, 6, 7}}, Case{"12", {0, 1, 2, 3, 4, 5, 6, 7}},
                      Case{"0", {}}, Case{"abc", {}}));

TEST(CreateChannelsFailures, ALineWhoseDeviceIsMissingIsSkipped) {
    rig::board b;
    b.set("TELPORT", "3");
    ata::remove_device_doubles();
    // Only lines 0 and 2 have a control device.
    ata::install_device_double("/dev/vpdspctl0", &b.ctl[0]);
    ata::install_device_double("/dev/vpdspctl2", &b.ctl[2]);
    ata::install_device_double("/dev/gpio", &b.gpio);
    EXPECT_EQ(create_channels(), 0);
    EXPECT_EQ(registered(), (std::vector<int>{0, 2}));
}

}  // namespace
