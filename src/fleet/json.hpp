// The little JSON the fleet bridge needs: writing objects of plain values (events, status,
// replies, discovery), and reading one command, a flat object of strings, numbers, true, false
// and null, with Debian's jansson. The reading is strict and bounded: a payload larger than
// JSON_MAX (refused before it is read), nesting past JSON_DEPTH, a duplicate key, a bad escape,
// a lone surrogate, U+0000 or bytes that are no UTF-8 are refused. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ata::fleet {

constexpr std::size_t JSON_MAX = 4096;   // bytes of one command
constexpr std::size_t JSON_KEYS = 16;    // members of one command

// One object being written: add members in order, then text().
class json_writer {
public:
    json_writer& str(std::string_view key, std::string_view value);
    json_writer& num(std::string_view key, int64_t value);
    json_writer& real(std::string_view key, double value);
    json_writer& boolean(std::string_view key, bool value);
    json_writer& null(std::string_view key);
    // A member whose value is JSON already (an object written by another writer).
    json_writer& raw(std::string_view key, std::string_view json);
    std::string text() const { return out_ + "}"; }

private:
    void key(std::string_view k);
    std::string out_ = "{";
};

// Appends s as a JSON string, quotes included; bytes that are no UTF-8 become U+FFFD.
void json_quote(std::string_view s, std::string* out);

enum class json_type : uint8_t { string, number, boolean, null, nested };
struct json_member {
    std::string key;
    json_type type = json_type::null;
    std::string text;   // string: the decoded text; number: in decimal ("1500" for 1.5e3);
                        // boolean: "true"/"false";
                        // nested: an object or array, read and checked but not kept
};
struct json_object {
    std::vector<json_member> members;
    const json_member* find(std::string_view key) const;
};

constexpr int JSON_DEPTH = 8;  // nesting within a member's value

// Reads an object whose members' values are plain; an object or array as a value is checked
// (to JSON_DEPTH) and kept as nested without its text. False with the reason in *error ("not an
// object", "nested too deep", ...).
bool json_parse_flat(std::string_view text, json_object* out, std::string* error,
                     std::size_t max_members = JSON_KEYS);

}  // namespace ata::fleet
