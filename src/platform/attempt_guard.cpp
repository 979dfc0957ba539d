/*
 * Holds back password tries by two rules at once: a wait for each sender, and a cap on wrong tries
 * from everyone in a sliding window. The caller asks check first and reports failed or passed only
 * for a password it compared. Times must not go backwards, since wait_left takes recent_ to be in
 * order.
 */
#include "platform/attempt_guard.hpp"

#include <algorithm>

namespace ata {

const attempt_guard::sender_state* attempt_guard::find(std::string_view who) const {
    for (const sender_state& s : senders_)
        if (s.who == who) return &s;
    return nullptr;
}

int64_t attempt_guard::wait_left(std::string_view sender, int64_t now_ms) const {
    int64_t left = 0;
    if (const sender_state* s = find(sender); s != nullptr && s->until > now_ms) left = s->until - now_ms;
    int in_window = 0;
    for (int64_t t : recent_) in_window += t > now_ms - ATTEMPT_WINDOW_MS ? 1 : 0;
    // With wrong tries at 10, 20 and 30 s and now 40 s, all three count; the oldest leaves at 70
    // s, so 30000 ms are left.
    if (in_window >= ATTEMPT_GLOBAL_MAX) {
        // The oldest wrong password in the window has to leave it first.
        const int64_t oldest = recent_[recent_.size() - static_cast<std::size_t>(in_window)];
        left = std::max(left, oldest + ATTEMPT_WINDOW_MS - now_ms);
    }
    return left;
}

attempt_verdict attempt_guard::check(std::string_view sender, int64_t now_ms) const {
    if (const sender_state* s = find(sender); s != nullptr && s->until > now_ms)
        return attempt_verdict::sender_waits;
    int in_window = 0;
    for (int64_t t : recent_) in_window += t > now_ms - ATTEMPT_WINDOW_MS ? 1 : 0;
    return in_window >= ATTEMPT_GLOBAL_MAX ? attempt_verdict::too_many : attempt_verdict::try_it;
}

int64_t attempt_guard::failed(std::string_view sender, int64_t now_ms) {
    recent_.push_back(now_ms);
    std::erase_if(recent_, [now_ms](int64_t t) { return t <= now_ms - ATTEMPT_WINDOW_MS; });
    auto it = std::find_if(senders_.begin(), senders_.end(),
                           [sender](const sender_state& s) { return s.who == sender; });
    if (it == senders_.end()) {
        if (senders_.size() >= ATTEMPT_SENDERS_MAX) {
            // The one whose wait ended longest ago (or ends soonest) is forgotten.
            senders_.erase(std::min_element(senders_.begin(), senders_.end(),
                                            [](const sender_state& a, const sender_state& b) {
                                                return a.until < b.until;
                                            }));
        }
        senders_.push_back(sender_state{std::string(sender), 0, 0});
        it = senders_.end() - 1;
    }
    // Waits run 5, 10, 20 s and on to 640 s, then stay at 900 s; time alone does not reset them.
    it->wait = it->wait == 0 ? ATTEMPT_FIRST_WAIT_MS : std::min(it->wait * 2, ATTEMPT_MAX_WAIT_MS);
    it->until = now_ms + it->wait;
    return it->wait;
}

// The sender's earlier wrong tries stay in recent_ and still count toward the common cap.
void attempt_guard::passed(std::string_view sender) {
    std::erase_if(senders_, [sender](const sender_state& s) { return s.who == sender; });
}

}  // namespace ata
