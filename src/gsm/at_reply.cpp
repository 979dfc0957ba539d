#include "gsm/at_reply.hpp"

#include <initializer_list>

#include "gsm/at_parse.hpp"
#include "util/text_view.hpp"

namespace ata::gsm {

namespace {

// Blanks before a field, blanks and the line end after it.
std::string_view trim(std::string_view s) { return trim_end(trim_start(s, " \t"), " \t\r\n"); }


bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Leading decimal digits of s (at most 5 read); -1 when there are none.
int leading_number(std::string_view s, std::size_t* used) {
    std::size_t i = 0;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the fifth are counted but not added, so v stays at or below 99999 and
        // cannot overflow. "1234567" gives 12345 with *used at 7, which tells a caller that the
        // number was longer.
        if (i < 5) v = v * 10 + (s[i] - '0');
        ++i;
    }
    *used = i;
    return i == 0 ? -1 : v;
}

struct cme_text {
    int code;
    const char* text;
};
// The verbose forms of the error codes a SIM or USSD request can meet.
constexpr cme_text CME_TEXTS[] = {
    {0, "phone failure"},
    {3, "operation not allowed"},
    {4, "operation not supported"},
    {5, "PH-SIM PIN required"},
    {6, "PH-FSIM PIN required"},
    {7, "PH-FSIM PUK required"},
    {10, "SIM not inserted"},
    {11, "SIM PIN required"},
    {12, "SIM PUK required"},
    {13, "SIM failure"},
    {14, "SIM busy"},
    {15, "SIM wrong"},
    {16, "incorrect password"},
    {17, "SIM PIN2 required"},
    {18, "SIM PUK2 required"},
    {30, "no network service"},
    {31, "network timeout"},
    {40, "network personalization PIN required"},
    {41, "network personalization PUK required"},
    {42, "network subset personalization PIN required"},
    {43, "network subset personalization PUK required"},
    {44, "service provider personalization PIN required"},
    {45, "service provider personalization PUK required"},
    {46, "corporate personalization PIN required"},
    {47, "corporate personalization PUK required"},
    {100, "unknown"},
};

// Codes that say nothing about the SIM, such as 30 or 100, give unknown; parse_cpin still hands on
// the number in cme.
sim_state state_of_cme(int code) {
    switch (code) {
    case 5:
    case 6:
    case 7:
    case 40:
    case 41:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
        return sim_state::locked;
    case 10:
        return sim_state::absent;
    case 11:
        return sim_state::pin;
    case 12:
        return sim_state::puk;
    case 13:
    case 15:
        return sim_state::failure;
    case 14:
        return sim_state::busy;
    case 16:
        return sim_state::pin_refused;
    case 17:
        return sim_state::pin2;
    case 18:
        return sim_state::puk2;
    default:
        return sim_state::unknown;
    }
}

sim_state state_of_code(std::string_view code) {
    if (code.size() >= 2 && code.front() == '"' && code.back() == '"')
        code = code.substr(1, code.size() - 2);
    if (equal_nocase(code, "READY")) return sim_state::ready;
    if (equal_nocase(code, "SIM PIN")) return sim_state::pin;
    if (equal_nocase(code, "SIM PUK")) return sim_state::puk;
    if (equal_nocase(code, "SIM PIN2")) return sim_state::pin2;
    if (equal_nocase(code, "SIM PUK2")) return sim_state::puk2;
    if (starts_nocase(code, "PH-") || starts_nocase(code, "PH_")) return sim_state::locked;
    if (equal_nocase(code, "NOT INSERTED")) return sim_state::absent;
    if (equal_nocase(code, "NOT READY")) return sim_state::busy;
    return sim_state::unknown;
}

// USSD strings use the cell-broadcast form of the data coding scheme.
pdu_coding ussd_coding(int dcs, bool* plain) {
    *plain = true;
    if (dcs < 0) return pdu_coding::gsm7;
    const int group = dcs >> 4;
    // Tested before the groups, because 0x11 lies in group 1 and would otherwise end at the 7-bit
    // default.
    if (dcs == 0x11) return pdu_coding::ucs2;  // UCS-2 after a language indication
    // Bit 5 marks compressed text, which is not decoded here: plain goes false and parse_cusd
    // takes the field as given. Bits 2 and 3 choose the alphabet: 0x48 has bit 5 clear and (0x48
    // >> 2) & 3 = 2, so it is plain UCS-2.
    if (group >= 0x4 && group <= 0x7) {
        *plain = (dcs & 0x20) == 0;
        const int alphabet = (dcs >> 2) & 3;
        return alphabet == 1 ? pdu_coding::bits8 : alphabet == 2 ? pdu_coding::ucs2
                                                                  : pdu_coding::gsm7;
    }
    if (group == 0x9) {
        const int alphabet = (dcs >> 2) & 3;
        return alphabet == 1 ? pdu_coding::bits8 : alphabet == 2 ? pdu_coding::ucs2
                                                                  : pdu_coding::gsm7;
    }
    if (group == 0xF) return (dcs & 0x04) != 0 ? pdu_coding::bits8 : pdu_coding::gsm7;
    // The other groups count as 7-bit, among them group 0 with the 15 (0x0F) that ussd_command
    // sends.
    return pdu_coding::gsm7;
}

// Control characters other than LF become blanks: the text goes into messages and logs.
void clean_controls(cusd_reply& r) {
    for (std::size_t i = 0; r.text.buf[i] != '\0'; ++i) {
        // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
        // negative, pass the test below 0x20 and be blanked.
        const auto c = static_cast<unsigned char>(r.text.buf[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) r.text.buf[i] = ' ';
    }
}

void take_as_given(std::string_view field, cusd_reply& r) {
    utf8_out out(r.text);
    for (std::size_t i = 0; i < field.size();) {
        int32_t cp;
        i += utf8_decode(field, i, &cp);
        out.put(cp < 0 ? '?' : static_cast<uint32_t>(cp));
    }
    r.cut = out.cut;
    r.from_hex = false;
}

constexpr std::size_t CUSD_OCTETS_MAX = 512;

bool letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Two letters of a language code (ISO 639), as two octets or as two packed 7-bit characters.
bool language_octets(const uint8_t* o) {
    if (letter(o[0]) && letter(o[1])) return true;
    const uint8_t s0 = o[0] & 0x7F;
    // The second character has its low bit in bit 7 of the first octet and the rest in the second
    // octet. "en" packs to 0x65 0x37: s0 is 0x65, and s1 is 0x37 << 1 = 0x6E. The caller must
    // supply two octets.
    const uint8_t s1 = static_cast<uint8_t>(((o[0] >> 7) | (o[1] << 1)) & 0x7F);
    return letter(s0) && letter(s1);
}

// False means that the field is not usable hex for this coding. No character has been put into
// r.text by then, so parse_cusd can fall back on take_as_given.
bool take_hex(std::string_view field, pdu_coding coding, int dcs, bool packed, cusd_reply& r) {
    uint8_t oct[CUSD_OCTETS_MAX];
    const int n = hex_to_octets(field, oct, sizeof oct);
    if (n < 0 || field.empty()) return false;
    std::size_t len = static_cast<std::size_t>(n);
    utf8_out out(r.text);
    switch (coding) {
    case pdu_coding::gsm7: {
        if (!packed) return false;
        // 512 octets hold 4096 bits, which is 585 whole septets; the array has room for 586.
        uint8_t s[CUSD_OCTETS_MAX * 8 / 7 + 1];
        // Seven characters take 49 of the 56 bits in 7 octets, so unpacking yields an eighth
        // septet made of the spare bits. That one is dropped below when it is a CR.
        std::size_t k = unpack_septets(oct, len, s, sizeof s);
        // 7 spare bits at the end are sent as CR, so that they do not read as '@'.
        if (k > 0 && k % 8 == 0 && s[k - 1] == 0x0D) --k;
        // A language and a CR first, when they are there.
        const std::size_t skip =
            dcs == 0x10 && k >= 3 && letter(s[0]) && letter(s[1]) && s[2] == 0x0D ? 3 : 0;
        gsm7_to_utf8(s + skip, k - skip, out);
        break;
    }
    case pdu_coding::bits8:
        // Each octet is put as the code point of the same number, which reads the data as Latin-1.
        for (std::size_t i = 0; i < len; ++i) out.put(oct[i]);
        break;
    case pdu_coding::ucs2: {
        // A language first, when the network sent one: many send none with this coding.
        const std::size_t skip = dcs == 0x11 && len >= 2 && language_octets(oct) ? 2 : 0;
        ucs2_to_utf8(oct + skip, len - skip, out);
        break;
    }
    }
    r.cut = out.cut;
    r.from_hex = true;
    return true;
}

}  // namespace

const char* sim_state_text(sim_state s) {
    switch (s) {
    case sim_state::ready:
    case sim_state::pin2:
    case sim_state::puk2:
        return "READY";
    case sim_state::pin:
        return "PIN";
    case sim_state::pin_refused:
        return "PIN REFUSED";
    case sim_state::puk:
        return "PUK";
    case sim_state::absent:
        return "ABSENT";
    case sim_state::locked:
        return "LOCKED";
    case sim_state::failure:
        return "FAILURE";
    case sim_state::unknown:
    case sim_state::busy:
        return nullptr;
    }
    // The switch has no default, so a compiler that checks enum switches can point out a state
    // added later. This return covers values outside the enum.
    return nullptr;
}

int parse_cme_error(std::string_view line) {
    line = trim(line);
    if (!starts_nocase(line, "+CME ERROR:")) return -1;
    std::string_view rest = trim(line.substr(11));
    if (rest.empty()) return -1;
    if (all_digits(rest)) {
        std::size_t used = 0;
        const int v = leading_number(rest, &used);
        return used > 5 ? CME_UNKNOWN : v;
    }
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
        rest = rest.substr(1, rest.size() - 2);
    for (const cme_text& t : CME_TEXTS)
        if (equal_nocase(rest, t.text)) return t.code;
    return CME_UNKNOWN;
}

cpin_reply parse_cpin(std::string_view line) {
    cpin_reply r;
    line = trim(line);
    if (starts_nocase(line, "+CPIN:")) {
        r.kind = cpin_kind::state;
        r.state = state_of_code(trim(line.substr(6)));
        return r;
    }
    const int code = parse_cme_error(line);
    if (code >= 0) {
        r.kind = cpin_kind::cme_error;
        r.cme = code;
        r.state = state_of_cme(code);
        return r;
    }
    if (equal_nocase(line, "ERROR")) r.kind = cpin_kind::error;
    return r;
}

bool sim_pin_valid(std::string_view pin) {
    return pin.size() >= 4 && pin.size() <= 8 && all_digits(pin);
}

bool cpin_command(std::string_view pin, ata::text<32>& out) {
    out.clear();
    if (!sim_pin_valid(pin)) return false;
    // The precision is needed because pin may not end in NUL. With at most 8 digits the command is
    // 18 characters long and fits in out.
    out.format("AT+CPIN=\"%.*s\"", static_cast<int>(pin.size()), pin.data());
    return true;
}

std::string_view at_log_form(std::string_view cmd, ata::text<32>& buf) {
    for (std::string_view p : {"AT+CPIN=", "AT+CPWD=", "AT+CLCK="}) {
        if (!starts_nocase(cmd, p)) continue;
        buf.assign(cmd.substr(0, p.size()));
        buf.append("****");
        return buf.view();
    }
    return cmd;
}

bool ussd_code_valid(std::string_view code) {
    if (code.empty() || code.size() > USSD_CODE_MAX) return false;
    for (char c : code)
        if ((c < '0' || c > '9') && c != '*' && c != '#') return false;
    return true;
}

bool ussd_command(std::string_view code, bool packed, ata::text<96>& out) {
    out.clear();
    if (!ussd_code_valid(code)) return false;
    if (!packed) {
        out.format("AT+CUSD=1,\"%.*s\",15", static_cast<int>(code.size()), code.data());
        return true;
    }
    // The longest code, 32 characters of 7 bits, packs into 28 octets or 56 hex digits, which
    // leaves room for the NUL.
    char hex[2 * USSD_CODE_MAX + 3];
    if (gsm7_pack_hex(code, hex, sizeof hex) < 0) return false;
    out.format("AT+CUSD=1,\"%s\",15", hex);
    return true;
}

cusd_reply parse_cusd(std::string_view line, ussd_form form) {
    cusd_reply r;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!starts_nocase(line, "+CUSD:")) return r;
    std::string_view rest = line.substr(6);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t used = 0;
    r.status = leading_number(rest, &used);
    if (r.status < 0) return r;
    r.matched = true;
    rest.remove_prefix(used);
    rest = trim(rest);
    if (rest.empty() || rest.front() != ',') return r;
    rest = trim(rest.substr(1));
    if (rest.empty() || rest.front() != '"') return r;
    rest.remove_prefix(1);
    r.has_text = true;
    std::string_view field = rest;
    const std::size_t close = rest.rfind('"');
    if (close == std::string_view::npos) {
        r.open = true;
    } else {
        field = rest.substr(0, close);
        std::string_view tail = trim(rest.substr(close + 1));
        if (!tail.empty() && tail.front() == ',') {
            tail = trim(tail.substr(1));
            std::size_t k = 0;
            const int dcs = leading_number(tail, &k);
            if (dcs >= 0 && dcs <= 255) r.dcs = dcs;
        }
    }
    bool plain = true;
    r.coding = ussd_coding(r.dcs, &plain);
    bool hex_done = false;
    if (plain && !r.open) {
        switch (form) {
        case ussd_form::text:
            hex_done = r.coding != pdu_coding::gsm7 && take_hex(field, r.coding, r.dcs, false, r);
            break;
        case ussd_form::packed_hex:
            hex_done = take_hex(field, r.coding, r.dcs, true, r);
            break;
        case ussd_form::ucs2_hex:
            hex_done = take_hex(field, pdu_coding::ucs2, r.dcs, false, r);
            break;
        }
    }
    if (!hex_done) take_as_given(field, r);
    clean_controls(r);
    return r;
}

