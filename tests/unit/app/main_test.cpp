#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "../channel/line_rig.hpp"
#include "channel/coordinator.hpp"
#include "app/main.hpp"
#include "platform/syscfg.hpp"

namespace {

// Walks the slots in rising order, so a comparison with its result also checks which slots stayed
// empty.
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
    const char* said;     // the start-up line about the value; null: none
};

// Googletest finds this by its name and uses it to show the parameter in failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << "TELPORT " << (c.telport != nullptr ? c.telport : "missing"); }

class CreateChannels : public ::testing::TestWithParam<Case> {};

TEST_P(CreateChannels, CreatesTheConfiguredLinesInOrderAndSaysWhatBecameOfAnOddValue) {
    rig::board b;
    if (GetParam().telport != nullptr) b.set("TELPORT", GetParam().telport);
    else unsetsyscfg("TELPORT");
    // Only lines logged from here on count, which leaves out those from setting up the board.
    const size_t before = b.sb.logs.size();
    EXPECT_EQ(create_channels(), 0);
    EXPECT_EQ(registered(), GetParam().ids);
    std::vector<std::string> said;
    // Keeps the text after the log prefix's "): ", so the cases need not know the prefix.
    for (size_t i = before; i < b.sb.logs.size(); ++i)
        if (b.sb.logs[i].find("TELPORT") != std::string::npos)
            said.push_back(b.sb.logs[i].substr(b.sb.logs[i].find("): ") + 3));
    if (GetParam().said == nullptr) EXPECT_TRUE(said.empty()) << said.front();
    else EXPECT_EQ(said, std::vector<std::string>{GetParam().said});
}

// The expected lines show the number forms: "0x3" is hexadecimal for three, "010" octal for eight,
// and "2x" counts as its leading 2.
INSTANTIATE_TEST_SUITE_P(
    Telport, CreateChannels,
    ::testing::Values(Case{nullptr, {0, 1, 2, 3}, nullptr}, Case{"2", {0, 1}, nullptr},
                      Case{"0x3", {0, 1, 2}, nullptr},
                      Case{"010", {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
                      Case{"12", {0, 1, 2, 3, 4, 5, 6, 7}, "TELPORT \"12\" capped at 8"},
                      Case{"-1", {0, 1, 2, 3, 4, 5, 6, 7}, "TELPORT \"-1\" capped at 8"},
                      Case{"0", {}, nullptr},
                      Case{"abc", {}, "TELPORT \"abc\" is not a number: no line channels"},
                      Case{"2x", {0, 1}, "TELPORT \"2x\" is not a plain number: read as 2"}),
    [](const ::testing::TestParamInfo<Case>& i) {
        // Test names may hold only letters, digits and underscores and must differ: "-1" becomes
        // "value__1".
        if (i.param.telport == nullptr) return std::string("missing");
        std::string n = "value_";
        for (const char* p = i.param.telport; *p != '\0'; ++p)
            n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

// A line whose control device is not there yet is made all the same, waiting for it; the
// others serve at once.
TEST(CreateChannelsFailures, ALineWhoseDeviceIsMissingWaitsForIt) {
    rig::board b;
    b.set("TELPORT", "3");
    ata::remove_device_doubles();
    // Only lines 0 and 2 have a control device.
    ata::install_device_double("/dev/vpdspctl0", &b.ctl[0]);
    ata::install_device_double("/dev/vpdspctl2", &b.ctl[2]);
    ata::install_device_double("/dev/gpio", &b.gpio);
    EXPECT_EQ(create_channels(), 0);
    EXPECT_EQ(registered(), (std::vector<int>{0, 1, 2}));
    EXPECT_STREQ(get_channel_by_id(0)->state_name, "FXO IDLE STATE");
    EXPECT_STREQ(get_channel_by_id(1)->state_name, "FXO NO SERVICE STATE");
    EXPECT_STREQ(get_channel_by_id(2)->state_name, "FXO IDLE STATE");
    ata::install_device_double("/dev/vpdspctl1", &b.ctl[1]);
    b.sb.advance(1000);
    EXPECT_STREQ(get_channel_by_id(1)->state_name, "FXO IDLE STATE");
    EXPECT_EQ(b.ctl[1].opens, 1);
}

}  // namespace
