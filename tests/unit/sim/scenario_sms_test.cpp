// The scenario subject for messages the module sent in PDU mode.
#include <gtest/gtest.h>

#include "scenario.hpp"

// Parses the expectation for a sent message from ready-split words and tries its matcher: after ~
// comes a regular expression that may match part of "number: text", a plain word must equal the
// whole, and a missing one is a usage error.
TEST(sim_scenario_parse, sms_subject) {
    sim::expectation e;
    std::string error;
    ASSERT_TRUE(sim::parse_expectation({"sms", "~^\\+44.*balance", "within", "3s"}, &e, &error))
        << error;
    EXPECT_EQ(e.iface, "modem");
    EXPECT_EQ(e.what, "sms");
    EXPECT_EQ(e.ms, 3000);
    EXPECT_TRUE(e.value.matches("+447700900123: Your balance is 12.34"));
    EXPECT_FALSE(e.value.matches("+337700900123: Your balance is 12.34"));
    ASSERT_TRUE(sim::parse_expectation({"sms", "+1: hi"}, &e, &error));
    EXPECT_TRUE(e.value.matches("+1: hi"));
    EXPECT_FALSE(e.value.matches("+1: hi!"));
    EXPECT_FALSE(sim::parse_expectation({"sms"}, &e, &error));
    EXPECT_EQ(error, "usage: expect sms TEXT");
}
