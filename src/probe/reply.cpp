/*
 * Gathers the answer to one command line by line, then reads single values out of the finished
 * reply. reply_add fills the record until a final result arrives; the readers take that record as
 * const and keep no state of their own, so they can be called in any order. A reader that finds
 * nothing reports it in its return value, as "", "unknown" or -1. The sound card reader stands
 * apart and works on one whole text.
 */
#include "probe/reply.hpp"

#include <cctype>

#include "gsm/at_reply.hpp"
#include "util/text_view.hpp"


namespace ata::probe {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool reply_add(reply& r, std::string_view cmd, std::string_view line) {
    // Lines that come after the final result are ignored, so a late one cannot change a finished
    // reply.
    if (r.final != gsm::at_final::none) return true;
    const std::string_view t = trim_space(line);
    if (t.empty() || equal_nocase(t, trim_space(cmd))) return false;
    r.final = gsm::at_final_result(line);
    if (r.final != gsm::at_final::none) {
        r.final_line = std::string(t);
        return true;
    }
    r.lines.emplace_back(t);
    return false;
}

bool answered_like_modem(const reply& r) { return r.ok() && r.lines.empty(); }

std::string identity_of(const reply& r) {
    if (!r.ok() || r.lines.empty()) return "";
    return r.lines.front();
}

// Does not ask for ok(), because a SIM's state may also arrive as an error. The first line that
// parses wins; only when none does is the final result line parsed.
std::string sim_of(const reply& r) {
    gsm::cpin_reply c;
    for (const std::string& l : r.lines) {
        c = gsm::parse_cpin(l);
        if (c.kind != gsm::cpin_kind::none) break;
    }
    if (c.kind == gsm::cpin_kind::none && !r.final_line.empty()) c = gsm::parse_cpin(r.final_line);
    if (c.state == gsm::sim_state::busy) return "not ready";
    const char* t = gsm::sim_state_text(c.state);
    return t != nullptr ? t : "unknown";
}

std::string imei_of(const reply& r) {
    if (!r.ok()) return "";
    for (const std::string& l : r.lines) {
        std::string_view v = l;
        // The prefix is seven characters with its blank; quotes are taken off after it, so a
        // quoted number behind the prefix passes the digit test too.
        if (v.size() > 7 && equal_nocase(v.substr(0, 7), "+CGSN: ")) v = trim_space(v.substr(7));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.size() >= 14 && v.size() <= 17 && all_digits(v)) return std::string(v);
    }
    return "";
}

// "+CREG: 0,5" reads first = 0 and stat = 5 and gives 5; for "+CREG: 5" the second read fails and
// first, 5, is returned.
int32_t registration_of(const reply& r, std::string_view prefix) {
    if (!r.ok()) return -1;
    for (const std::string& l : r.lines) {
        gsm::at_cursor c(l);
        if (!c.prefix(prefix)) continue;
        int32_t first = 0;
        if (!c.number(&first)) continue;
        int32_t stat = 0;
        // "+CREG: n,stat[,...]" answers the query; "+CREG: stat" is the unsolicited form.
        return c.number(&stat) ? stat : first;
    }
    return -1;
}

std::string registration_text(int32_t status) {
    switch (status) {
        case -1: return "not supported";
        case 0: return "not registered";
        case 1: return "registered (home)";
        case 2: return "searching";
        case 3: return "denied";
        case 4: return "unknown";
        case 5: return "registered (roaming)";
        default: return "status " + std::to_string(status);
    }
}

int32_t signal_of(const reply& r) {
    if (!r.ok()) return -1;
    for (const std::string& l : r.lines) {
        gsm::at_cursor c(l);
        int32_t rssi = 0;
        if (c.prefix("+CSQ:") && c.number(&rssi) && rssi >= 0) return rssi;
    }
    return -1;
}

std::string signal_text(int32_t rssi) {
    if (rssi < 0) return "none";
    if (rssi == 99 || rssi > 31) return std::to_string(rssi) + " (unknown)";
    // Two dB per step up from -113: 0 gives -113 dBm and 31 gives -51 dBm.
    return std::to_string(rssi) + " (" + std::to_string(-113 + 2 * rssi) + " dBm)";
}

std::vector<sound_card> parse_sound_cards(std::string_view text) {
    std::vector<sound_card> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // A card's first line; its second (indented, no bracket) names it again in full.
        const std::size_t open = line.find('[');
        const std::size_t close = line.find("]: ");
        // Besides skipping other lines, this keeps close - open - 1 below from wrapping under
        // zero.
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
        const std::string_view number = trim_space(line.substr(0, open));
        if (!all_digits(number)) continue;
        sound_card c;
        c.number = static_cast<int>(gsm::at_atoi(number));
        c.id = std::string(trim_space(line.substr(open + 1, close - open - 1)));
        std::string_view rest = line.substr(close + 3);
        const std::size_t dash = rest.find(" - ");
        // Without " - " dash is npos, so the whole rest becomes the driver and the name stays
        // empty.
        c.driver = std::string(trim_space(rest.substr(0, dash)));
        if (dash != std::string_view::npos) c.name = std::string(trim_space(rest.substr(dash + 3)));
        if (!c.id.empty()) out.push_back(std::move(c));
    }
    return out;
}

}  // namespace ata::probe
