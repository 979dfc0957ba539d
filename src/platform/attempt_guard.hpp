// Guesses of a password from outside (short-message commands): after a wrong password its
// sender waits, ATTEMPT_FIRST_WAIT_MS and doubling with each further wrong one up to
// ATTEMPT_MAX_WAIT_MS, and at most ATTEMPT_GLOBAL_MAX wrong passwords are tried within any
// ATTEMPT_WINDOW_MS from all senders together. A password that is not tried is not compared at
// all (right or wrong), so that waiting is the only way on. Pure: the caller gives the time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ata {

constexpr int64_t ATTEMPT_FIRST_WAIT_MS = 5000;
constexpr int64_t ATTEMPT_MAX_WAIT_MS = 15 * 60 * 1000;
constexpr int ATTEMPT_GLOBAL_MAX = 3;
constexpr int64_t ATTEMPT_WINDOW_MS = 60 * 1000;
constexpr std::size_t ATTEMPT_SENDERS_MAX = 64;  // senders remembered; the stalest give way

enum class attempt_verdict : uint8_t {
    try_it,        // compare the password
    sender_waits,  // this sender's wait is not over
    too_many,      // the wrong passwords of the last window from everyone reached the cap
};

class attempt_guard {
public:
    attempt_verdict check(std::string_view sender, int64_t now_ms) const;
    // A tried password was wrong: the sender's wait doubles. Returns that wait in ms.
    int64_t failed(std::string_view sender, int64_t now_ms);
    // A tried password was right: the sender starts afresh.
    void passed(std::string_view sender);
    // ms until the verdict for sender may change (0 when it may try now).
    int64_t wait_left(std::string_view sender, int64_t now_ms) const;

private:
    struct sender_state {
        std::string who;
        int64_t until = 0;   // may try again from then
        int64_t wait = 0;    // the last wait given
    };
    const sender_state* find(std::string_view who) const;
    std::vector<sender_state> senders_;
    std::vector<int64_t> recent_;  // times of the wrong passwords tried, oldest first
};

}  // namespace ata
