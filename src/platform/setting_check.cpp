/*
 * Decides whether a key and value may be stored and words the refusal. The key is looked up with
 * match_setting; an unknown one gets a suggestion from nearest_setting, rewritten by instance_of
 * with the user's own numbers, while a known one has its value checked by setting_value_ok. The
 * reason is written without a null test, so why must point to a string.
 */
#include "platform/setting_check.hpp"

#include <vector>

#include "platform/settings.hpp"

namespace ata {
namespace {

// A row's key as the user would have written it: its "%d" filled with the numbers of what was
// typed ("L%d_FW_NUM_TO_VOIP" for "L2_FW_NUM_TO_VIOP" gives "L2_FW_NUM_TO_VOIP").
std::string instance_of(const char* format, std::string_view typed) {
    // Runs of digits are collected from left to right and kept as text, so "L02" stays "02" in the
    // suggestion.
    std::vector<std::string> numbers;
    for (size_t i = 0; i < typed.size();) {
        if (typed[i] < '0' || typed[i] > '9') {
            ++i;
            continue;
        }
        const size_t b = i;
        while (i < typed.size() && typed[i] >= '0' && typed[i] <= '9') ++i;
        numbers.emplace_back(typed.substr(b, i - b));
    }
    std::string out;
    size_t next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && (p[1] == 'd' || p[1] == 's')) {
            // Numbers are used up in order: "L%d_G%d" with only "3" typed gives "L3_G1". A "%s"
            // cannot be recovered from the typed key and becomes the example name "eth0".
            out += p[1] == 'd' ? (next < numbers.size() ? numbers[next++] : "1") : "eth0";
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

bool setting_may_store(std::string_view key, std::string_view value, bool force, std::string* why) {
    const setting_def* def = match_setting(key);
    if (def == nullptr) {
        // force covers only keys that match no row; a known key has its value checked even when
        // force is set.
        if (force) return true;
        const setting_def* near = nearest_setting(key);
        const std::string hint =
            near != nullptr ? " (did you mean " + instance_of(near->key, key) + "?)" : "";
        *why = "unknown setting " + std::string(key) + hint +
               "; the settings are listed in docs/settings.md, --force stores it anyway";
        return false;
    }
    std::string reason;
    if (setting_value_ok(*def, value, &reason)) return true;
    *why = std::string(key) + ": \"" + std::string(value) + "\" refused: " + reason;
    return false;
}

}  // namespace ata
