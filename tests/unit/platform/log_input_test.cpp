// The limit on log lines caused by outside input, on the manual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/framework.hpp"
#include "platform/log_input.hpp"
#include "sandbox.hpp"
#include "util/log.hpp"

namespace {

using ata::log_input;

class log_input_limit : public ::testing::Test {
protected:
    log_input_limit() {
        ata::log_input_reset();
        ata::log_set_level(4);
    }
    ~log_input_limit() override {
        ata::log_input_reset();
        ata::log_set_level(4);
    }

    // Writes n lines of a kind; returns how many reached the log.
    int flood(log_input kind, int n, int level = 4) {
        const size_t before = box.logs.size();
        for (int i = 0; i < n; ++i) ATA_LOG_INPUT_AT(kind, level, "input line %d", i);
        int passed = 0;
        for (size_t j = before; j < box.logs.size(); ++j)
            if (box.logs[j].find("input line ") != std::string::npos) ++passed;
        return passed;
    }

    static std::string report(unsigned n, const char* kind) {
        return std::to_string(n) + " lines of " + kind + " input suppressed";
    }

    ata::test::sandbox box;
};

TEST_F(log_input_limit, burst_then_refill_with_the_suppressed_lines_reported_once) {
    EXPECT_EQ(flood(log_input::datagram, 30), ata::kLogInputBurst);
    EXPECT_EQ(ata::log_input_pending(log_input::datagram), 10u);
    EXPECT_FALSE(box.logged("input suppressed"));

    // No further line comes: the timer reports the gap within a second, once.
    box.advance(ata::kLogInputReportMs);
    EXPECT_EQ(box.count_logged(report(10, "datagram")), 1);
    EXPECT_EQ(ata::log_input_pending(log_input::datagram), 0u);
    box.advance(5000);
    EXPECT_EQ(box.count_logged("input suppressed"), 1);

    // The allowance refilled meanwhile: 6 s at 5 lines a second is more than the burst.
    EXPECT_EQ(flood(log_input::datagram, 25), ata::kLogInputBurst);
    // One second later: exactly the refill of one second passes.
    box.advance(1000);
    box.logs.clear();
    EXPECT_EQ(flood(log_input::datagram, 10), ata::kLogInputPerSecond);
}

TEST_F(log_input_limit, the_line_that_ends_a_gap_is_preceded_by_its_report) {
    flood(log_input::module, ata::kLogInputBurst + 3);
    box.advance(1000 / ata::kLogInputPerSecond);  // one line's worth
    box.logs.clear();
    ATA_LOG_INPUT(log_input::module, INFO, "back again");
    ASSERT_EQ(box.logs.size(), 2u);
    EXPECT_NE(box.logs[0].find(report(3, "module")), std::string::npos) << box.logs[0];
    EXPECT_NE(box.logs[1].find("back again"), std::string::npos);
    // The report timer finds nothing left to say.
    box.advance(2000);
    EXPECT_EQ(box.count_logged("input suppressed"), 1);
}

TEST_F(log_input_limit, a_steady_flood_gets_the_refill_rate_and_one_report_a_second) {
    flood(log_input::pipe, ata::kLogInputBurst);
    box.logs.clear();
    // 100 lines a second for 10 s, in steps of 10 ms.
    int passed = 0;
    for (int step = 0; step < 1000; ++step) {
        passed += flood(log_input::pipe, 1);
        box.advance(10);
    }
    EXPECT_GE(passed, 10 * ata::kLogInputPerSecond - 1);
    EXPECT_LE(passed, 10 * ata::kLogInputPerSecond + 1);
    const int reports = box.count_logged("lines of pipe input suppressed");
    EXPECT_GE(reports, 9);
    EXPECT_LE(reports, 11);
    box.advance(ata::kLogInputReportMs);
    // Every line is accounted for: passed, or counted in a report.
    unsigned counted = 0;
    for (const std::string& line : box.logs) {
        const size_t at = line.find(" lines of pipe input suppressed");
        if (at == std::string::npos) continue;
        size_t start = line.rfind(' ', at - 1);
        counted += static_cast<unsigned>(std::stoul(line.substr(start + 1, at - start - 1)));
    }
    EXPECT_EQ(counted + static_cast<unsigned>(passed), 1000u);
}

TEST_F(log_input_limit, kinds_are_limited_independently) {
    const log_input kinds[] = {log_input::datagram, log_input::pipe, log_input::module,
                               log_input::sms, log_input::media};
    EXPECT_EQ(flood(log_input::sms, 100), ata::kLogInputBurst);
    for (log_input k : kinds) {
        SCOPED_TRACE(ata::log_input_name(k));
        if (k == log_input::sms) continue;
        EXPECT_EQ(flood(k, ata::kLogInputBurst), ata::kLogInputBurst);
        EXPECT_EQ(ata::log_input_pending(k), 0u);
    }
    box.advance(ata::kLogInputReportMs);
    EXPECT_EQ(box.count_logged(report(80, "sms")), 1);
    EXPECT_EQ(box.count_logged("input suppressed"), 1);
}

TEST_F(log_input_limit, filtered_levels_use_no_allowance_and_the_report_keeps_the_top_level) {
    ata::log_set_level(2);
    EXPECT_EQ(flood(log_input::media, 100, 4), 0);
    EXPECT_EQ(ata::log_input_pending(log_input::media), 0u);
    EXPECT_EQ(flood(log_input::media, ata::kLogInputBurst + 1, 2), ata::kLogInputBurst);

    std::vector<int> levels;
    ata::log_set_sink(
        [](void* ctx, int level, const char* line) {
            if (std::string(line).find("input suppressed") != std::string::npos)
                static_cast<std::vector<int>*>(ctx)->push_back(level);
        },
        &levels);
    flood(log_input::media, 1, 1);  // a level-1 line among the suppressed
    box.advance(ata::kLogInputReportMs);
    EXPECT_EQ(levels, std::vector<int>{1});
}

TEST_F(log_input_limit, arguments_of_a_dropped_line_are_not_evaluated) {
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    for (int i = 0; i < ata::kLogInputBurst + 5; ++i)
        ATA_LOG_INPUT(log_input::datagram, INFO, "n %d", count());
    EXPECT_EQ(evaluated, ata::kLogInputBurst);
}

// A flood of every kind for a minute, 1,000 lines a second each of about 1 KB (the largest a
// datagram gives), stays within a few MB of log.
TEST_F(log_input_limit, a_minute_of_flood_of_every_kind_stays_within_a_few_megabytes) {
    size_t bytes = 0;
    ata::log_set_sink(
        [](void* ctx, int, const char* line) {
            *static_cast<size_t*>(ctx) += std::char_traits<char>::length(line) + 1;
        },
        &bytes);
    // Megabytes of lines on the test's stderr help nobody.
    const int saved_stderr = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved_stderr, 0);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 2);
    close(null_fd);
    const std::string payload(1024, 'x');
    const log_input kinds[] = {log_input::datagram, log_input::pipe, log_input::module,
                               log_input::sms, log_input::media};
    for (int ms = 0; ms < 60000; ms += 10) {
        for (log_input k : kinds)
            for (int i = 0; i < 10; ++i) ATA_LOG_INPUT(k, INFO, "bad input %s", payload.c_str());
        box.advance(10);
    }
    box.advance(ata::kLogInputReportMs);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    RecordProperty("log_bytes_per_minute", std::to_string(bytes));
    EXPECT_LT(bytes, size_t{3} << 20);
    EXPECT_GT(bytes, size_t{1} << 20);  // the limiter does let the allowance through
    for (log_input k : kinds) EXPECT_EQ(ata::log_input_pending(k), 0u);
    ata::log_set_sink(nullptr, nullptr);
}

}  // namespace
