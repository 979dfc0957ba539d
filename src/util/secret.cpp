/*
 * Masks secrets in text and compares them. Masking makes one pass from left to right and never
 * rescans the mask it wrote.
 */
#include "util/secret.hpp"

#include <algorithm>
#include <vector>

namespace ata {

std::string mask_secrets(std::string_view text, std::span<const std::string> secrets) {
    std::vector<std::string_view> order;
    // An empty secret would match everywhere and advance i by nothing, so the loop below would
    // never end.
    for (const std::string& s : secrets)
        if (!s.empty()) order.emplace_back(s);
    if (order.empty()) return std::string(text);
    // With secrets "12" and "1234", "a1234" becomes "a****"; the shorter one first would leave
    // "a****34".
    std::sort(order.begin(), order.end(),
              [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::string_view rest = text.substr(i);
        auto hit = std::find_if(order.begin(), order.end(),
                                [rest](std::string_view s) { return rest.starts_with(s); });
        if (hit == order.end()) {
            out.push_back(text[i++]);
            continue;
        }
        out.append(SECRET_MASK);
        i += hit->size();
    }
    return out;
}

}  // namespace ata

bool secret_equal(std::string_view a, std::string_view b) {
    std::size_t n = a.size() > b.size() ? a.size() : b.size();
    // Starting from the lengths keeps "a" and "a" plus a zero byte unequal, since padding reads as
    // 0.
    volatile unsigned diff = a.size() ^ b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = diff | static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

