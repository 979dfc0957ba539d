// Helpers over a string_view that the readers of outside text share: the case-blind prefix and
// word tests of AT replies and message commands (ASCII only, as the peers write them), and the
// cutting of line ends and blanks. Pure; the view returned points into the one given.
#pragma once

#include <cstddef>
#include <string_view>

namespace ata {

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// s begins with p, letters compared without their case.
constexpr bool starts_nocase(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (ascii_upper(s[i]) != ascii_upper(p[i])) return false;
    return true;
}

// a and b are the same text but for the case of letters.
constexpr bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_nocase(a, b);
}

// s without the characters of set at its end, or at its start.
constexpr std::string_view trim_end(std::string_view s, std::string_view set) {
    while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}
constexpr std::string_view trim_start(std::string_view s, std::string_view set) {
    while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    return s;
}

// A line without its CR and LF at the end.
constexpr std::string_view without_line_end(std::string_view s) { return trim_end(s, "\r\n"); }

// The white space of the C locale (what isspace tests), cut from both ends.
inline constexpr std::string_view white_space = " \t\n\v\f\r";
constexpr std::string_view trim_space(std::string_view s) {
    return trim_start(trim_end(s, white_space), white_space);
}

}  // namespace ata
