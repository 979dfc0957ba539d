/*
 * Stateless checks and small parsers for SIP requests: digest answers and their nonces, header
 * values, dialled numbers and DTMF keys sent in INFO. The only state is one random secret drawn on
 * first use, which yields both the contact token and the key that signs nonces. A nonce carries
 * its own issue time and a MAC over that time and the peer, so nothing is stored per challenge.
 * Checking an answer takes both nonce_fresh and digest_matches, since neither does the other's
 * part.
 */
#include "mg/sip_guard.hpp"

#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "dialplan/dial_plan.hpp"
#include "util/text_view.hpp"

// libre last: its headers define min and max, which no later header may meet.
extern "C" {
#include <re.h>
}
#undef min
#undef max

namespace ata::mg {
namespace {

// Bytes 0 to 19 become the token and bytes 20 to 31 key the nonce MAC. Keep the two ranges apart:
// the token is handed out, and must tell nothing about the MAC key.
struct run_secret {
    uint8_t key[32] = {};
    std::string token;
    run_secret() {
        size_t got = 0;
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until the key is full.
        while (got < sizeof key) {
            const ssize_t n = getrandom(key + got, sizeof key - got, 0);
            if (n > 0) got += static_cast<size_t>(n);
        }
        static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        // 20 characters of 36: about 103 bits, more than any sender could guess.
        for (int i = 0; i < 20; ++i) token += kDigits[key[i] % 36];
    }
};

const run_secret& secret() {
    // Built once, at the first call, and kept for the life of the process. After a restart the key
    // differs, so nonces issued before it no longer verify.
    static const run_secret s;
    return s;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

std::string md5_hex(std::string_view text) {
    uint8_t md[16];
    md5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), md);
    return hex(md, sizeof md);
}

// The '/' keeps stamp and peer apart in the signed text. The 20-byte HMAC is cut to 12 bytes,
// giving 24 hex digits.
std::string mac_of(std::string_view stamp, std::string_view peer) {
    std::string data(stamp);
    data += '/';
    data += peer;
    uint8_t out[20];
    hmac_sha1(secret().key + 20, 12, reinterpret_cast<const uint8_t*>(data.data()), data.size(), out, sizeof out);
    return hex(out, 12);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s, " \t"), " \t"); }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// An empty value counts as a match. The limit of 9 digits keeps n at 999999999 or less, so the sum
// cannot overflow.
bool content_length_matches(std::string_view clen, std::size_t body_size) {
    clen = trim(clen);
    if (clen.empty()) return true;
    if (clen.size() > 9) return false;
    std::size_t n = 0;
    for (char c : clen) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n == body_size;
}

