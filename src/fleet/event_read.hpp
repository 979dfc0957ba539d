// The fleet bridge's reading of the daemon's event datagrams (events/events.hpp gives the
// format). Pure: bytes in, a record out, the input never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/events.hpp"

namespace ata::fleet {

constexpr std::size_t EVENT_FIELDS_MAX = 24;

struct stream_event {
    ata::events::kind kind = ata::events::kind::stats;
    uint64_t seq = 0;
    int64_t boot = 0;
    uint64_t dropped = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // in order, values unescaped
    const std::string* get(std::string_view key) const;
    // The field read as a decimal number; fallback when missing or not one.
    int64_t number(std::string_view key, int64_t fallback) const;
};

// False for anything that is not a whole event: another magic or type word, a line without
// '=', a key that is not lower-case letters, digits and '_', a bad escape or a raw control
// byte in a value, a missing seq or
// boot, a repeated key, more than EVENT_FIELDS_MAX fields.
bool read_event(std::string_view datagram, stream_event* out);

}  // namespace ata::fleet