void cusd_joiner::reset() {
    buf_.clear();
    open_ = false;
    lines_ = 0;
}

bool cusd_breaks(std::string_view line) {
    if (at_final_result(line) != at_final::none) return true;
    switch (parse_at_line(line).kind) {
        case at_kind::ring:
        case at_kind::call_end:
        case at_kind::clip:
        case at_kind::cmt:
        case at_kind::cmti:
        case at_kind::cds:
        case at_kind::creg:
        case at_kind::ccwa:
        case at_kind::clcc:
            return true;
        case at_kind::cops:
        case at_kind::none:
        case at_kind::model:
        case at_kind::csq:
        case at_kind::cpas:
        case at_kind::ipr_echo:
        case at_kind::cband_echo:
            break;
    }
    for (std::string_view p : {"+CUSD:", "+CRING:", "+CPIN:"})
        if (starts_nocase(line, p)) return true;
    return false;
}

cusd_joiner::step cusd_joiner::feed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (open_ && cusd_breaks(line)) {
        // A final result, a call's line or another answer is never text of this one.
        open_ = false;
        return step::cut;
    }
    if (!open_) {
        if (!starts_nocase(line, "+CUSD:")) return step::none;
        buf_.clear();
        lines_ = 0;
    } else {
        buf_.push_back('\n');
    }
    buf_.append(line);
    ++lines_;
    int quotes = 0;
    for (char c : buf_.view()) quotes += c == '"' ? 1 : 0;
    open_ = quotes % 2 == 1 && lines_ < CUSD_LINES_MAX && buf_.size() < buf_.capacity();
    return open_ ? step::more : step::done;
}

int cmt_pdu_length(std::string_view line) {
    line = trim(line);
    if (!starts_nocase(line, "+CMT:")) return -1;
    std::string_view rest = line.substr(5);
    bool quoted = false;
    int commas = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '"') quoted = !quoted;
        if (rest[i] == ',' && !quoted) {
            ++commas;
            last = i;
        }
    }
    if (commas != 1 || quoted) return -1;
    const std::string_view len = trim(rest.substr(last + 1));
    if (!all_digits(len) || len.size() > 3) return -1;
    std::size_t used = 0;
    const int v = leading_number(len, &used);
    return v >= 1 && v <= 255 ? v : -1;
}

}  // namespace ata::gsm
