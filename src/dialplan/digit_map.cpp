// The digit-map file: read once at start-up, converted into dial-plan rules.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dialplan/dial_plan.hpp"
#include "dialplan/rule_text.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

using namespace ata::dialplan;

namespace {

constexpr std::size_t kFileMax = 4096;           // bytes of the file that are read
constexpr unsigned long kCountLimit = 1UL << 31;  // counts from here on add nothing

dial_plan_text d_plan_b{};
int digit_map_loaded = 0;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// The count after the comma: unsigned, base from its prefix ("0x" hex, "0" octal, else
// decimal). Anything that is not a number, or is at or past kCountLimit, counts as 0.
unsigned long read_count(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && is_space(t[i])) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    int base = 10;
    if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') &&
        i + 2 < t.size() && digit_value(t[i + 2]) < 16) {
        base = 16;
        i += 2;
    } else if (i < t.size() && t[i] == '0') {
        base = 8;
    }
    unsigned long v = 0;
    for (; i < t.size() && digit_value(t[i]) < base; ++i) {
        v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit_value(t[i]));
        if (v >= kCountLimit) return 0;
    }
    // A negative count wraps around to a huge unsigned one.
    if (neg && v != 0) return 0;
    return v;
}

// Appends the rule of one "prefix,count" line; false when it does not fit.
bool append_comma_line(dial_plan_text& out, std::string_view line, std::size_t comma) {
    std::string_view prefix = line.substr(0, comma);
    std::size_t b = 0;
    while (b < prefix.size() && is_space(prefix[b])) ++b;
    prefix.remove_prefix(b);
    std::size_t e = 0;
    while (e < prefix.size() && !is_space(prefix[e])) ++e;
    prefix = prefix.substr(0, e);
    const unsigned long count = read_count(line.substr(comma + 1));
    const bool zero = prefix.empty() || prefix[0] != '0';
    const std::size_t want = (zero ? 1 : 0) + prefix.size() + count + 2;
    if (want > out.capacity() - out.size()) return false;
    if (zero) out.push_back('0');
    out.append(prefix);
    std::size_t len = out.size();
    std::memset(out.buf + len, 'x', count);
    out.buf[len + count] = '\0';
    out.append(":|");
    return true;
}

}  // namespace

int parse_dial_plan(std::string_view text, dial_plan_text& out) {
    out.clear();
    text = text.substr(0, text.find('\0'));  // the file is handled as one C text
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        const std::string_view line = text.substr(at, end - at);
        const std::size_t comma = line.find(',');
        bool fits = true;
        if (comma != std::string_view::npos)
            fits = append_comma_line(out, line, comma);
        else
            fits = append_rules(out, line);
        if (!fits) {
            // Never leave half a rule: cut back to the last complete one and stop there.
            cut_to_last_rule(out);
            ATA_LOG(FAILED,
                "FAILED: the digit map is cut after its last whole rule: no room for more");
            break;
        }
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return static_cast<int>(out.size());
}

void load_digit_map() {
    // Its 8 KB are written (and become resident) only when there is a map to hold.
    if (!d_plan_b.empty()) d_plan_b.clear();
    const std::string path = ata::root_path("/tmp/digit_map");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[kFileMax + 1];
    std::memset(buf, 0, sizeof buf);
    const ssize_t n = ::read(fd, buf, kFileMax);
    ::close(fd);
    if (n == 0) {
        ATA_LOG(INFO, "No digit map loaded!");
        return;
    }
    // A failed read still counts as loaded, with an empty map.
    if (n < 0) ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
    parse_dial_plan(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0), d_plan_b);
    digit_map_loaded = 1;
}

int use_load_digit_map() {
    const char* v = getsyscfg("USE_LOADED_DIGIT_MAP");
    return v != nullptr && std::strcmp(v, "1") == 0 && digit_map_loaded ? 1 : 0;
}

int get_digit_map(dial_plan_text& buf, std::string_view plan) {
    buf.assign(d_plan_b.view());
    if (!append_rules(buf, plan))
        ATA_LOG(FAILED, "FAILED: the digit map is cut: no room for the plan's rules");
    return static_cast<int>(buf.size());
}

std::string_view loaded_digit_map() { return d_plan_b.view(); }
int digit_map_is_loaded() { return digit_map_loaded; }

void reset_digit_map() {
    d_plan_b.clear();
    digit_map_loaded = 0;
}