// Returns the option tags other than "timer", joined by ", "; an empty result means nothing stands
// in the way. "timer, 100rel" gives "100rel".
std::string unsupported_options(std::string_view require) {
    std::string out;
    while (!require.empty()) {
        const size_t comma = require.find(',');
        const std::string_view tag = trim(require.substr(0, comma));
        require = comma == std::string_view::npos ? std::string_view() : require.substr(comma + 1);
        if (tag.empty() || equal_nocase(tag, "timer")) continue;
        if (!out.empty()) out += ", ";
        // Only a token's characters are said back.
        for (char c : tag.substr(0, 64))
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-.!%*_+`'~", c) != nullptr)
                out += c;
    }
    return out;
}

// The map is a list of rules split at '|', and one match is enough. A blank map allows every
// number, while one holding only empty rules, such as "|", allows none.
bool dial_allowed(std::string_view map, std::string_view number) {
    map = trim(map);
    if (map.empty()) return true;
    while (!map.empty()) {
        const size_t bar = map.find('|');
        std::string_view rule = trim(map.substr(0, bar));
        map = bar == std::string_view::npos ? std::string_view() : map.substr(bar + 1);
        // Only the part before ':' is matched against the number; without a ':' find gives npos
        // and the whole rule stays.
        rule = rule.substr(0, rule.find(':'));
        if (!rule.empty() && rule_pattern_match(rule, number) != 0) return true;
    }
    return false;
}

const std::string& contact_token() { return secret().token; }

// The time in hex, a dot, then the MAC: now_s 1000 gives "3e8." and 24 hex digits.
std::string make_nonce(int64_t now_s, std::string_view peer) {
    char stamp[24];
    std::snprintf(stamp, sizeof stamp, "%llx", static_cast<unsigned long long>(now_s));
    return std::string(stamp) + "." + mac_of(stamp, peer);
}

bool nonce_fresh(std::string_view nonce, int64_t now_s, std::string_view peer) {
    const size_t dot = nonce.find('.');
    // At most 16 hex digits fit the 64 bits of t, so the loop below cannot overflow.
    if (dot == std::string_view::npos || dot == 0 || dot > 16) return false;
    const std::string_view stamp = nonce.substr(0, dot);
    unsigned long long t = 0;
    for (char c : stamp) {
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return false;
        t = t * 16 + static_cast<unsigned>(v);
    }
    const int64_t age = now_s - static_cast<int64_t>(t);
    // A stamp from the future is refused too, so a clock set back voids the nonces issued before
    // the step.
    if (age < 0 || age > kNonceLifeS) return false;
    // The MAC is made again from the received stamp and peer, so a nonce given to one peer fails
    // for another.
    return nonce.substr(dot + 1) == mac_of(stamp, peer);
}

// Rebuilds the MD5 response from the password and the answer's own fields. Realm, uri and nonce
// are taken as the answer states them; whether they fit the request is not looked at here.
bool digest_matches(const digest_answer& a, std::string_view method, std::string_view user,
                    std::string_view password) {
    // The size check also guards the loop below, which reads 32 characters.
    if (a.username != user || a.response.size() != 32) return false;
    const std::string ha1 = md5_hex(std::string(a.username) + ":" + std::string(a.realm) + ":" + std::string(password));
    const std::string ha2 = md5_hex(std::string(method) + ":" + std::string(a.uri));
    std::string want;
    // Without qop the older form applies, which leaves out nc and cnonce. Any qop other than
    // "auth" is refused.
    if (a.qop.empty()) {
        want = md5_hex(ha1 + ":" + std::string(a.nonce) + ":" + ha2);
    } else if (equal_nocase(a.qop, "auth")) {
        want = md5_hex(ha1 + ":" + std::string(a.nonce) + ":" + std::string(a.nc) + ":" + std::string(a.cnonce) +
                       ":auth:" + ha2);
    } else {
        return false;
    }
    // Compared in full whatever differs first.
    unsigned diff = 0;
    for (size_t i = 0; i < 32; ++i) {
        char c = a.response[i];
        // md5_hex writes lower case, so upper-case digits from the peer are folded before
        // comparing.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        diff |= static_cast<unsigned>(c ^ want[i]);
    }
    return diff == 0;
}

// Returns the key as '0'-'9', '*', '#' or 'A'-'D', or '\0' when there is none. A "dtmf" body is
// the key itself; a "dtmf-relay" body has name=value lines, of which the first Signal line
// decides.
char info_key(std::string_view subtype, std::string_view body) {
    auto key_of = [](std::string_view v) -> char {
        v = trim(v);
        // trim drops only blanks and tabs, so the line end is taken off separately, and the second
        // trim removes blanks that stood before it.
        v = without_line_end(v);
        v = trim(v);
        if (v.size() == 1) {
            char c = v[0];
            if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
            if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')) return c;
        }
        // Events by their RFC 4733 code: 10 is '*', 11 '#', 12-15 A-D.
        if (v == "10") return '*';
        if (v == "11") return '#';
        // "13" gives 'A' + ('3' - '2'), which is 'B'.
        if (v.size() == 2 && v[0] == '1' && v[1] >= '2' && v[1] <= '5') return static_cast<char>('A' + (v[1] - '2'));
        return '\0';
    };
    if (equal_nocase(subtype, "dtmf")) return key_of(body);
    if (!equal_nocase(subtype, "dtmf-relay")) return '\0';
    while (!body.empty()) {
        const size_t eol = body.find('\n');
        std::string_view line = body.substr(0, eol);
        body = eol == std::string_view::npos ? std::string_view() : body.substr(eol + 1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (equal_nocase(trim(line.substr(0, eq)), "Signal")) return key_of(line.substr(eq + 1));
    }
    return '\0';
}

// "1800;refresher=uas" gives seconds 1800 and refresher 's'. When the number is missing, too long
// or not all digits, the result keeps its defaults and the parameters are not read.
session_expires parse_session_expires(std::string_view value) {
    session_expires out;
    const size_t semi = value.find(';');
    const std::string_view delta = trim(value.substr(0, semi));
    if (delta.empty() || delta.size() > 9) return out;
    uint32_t n = 0;
    for (char c : delta) {
        if (c < '0' || c > '9') return out;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    std::string_view params = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view p = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const size_t eq = p.find('=');
        // Other parameters are skipped, and an unknown refresher value leaves the field as it was.
        if (eq == std::string_view::npos || !equal_nocase(trim(p.substr(0, eq)), "refresher")) continue;
        const std::string_view who = trim(p.substr(eq + 1));
        if (equal_nocase(who, "uac")) out.refresher = 'c';
        else if (equal_nocase(who, "uas")) out.refresher = 's';
    }
    out.seconds = n;
    return out;
}

}  // namespace ata::mg
