/*
 * Turns short-message PDUs in hex into text and back, and joins the parts of long messages.
 * Reading goes through decode: hex becomes octets, a cursor walks the fields in order, and the
 * text ends in a bounded UTF-8 writer. Writing goes through encode: layout first settles the
 * coding and the byte range of each part, then each part is built as octets and printed as hex.
 * Both ways share the alphabet tables and the septet packing. Only the joiner keeps messages
 * between calls, in a fixed set of slots, and it takes the decoded parts as they arrive.
 */
#include "gsm/pdu.hpp"
#include "util/text_view.hpp"

#include <array>
#include <cstring>

namespace ata::gsm {

namespace {

constexpr uint32_t REPLACEMENT = 0xFFFD;
constexpr uint8_t GSM_ESC = 0x1B;
constexpr std::size_t PDU_OCTETS_MAX = PDU_HEX_MAX / 2;
// 140 octets of user data are 1120 bits, so 160 septets. The 6 header octets are 48 bits, rounded
// up to 7 septets, which leaves 153.
constexpr std::size_t SINGLE_SEPTETS = 160, PART_SEPTETS = 153;  // 7 septets of header
// The same 140 octets hold 70 units of two octets, and 134 octets after the header hold 67.
constexpr std::size_t SINGLE_UNITS = 70, PART_UNITS = 67;        // UCS-2, 6 octets of header
constexpr std::size_t CONCAT_UDH = 6;                            // 05 00 03 ref total seq
constexpr std::size_t ADDR_DIGITS_MAX = 20;
// 11 septets are 77 bits and fit the 10 octets that 20 semi-octets make; a twelfth would not.
constexpr std::size_t ALNUM_SEPTETS_MAX = 11;

// The default alphabet, code -> Unicode.
constexpr uint16_t GSM7_MAIN[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,  // @ £ $ ¥ è é ù ì
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5,  // ò Ç LF Ø ø CR Å å
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // Δ _ Φ Γ Λ Ω Π Ψ
    0x03A3, 0x0398, 0x039E, 0x00A0, 0x00C6, 0x00E6, 0x00DF, 0x00C9,  // Σ Θ Ξ (esc) Æ æ ß É
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027,  //   ! " # ¤ % & '
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // ¡ A..
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,  // X Y Z Ä Ö Ñ Ü §
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // ¿ a..
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,  // x y z ä ö ñ ü à
};

// One extension character: the septet that follows the escape, and the Unicode character the pair
// stands for.
struct ext_char {
    uint8_t code;
    uint16_t cp;
};
// The extension table, reached by an escape.
constexpr ext_char GSM7_EXT[] = {
    {0x0A, 0x000C}, {0x14, 0x005E}, {0x28, 0x007B}, {0x29, 0x007D}, {0x2F, 0x005C},
    {0x3C, 0x005B}, {0x3D, 0x007E}, {0x3E, 0x005D}, {0x40, 0x007C}, {0x65, 0x20AC},
};

// Unicode -> GSM: code, 0x80 set for an extension character; -1 when not in the alphabet.
int gsm7_code(uint32_t cp) {
    // Built once, on the first call. Characters the alphabet lacks, such as the backquote, keep
    // -1.
    static const std::array<int16_t, 128> ascii = [] {
        std::array<int16_t, 128> t;
        t.fill(-1);
        for (int i = 0; i < 128; ++i)
            if (i != GSM_ESC && GSM7_MAIN[i] < 128) t[GSM7_MAIN[i]] = static_cast<int16_t>(i);
        // The 0x80 mark tells callers to send an escape first: '[' has extension code 0x3C and is
        // stored as 0xBC.
        for (const ext_char& e : GSM7_EXT)
            if (e.cp < 128) t[e.cp] = static_cast<int16_t>(0x80 | e.code);
        return t;
    }();
    if (cp < 128) return ascii[cp];
    for (const ext_char& e : GSM7_EXT)
        if (e.cp == cp) return 0x80 | e.code;
    // The escape position holds 0x00A0 in the table, so without the skip a no-break space would be
    // sent as a bare escape.
    for (int i = 0; i < 128; ++i)
        if (i != GSM_ESC && GSM7_MAIN[i] == cp) return i;
    return -1;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr char HEX[] = "0123456789ABCDEF";

}  // namespace

// Reads the character at s[i] and returns how many bytes it took; i must be below s.size().
// Malformed input gives -1 in cp and a length of 1, so a loop that adds the result always moves
// on.
std::size_t utf8_decode(std::string_view s, std::size_t i, int32_t* cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    *cp = -1;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    std::size_t n = 0;
    // C0, C1 and F5 upwards match no range and leave n at 0: they can only begin overlong forms or
    // values beyond Unicode.
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    if (b0 >= 0xE0 && b0 <= 0xEF) n = 3;
    if (b0 >= 0xF0 && b0 <= 0xF4) n = 4;
    if (n == 0 || i + n > s.size()) return 1;
    // The shift keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. E2 82 AC gives 0x02, then 0x82, then 0x20AC.
    uint32_t v = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the first byte is given up, so the byte that broke the sequence is read afresh and
        // may start a character.
        if ((b & 0xC0) != 0x80) return 1;
        v = v << 6 | (b & 0x3F);
    }
    // Refuses overlong forms, values above 0x10FFFF and surrogates. Two-byte forms need no test,
    // since a first byte of C2 or more already means at least 0x80.
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
        (v >= 0xD800 && v <= 0xDFFF))
        return 1;
    *cp = static_cast<int32_t>(v);
    return n;
}

// Each malformed byte counts as one character, as utf8_decode steps over it alone.
std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        int32_t cp;
        i += utf8_decode(s, i, &cp);
    }
    return n;
}

// Gives the longest length up to max that ends between characters. For "a€", 4 bytes, and max 3
// the result is 1, because the three bytes of the euro sign would end at 4.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        int32_t cp;
        std::size_t n = utf8_decode(s, i, &cp);
        if (i + n > max) break;
        i += n;
        end = i;
    }
    return end;
}

namespace {

// ---- reading ----

struct pdu_reader {
    // The octets are borrowed from the caller. A field is read only after has() confirmed its
    // length, and the cursor is then moved past it.
    const uint8_t* b;
    std::size_t n;
    std::size_t pos = 0;
    bool has(std::size_t k) const { return pos + k <= n; }
};

// Digits lie in swapped order, the low half of each octet first: 21 43 F5 with semi 5 reads
// "12345". The caller has checked that (semi + 1) / 2 octets are there.
void read_digits(const uint8_t* oct, std::size_t semi, pdu_address* a) {
    static constexpr char DIGIT[] = "0123456789*#abc";
    for (std::size_t i = 0; i < semi; ++i) {
        const uint8_t nib = i % 2 == 0 ? oct[i / 2] & 0x0F : oct[i / 2] >> 4;
        // Stopping here also keeps the index inside DIGIT, which has 15 characters.
        if (nib == 0x0F) break;  // filler
        a->text.push_back(DIGIT[nib]);
    }
}

// The kind sits in bits 4 to 6: 0x91 gives 1, international; 0x81 gives 0, unknown; 0xD0 gives 5,
// alphanumeric.
pdu_number number_kind(uint8_t toa) {
    switch ((toa >> 4) & 7) {
    case 0:
        return pdu_number::unknown;
    case 1:
        return pdu_number::international;
    case 2:
        return pdu_number::national;
    case 5:
        return pdu_number::alphanumeric;
    default:
        return pdu_number::other;
    }
}

// An address field: length in semi-octets (digits), type of address, the packed value.
pdu_error read_address(pdu_reader& r, pdu_address* a) {
    if (!r.has(2)) return pdu_error::truncated;
    const std::size_t semi = r.b[r.pos];
    const uint8_t toa = r.b[r.pos + 1];
    if (semi > ADDR_DIGITS_MAX) return pdu_error::bad_address;
    // An odd count still fills its last octet: 11 digits take 6 octets.
    const std::size_t oct = (semi + 1) / 2;
    if (!r.has(2 + oct)) return pdu_error::truncated;
    const uint8_t* v = r.b + r.pos + 2;
    r.pos += 2 + oct;
    a->toa = toa;
    a->kind = number_kind(toa);
    a->text.clear();
    if (a->kind == pdu_number::alphanumeric) {
        uint8_t septets[ALNUM_SEPTETS_MAX + 1];
        // The length counts half octets even for a name, so the septets are the whole ones in its
        // bits: 13 gives 52 / 7 = 7 characters. The largest length, 20, gives 11, which fits the
        // array.
        const std::size_t k = unpack_septets(v, oct, septets, semi * 4 / 7);
        utf8_out out(a->text);
        gsm7_to_utf8(septets, k, out);
        return pdu_error::ok;
    }
    // The plus sign is not among the digits on the wire; it is rebuilt from the type, and not for
    // an empty number.
    if (a->kind == pdu_number::international && semi > 0) a->text.push_back('+');
    read_digits(v, semi, a);
    return pdu_error::ok;
}

// The service centre field: its length counts octets, the type octet included.
pdu_error read_smsc(pdu_reader& r, pdu_address* a) {
    if (!r.has(1)) return pdu_error::truncated;
    const std::size_t len = r.b[r.pos];
    // At most the type octet and 10 octets of digits.
    if (len > 1 + ADDR_DIGITS_MAX / 2) return pdu_error::bad_address;
    if (!r.has(1 + len)) return pdu_error::truncated;
    // A zero length means no centre is given: the address keeps its initial state and only the
    // length octet is passed.
    if (len > 0) {
        a->toa = r.b[r.pos + 1];
        a->kind = number_kind(a->toa);
        if (a->kind == pdu_number::international && len > 1) a->text.push_back('+');
        // The count is always even here, so an odd number of digits is ended by its filler: length
        // 7 offers 12 half octets.
        read_digits(r.b + r.pos + 2, (len - 1) * 2, a);
    }
    r.pos += 1 + len;
    return pdu_error::ok;
}

// The low half is the tens digit: 0x42 reads as 24. A half above 9 is no digit and gives -1.
int bcd_swapped(uint8_t b) {
    const int lo = b & 0x0F, hi = b >> 4;
    if (lo > 9 || hi > 9) return -1;
    return lo * 10 + hi;
}

// Needs 7 octets at t. The fields are filled even when the stamp is bad, so a reader must look at
// valid before using them.
void read_time(const uint8_t* t, pdu_time* out) {
    int v[6];
    bool ok = true;
    for (int i = 0; i < 6; ++i) {
        v[i] = bcd_swapped(t[i]);
        if (v[i] < 0) ok = false;
    }
    // The zone has its sign in bit 3 and its tens in the three bits below: 0x8A is negative, tens
    // 2, units 8, so -28 quarters, seven hours behind.
    const int tz_tens = t[6] & 0x07, tz_units = t[6] >> 4;
    if (tz_units > 9) ok = false;
    // A bad year digit counts as 0 here, so that its -1 does not turn into 1999; valid is false
    // then anyway.
    out->year = 2000 + (v[0] < 0 ? 0 : v[0]);
    out->month = v[1];
    out->day = v[2];
    out->hour = v[3];
    out->minute = v[4];
    out->second = v[5];
    out->tz_quarters = (tz_tens * 10 + tz_units) * ((t[6] & 0x08) != 0 ? -1 : 1);
    out->valid = ok && v[1] >= 1 && v[1] <= 12 && v[2] >= 1 && v[2] <= 31 && v[3] < 24 &&
                 v[4] < 60 && v[5] < 60;
}

// Coding and class from the data coding scheme. False for compressed text.
bool read_dcs(uint8_t dcs, pdu_coding* coding, int8_t* cls) {
    *coding = pdu_coding::gsm7;
    *cls = -1;
    if ((dcs & 0x80) == 0) {  // general data coding, with or without automatic deletion
        // Without bit 4 the two low bits have no meaning as a class, and cls stays -1.
        if ((dcs & 0x10) != 0) *cls = static_cast<int8_t>(dcs & 3);
        // 0x08 gives alphabet 2, UCS-2; 0x04 gives 1, plain octets.
        const int alphabet = (dcs >> 2) & 3;
        if (alphabet == 1) *coding = pdu_coding::bits8;
        if (alphabet == 2) *coding = pdu_coding::ucs2;
        return (dcs & 0x20) == 0;  // reserved alphabet 3 reads as the default one
    }
    switch (dcs >> 4) {
    case 0x0E:  // message waiting, store, UCS-2
        *coding = pdu_coding::ucs2;
        return true;
    case 0x0F:  // data coding and message class
        *coding = (dcs & 0x04) != 0 ? pdu_coding::bits8 : pdu_coding::gsm7;
        *cls = static_cast<int8_t>(dcs & 3);
        return true;
    default:  // message waiting with the default alphabet, reserved groups
        return true;
    }
}

// The user data header: the concatenation element and the application port (the last valid
// one counts; elements that are not understood are skipped).
pdu_error read_udh(const uint8_t* ud, std::size_t ud_oct, pdu_concat* c, int32_t* port) {
    // The first octet counts the header octets after it, so the header takes udhl + 1 in all and
    // must fit the user data.
    if (ud_oct < 1) return pdu_error::bad_udh;
    const std::size_t udhl = ud[0];
    if (udhl + 1 > ud_oct) return pdu_error::bad_udh;
    const uint8_t* h = ud + 1;
    std::size_t i = 0;
    while (i < udhl) {
        if (i + 2 > udhl) return pdu_error::bad_udh;
        const uint8_t iei = h[i], iel = h[i + 1];
        // Checked before the element is looked at, so the v[...] reads below stay inside the
        // header.
        if (i + 2 + iel > udhl) return pdu_error::bad_udh;
        const uint8_t* v = h + i + 2;
        // A part number outside 1..total makes the element ignored, not an error, and the message
        // then reads as a single one. sms_joiner::add needs this range, since it shifts by seq -
        // 1. The element 00 03 2A 02 01 is reference 42, part 1 of 2.
        if (iei == 0x00 && iel == 3 && v[1] != 0 && v[2] >= 1 && v[2] <= v[1]) {
            *c = {true, v[0], 8, v[1], v[2]};
        } else if (iei == 0x08 && iel == 4 && v[2] != 0 && v[3] >= 1 && v[3] <= v[2]) {
            *c = {true, static_cast<uint16_t>(v[0] << 8 | v[1]), 16, v[2], v[3]};
        } else if (iei == 0x04 && iel == 2) {
            *port = v[0];
        } else if (iei == 0x05 && iel == 4) {
            *port = v[0] << 8 | v[1];
        }
        i += 2 + iel;
    }
    return pdu_error::ok;
}

// Shared by both directions. tpdu_len counts the octets without the service centre field; a
// negative one means unknown, and the field is then expected. After an error out holds whatever
// was read up to that point.
pdu_error decode(std::string_view hex, int tpdu_len, bool submit, sms_pdu* out) {
    *out = sms_pdu{};
    uint8_t b[PDU_OCTETS_MAX];
    const int n = hex_to_octets(hex, b, sizeof b);
    if (n == -2) return pdu_error::bad_length;
    if (n < 0) return pdu_error::bad_hex;
    pdu_reader r{b, static_cast<std::size_t>(n)};
    // With a known length the hex may come without the service centre, or with one that fills the
    // difference exactly: 26 octets for a length of 18 need a first octet of 7, as 7 + 1 + 18 =
    // 26.
    if (tpdu_len >= 0 && n != tpdu_len) {
        if (n < 1 || b[0] + 1 + tpdu_len != n) return pdu_error::bad_length;
    }
    if (tpdu_len < 0 || n != tpdu_len) {
        if (pdu_error e = read_smsc(r, &out->smsc); e != pdu_error::ok) return e;
    }
    if (!r.has(1)) return pdu_error::truncated;
    const uint8_t fo = b[r.pos++];
    out->first = fo;
    const int mti = fo & 3;
    // The two low bits are 1 for a submit. On the receiving side 0 is a deliver, and the reserved
    // 3 is read as one too.
    if (submit ? mti != 1 : (mti != 0 && mti != 3)) return pdu_error::bad_type;
    if (submit) {
        if (!r.has(1)) return pdu_error::truncated;
        ++r.pos;  // message reference
    }
    if (pdu_error e = read_address(r, &out->address); e != pdu_error::ok) return e;
    if (!r.has(2)) return pdu_error::truncated;
    out->pid = b[r.pos];
    out->dcs = b[r.pos + 1];
    r.pos += 2;
    if (!submit) {
        if (!r.has(7)) return pdu_error::truncated;
        read_time(b + r.pos, &out->time);
        r.pos += 7;
    } else {
        // The validity format decides how much to skip: nothing for 0, one octet for 2 (relative),
        // seven for the other two. The value itself is not kept.
        const int vpf = (fo >> 3) & 3;
        const std::size_t vp = vpf == 0 ? 0 : vpf == 2 ? 1 : 7;
        if (!r.has(vp)) return pdu_error::truncated;
        r.pos += vp;
    }
    if (!r.has(1)) return pdu_error::truncated;
    const std::size_t udl = b[r.pos++];
    const bool plain = read_dcs(out->dcs, &out->coding, &out->msg_class);
    // The length octet counts septets for the GSM alphabet and octets otherwise, so the coding has
    // to be known before the user data can be measured.
    const bool septets = out->coding == pdu_coding::gsm7;
    // This limit keeps udl within the septet array used below.
    if (udl > (septets ? PDU_SEPTETS_MAX : PDU_UD_MAX)) return pdu_error::bad_length;
    // Rounds up to whole octets: 160 septets take 140, 10 septets take 9.
    const std::size_t ud_oct = septets ? (udl * 7 + 7) / 8 : udl;
    if (!r.has(ud_oct)) return pdu_error::truncated;
    const uint8_t* ud = b + r.pos;
    const bool udhi = (fo & 0x40) != 0;
    std::size_t head = 0;  // octets of header, its length octet included
    // Read before the compression check, so even a message refused as compressed has its part
    // numbers and port in out.
    if (udhi) {
        if (pdu_error e = read_udh(ud, ud_oct, &out->concat, &out->port); e != pdu_error::ok)
            return e;
        head = ud[0] + 1u;
    }
    if (!plain) return pdu_error::compressed;
    utf8_out text(out->text);
    switch (out->coding) {
    case pdu_coding::gsm7: {
        uint8_t s[PDU_SEPTETS_MAX];
        const std::size_t k = unpack_septets(ud, ud_oct, s, udl);
        // Text restarts on a septet boundary after the header: 6 octets give (48 + 6) / 7 = 7
        // septets to skip, the last holding one fill bit.
        const std::size_t skip = (head * 8 + 6) / 7;  // header and its fill bits, in septets
        // The announced septets may end inside the header; without this test k - skip would wrap
        // around.
        if (skip > k) return pdu_error::bad_udh;
        gsm7_to_utf8(s + skip, k - skip, text);
        return pdu_error::ok;
    }
    case pdu_coding::bits8:
        // Each octet is taken as the character of the same number, and a zero octet comes out as
        // U+FFFD.
        for (std::size_t i = head; i < ud_oct; ++i) text.put(ud[i]);
        return pdu_error::ok;
    case pdu_coding::ucs2:
        // read_udh made sure that the header fits, so the difference cannot go below zero.
        ucs2_to_utf8(ud + head, ud_oct - head, text);
        return pdu_error::ok;
    }
    return pdu_error::ok;
}

// ---- writing ----

struct octets {
    uint8_t b[PDU_OCTETS_MAX];
    std::size_t n = 0;
    // Octets beyond the buffer are dropped silently.
    void put(uint8_t v) {
        if (n < sizeof b) b[n++] = v;
    }
};

// A destination or numeric sender: '+' and 1..20 of 0-9 * #.
bool number_ok(std::string_view s) {
    // A plus sign alone is refused, as nothing is left after it.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > ADDR_DIGITS_MAX) return false;
    for (char c : s)
        if ((c < '0' || c > '9') && c != '*' && c != '#') return false;
    return true;
}

// Expects a number that number_ok accepted. The length counts digits, not octets or the plus sign:
// "+12345" becomes 05 91 21 43 F5, the last octet padded with the filler.
void put_number(octets& o, std::string_view s) {
    const bool intl = !s.empty() && s.front() == '+';
    if (intl) s.remove_prefix(1);
    o.put(static_cast<uint8_t>(s.size()));
    o.put(intl ? 0x91 : 0x81);
    auto nib = [](char c) -> uint8_t { return c == '*' ? 0xA : c == '#' ? 0xB : c - '0'; };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const uint8_t hi = i + 1 < s.size() ? nib(s[i + 1]) : 0x0F;
        o.put(static_cast<uint8_t>(hi << 4 | nib(s[i])));
    }
}

// Septets of a text in the GSM alphabet; -1 when a character is not in it.
int to_septets(std::string_view utf8, uint8_t* out, std::size_t cap) {
    // Also gives -1 when the text needs more than cap septets, or when its UTF-8 is malformed.
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        int32_t cp;
        i += utf8_decode(utf8, i, &cp);
        const int code = cp < 0 ? -1 : gsm7_code(static_cast<uint32_t>(cp));
        if (code < 0) return -1;
        // The escape and its code are measured together, so the output cannot end in a lone
        // escape.
        const std::size_t need = (code & 0x80) != 0 ? 2 : 1;
        if (n + need > cap) return -1;
        if ((code & 0x80) != 0) out[n++] = GSM_ESC;
        out[n++] = static_cast<uint8_t>(code & 0x7F);
    }
    return static_cast<int>(n);
}

// Packs septets from septet position `at` of ud (the earlier ones hold the header).
void pack_septets(const uint8_t* s, std::size_t n, std::size_t at, uint8_t* ud) {
    // Bits are added with OR, so ud must be zero from the first text septet on. "he", 0x68 and
    // 0x65 at position 0, gives E8 32: the low bit of the second septet fills the top of the first
    // octet.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t bit = (at + i) * 7;
        const std::size_t byte = bit / 8, shift = bit % 8;
        ud[byte] = static_cast<uint8_t>(ud[byte] | (s[i] << shift));
        // With a shift of 0 or 1 the 7 bits fit in one octet; writing on would touch an octet that
        // may lie past the end.
        if (shift > 1) ud[byte + 1] = static_cast<uint8_t>(ud[byte + 1] | (s[i] >> (8 - shift)));
    }
}

// One character of the text as the chosen coding sends it.
struct unit_char {
    std::size_t bytes;  // UTF-8 bytes it takes in the text
    uint32_t cp;        // what is sent ('?' for a replacement)
    int code;           // GSM: code (0x80 set: extension); -1 not in the alphabet
    bool replaced;
};

// Layout and writing both step through the text with this, so they agree on where characters end.
// Malformed bytes and a zero character become '?', which is in the GSM alphabet, so they never
// force UCS-2.
unit_char next_char(std::string_view s, std::size_t i) {
    int32_t cp;
    unit_char u{};
    u.bytes = utf8_decode(s, i, &cp);
    u.replaced = cp <= 0;
    u.cp = u.replaced ? '?' : static_cast<uint32_t>(cp);
    u.code = gsm7_code(u.cp);
    return u;
}

// Units a character takes: septets (GSM) or UTF-16 units (UCS-2).
std::size_t units(const unit_char& u, pdu_coding c) {
    // Characters above 0xFFFF need a surrogate pair. One outside the GSM alphabet counts as 1
    // there, the width of the '?' sent in its place.
    if (c == pdu_coding::ucs2) return u.cp > 0xFFFF ? 2 : 1;
    return u.code >= 0 && (u.code & 0x80) != 0 ? 2 : 1;
}

// Byte offsets into the UTF-8 text; to is one past the last byte.
struct span {
    std::size_t from, to;
};

// Where each part of the text starts and ends. False when a character outside the GSM
// alphabet falls inside what would be sent while UCS-2 is allowed (the caller retries).
bool layout(std::string_view s, pdu_coding c, const pdu_options& opt, span* parts, int* count,
            bool* cut) {
    const std::size_t single = c == pdu_coding::gsm7 ? SINGLE_SEPTETS : SINGLE_UNITS;
    const std::size_t per = c == pdu_coding::gsm7 ? PART_SEPTETS : PART_UNITS;
    // The limit is held to 1..PDU_PARTS_MAX, the size of the array that encode passes in.
    const int max_parts = opt.max_parts < 1 ? 1 : opt.max_parts > PDU_PARTS_MAX ? PDU_PARTS_MAX
                                                                               : opt.max_parts;
    // Fills one part of cap units from byte `from`; returns where it stopped.
    bool escape = false;
    // Only whole characters are taken, so an escape and its code, or a surrogate pair, stay in the
    // same part even if a unit is left empty.
    auto fill = [&](std::size_t from, std::size_t cap) {
        std::size_t i = from, used = 0;
        while (i < s.size()) {
            const unit_char u = next_char(s, i);
            if (c == pdu_coding::gsm7 && u.code < 0 && opt.allow_ucs2) {
                // A foreign character matters only if this part still has room for it. With one
                // part allowed, 160 letters followed by a Cyrillic one are cut there and stay in
                // the GSM alphabet.
                if (used + 1 > cap) break;  // past what this part carries
                escape = true;
                return i;
            }
            const std::size_t k = units(u, c);
            if (used + k > cap) break;
            used += k;
            i += u.bytes;
        }
        return i;
    };
    // The whole text is tried as a single message first, because a part of several carries less:
    // 160 letters go out as one, 161 as 153 and 8.
    const std::size_t whole = fill(0, single);
    if (escape) return false;
    // Empty text ends here too, as one part from 0 to 0, so there is always at least one part and
    // encode may read the last.
    if (whole == s.size() || max_parts == 1) {
        parts[0] = {0, whole};
        *count = 1;
        *cut = whole != s.size();
        return true;
    }
    std::size_t at = 0;
    int n = 0;
    // Stops at the part limit with text left over, which is then reported as cut.
    while (n < max_parts && at < s.size()) {
        const std::size_t end = fill(at, per);
        if (escape) return false;
        parts[n++] = {at, end};
        at = end;
    }
    *count = n;
    *cut = at != s.size();
    return true;
}

void put_hex(pdu_part& p, const octets& o) {
    // The leading "00" is an empty service centre field. It is left out of tpdu_len, as decode
    // expects: 18 octets make 38 hex digits and a length of 18.
    p.hex.assign("00");
    char pair[3] = {0, 0, 0};
    for (std::size_t i = 0; i < o.n; ++i) {
        pair[0] = HEX[o.b[i] >> 4];
        pair[1] = HEX[o.b[i] & 0x0F];
        p.hex.append(pair);
    }
    p.tpdu_len = static_cast<int>(o.n);
}

// The user data of one part: UDL and UD.
void put_user_data(octets& o, std::string_view text, pdu_coding c, bool concat, uint8_t ref,
                   int total, int seq, int* replaced) {
    // Zeroed because pack_septets only adds bits; the fill bit after the header stays 0 as well.
    uint8_t ud[PDU_UD_MAX] = {};
    std::size_t head = 0;
    if (concat) {
        const uint8_t h[CONCAT_UDH] = {5, 0, 3, ref, static_cast<uint8_t>(total),
                                       static_cast<uint8_t>(seq)};
        std::memcpy(ud, h, sizeof h);
        head = sizeof h;
    }
    if (c == pdu_coding::gsm7) {
        uint8_t s[PDU_SEPTETS_MAX];
        std::size_t n = 0;
        for (std::size_t i = 0; i < text.size();) {
            const unit_char u = next_char(text, i);
            i += u.bytes;
            int code = u.code;
            // A negative code gets this far only when UCS-2 was not allowed; it counts as
            // replaced, like malformed input.
            if (u.replaced || code < 0) ++*replaced;
            if (code < 0) code = '?';
            if ((code & 0x80) != 0) s[n++] = GSM_ESC;
            s[n++] = static_cast<uint8_t>(code & 0x7F);
        }
        const std::size_t skip = (head * 8 + 6) / 7;
        pack_septets(s, n, skip, ud);
        // The header counts as septets in the length: a full part is 7 + 153 = 160.
        o.put(static_cast<uint8_t>(skip + n));
        const std::size_t oct = ((skip + n) * 7 + 7) / 8;
        for (std::size_t i = 0; i < oct; ++i) o.put(ud[i]);
        return;
    }
    std::size_t k = head;
    for (std::size_t i = 0; i < text.size();) {
        const unit_char u = next_char(text, i);
        i += u.bytes;
        if (u.replaced) ++*replaced;
        uint32_t cp = u.cp;
        // Splits a character into its surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose top
        // ten bits give D83D and low ten bits DE00.
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            const uint16_t hi = static_cast<uint16_t>(0xD800 | cp >> 10);
            const uint16_t lo = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
            ud[k++] = static_cast<uint8_t>(hi >> 8);
            ud[k++] = static_cast<uint8_t>(hi);
            ud[k++] = static_cast<uint8_t>(lo >> 8);
            ud[k++] = static_cast<uint8_t>(lo);
            continue;
        }
        ud[k++] = static_cast<uint8_t>(cp >> 8);
        ud[k++] = static_cast<uint8_t>(cp);
    }
    // In UCS-2 the length is in octets, header included: 6 + 134 = 140 for a full part.
    o.put(static_cast<uint8_t>(k));
    for (std::size_t i = 0; i < k; ++i) o.put(ud[i]);
}

void put_time(octets& o, const pdu_time& t) {
    // The reverse of bcd_swapped: 24 becomes 0x42. Negative values go out as 0.
    auto bcd = [](int v) -> uint8_t {
        v = v < 0 ? 0 : v % 100;
        return static_cast<uint8_t>((v % 10) << 4 | v / 10);
    };
    o.put(bcd(t.year % 100));
    o.put(bcd(t.month));
    o.put(bcd(t.day));
    o.put(bcd(t.hour));
    o.put(bcd(t.minute));
    o.put(bcd(t.second));
    const int q = t.tz_quarters < 0 ? -t.tz_quarters : t.tz_quarters;
    // The tens digit has three bits beside the sign, so 79 quarters is the largest offset that
    // fits. -28 gives 0x82, and the sign bit makes it 0x8A.
    o.put(static_cast<uint8_t>(bcd(q > 79 ? 79 : q) | (t.tz_quarters < 0 ? 0x08 : 0)));
}

// An alphanumeric sender: up to 11 GSM characters, packed.
bool put_alnum(octets& o, std::string_view name) {
    uint8_t s[ALNUM_SEPTETS_MAX];
    const int n = to_septets(name, s, sizeof s);
    // An empty name, one too long or one with a foreign character writes nothing.
    if (n <= 0) return false;
    uint8_t v[10] = {};
    pack_septets(s, static_cast<std::size_t>(n), 0, v);
    const std::size_t oct = (static_cast<std::size_t>(n) * 7 + 7) / 8;
    // The length is in half octets, rounded up: 7 characters are 49 bits and give 13, which
    // read_address turns back into 7.
    o.put(static_cast<uint8_t>((n * 7 + 3) / 4));
    o.put(0xD0);
    for (std::size_t i = 0; i < oct; ++i) o.put(v[i]);
    return true;
}

enum class pdu_kind { submit, deliver };

// Checks the address, lays out the text, then builds each part with the same address, reference
// and coding. After bad_address out is an empty message.
pdu_error encode(pdu_kind kind, std::string_view addr, std::string_view utf8, const pdu_time& t,
                 uint8_t ref, const pdu_options& opt, pdu_message* out) {
    *out = pdu_message{};
    const bool numeric = number_ok(addr);
    if (!numeric) {
        uint8_t s[ALNUM_SEPTETS_MAX];
        // Only a deliver may carry a name as its address. The trial conversion here is why the
        // result of put_alnum needs no check later.
        if (kind == pdu_kind::submit || to_septets(addr, s, sizeof s) <= 0)
            return pdu_error::bad_address;
    }
    span parts[PDU_PARTS_MAX];
    int count = 0;
    bool cut = false;
    pdu_coding c = pdu_coding::gsm7;
    // The GSM alphabet is tried first as it carries more. The second call cannot fail, since only
    // the GSM coding reports a foreign character.
    if (!layout(utf8, c, opt, parts, &count, &cut)) {
        c = pdu_coding::ucs2;
        layout(utf8, c, opt, parts, &count, &cut);
    }
    out->coding = c;
    out->parts = count;
    out->cut = cut;
    // The number of text bytes that the parts cover; when cut is set, the unsent rest starts
    // there.
    out->consumed = parts[count - 1].to;
    const bool concat = count > 1;
    for (int i = 0; i < count; ++i) {
        octets o;
        // Bit 6 announces the user data header, and is set only when put_user_data writes one.
        const uint8_t udhi = concat ? 0x40 : 0;
        if (kind == pdu_kind::submit) {
            o.put(static_cast<uint8_t>(0x11 | udhi));  // SUBMIT, relative validity
            o.put(0x00);                               // reference: the module's
            put_number(o, addr);
        } else {
            o.put(static_cast<uint8_t>(0x04 | udhi));  // DELIVER, no more messages
            if (numeric)
                put_number(o, addr);
            else
                put_alnum(o, addr);
        }
        o.put(0x00);                                   // protocol identifier
        o.put(c == pdu_coding::ucs2 ? 0x08 : 0x00);
        if (kind == pdu_kind::submit)
            o.put(opt.validity);
        else
            put_time(o, t);
        const std::string_view text = utf8.substr(parts[i].from, parts[i].to - parts[i].from);
        // Part numbers start at 1, and the count of replaced characters adds up over all parts.
        put_user_data(o, text, c, concat, ref, count, i + 1, &out->replaced);
        put_hex(out->part[i], o);
    }
    return pdu_error::ok;
}

}  // namespace

// The texts are literals, so the pointer stays good and nothing is to be freed.
const char* pdu_error_text(pdu_error e) {
    switch (e) {
    case pdu_error::ok:
        return "ok";
    case pdu_error::bad_hex:
        return "not hex";
    case pdu_error::truncated:
        return "PDU ends early";
    case pdu_error::bad_length:
        return "length does not match";
    case pdu_error::bad_type:
        return "not the expected message type";
    case pdu_error::bad_address:
        return "bad address";
    case pdu_error::bad_udh:
        return "bad user data header";
    case pdu_error::compressed:
        return "compressed text";
    }
    return "?";
}

const char* pdu_coding_text(pdu_coding c) {
    switch (c) {
    case pdu_coding::gsm7:
        return "gsm7";
    case pdu_coding::bits8:
        return "8bit";
    case pdu_coding::ucs2:
        return "ucs2";
    }
    return "?";
}

void pdu_time::format(ata::text<24>& out) const {
    // The sign is printed apart from the number, so -28 quarters ends the stamp with "-28" and 32
    // with "+32".
    const int q = tz_quarters < 0 ? -tz_quarters : tz_quarters;
    out.format("%02d/%02d/%02d,%02d:%02d:%02d%c%02d", year % 100, month, day, hour, minute,
               second, tz_quarters < 0 ? '-' : '+', q);
}

void utf8_out::put(uint32_t cp) {
    // A zero character would end the text early for readers of C strings, so it is replaced like a
    // surrogate or a value beyond Unicode.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
    char b[4];
    std::size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | cp >> 6);
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | cp >> 12);
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | cp >> 18);
        b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    // The mark stays set: once one character did not fit, shorter ones after it are dropped too,
    // and the result is a true beginning of the text.
    if (cut || len + n > cap) {
        cut = true;  // a character that does not fit is left out whole
        return;
    }
    std::memcpy(buf + len, b, n);
    len += n;
    // len may equal cap here, so the buffer must have one byte more than cap.
    buf[len] = '\0';
}

// Returns the number of octets, -1 for anything that is not whole pairs of hex digits, and -2 when
// they exceed cap. Blanks between digits are passed over.
int hex_to_octets(std::string_view hex, uint8_t* out, std::size_t cap) {
    hex = ata::trim_end(hex, "\r\n ");
    std::size_t n = 0;
    int high = -1;
    for (char ch : hex) {
        if (ch == ' ' || ch == '\t') continue;
        const int d = hex_digit(ch);
        if (d < 0) return -1;
        if (high < 0) {
            high = d;
            continue;
        }
        // Tested only once an octet is complete, so input that fills cap exactly is accepted.
        if (n == cap) return -2;
        out[n++] = static_cast<uint8_t>(high << 4 | d);
        high = -1;
    }
    // A single digit left over means half an octet.
    if (high >= 0) return -1;
    return static_cast<int>(n);
}

std::size_t unpack_septets(const uint8_t* oct, std::size_t n_oct, uint8_t* out, std::size_t cap) {
    std::size_t n = 0;
    // cap has to be the announced count: 7 octets have room for 8 septets, and the spare bits
    // after a 7-character text would read as an extra '@'.
    for (; n < cap; ++n) {
        const std::size_t bit = n * 7;
        const std::size_t byte = bit / 8, shift = bit % 8;
        if (byte >= n_oct) break;
        unsigned v = oct[byte] >> shift;
        // A shift above 1 means the septet goes on in the next octet. From E8 32 the second one
        // has shift 7: one bit from E8, the rest from 32, giving 0x65, 'e'.
        if (shift > 1) {
            if (byte + 1 >= n_oct) break;
            v |= static_cast<unsigned>(oct[byte + 1]) << (8 - shift);
        }
        out[n] = static_cast<uint8_t>(v & 0x7F);
    }
    return n;
}

void gsm7_to_utf8(const uint8_t* septets, std::size_t n, utf8_out& out) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t c = septets[i] & 0x7F;
        if (c != GSM_ESC) {
            out.put(GSM7_MAIN[c]);
            continue;
        }
        if (i + 1 == n) {  // an escape with nothing after it
            out.put(' ');
            continue;
        }
        // Takes the second septet of the pair along: 1B 65 is the euro sign, and the 65 is not
        // read again as 'e'.
        const uint8_t x = septets[++i] & 0x7F;
        if (x == GSM_ESC) {  // escape to a table we do not know: shown as a space
            out.put(' ');
            continue;
        }
        uint32_t cp = GSM7_MAIN[x];  // an unknown extension shows its main-table character
        for (const ext_char& e : GSM7_EXT)
            if (e.code == x) cp = e.cp;
        out.put(cp);
    }
}

void ucs2_to_utf8(const uint8_t* oct, std::size_t n, utf8_out& out) {
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const uint32_t u = static_cast<uint32_t>(oct[i] << 8 | oct[i + 1]);
        // A pair needs all four octets present. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
            const uint32_t lo = static_cast<uint32_t>(oct[i + 2] << 8 | oct[i + 3]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                out.put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                // Together with the step of the loop this passes both halves.
                i += 2;
                continue;
            }
        }
        out.put(u);  // a lone surrogate becomes U+FFFD there
    }
    // An odd octet at the end is half a character; it shows as U+FFFD instead of vanishing.
    if (n % 2 != 0) out.put(REPLACEMENT);
}

// Packs text into hex with a closing zero. Characters outside the alphabet become '?'. Returns the
// septets of the text itself, or -1 when a buffer is too small.
int gsm7_pack_hex(std::string_view utf8, char* hex, std::size_t cap) {
    uint8_t s[PDU_SEPTETS_MAX * 2] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const unit_char u = next_char(utf8, i);
        i += u.bytes;
        const int code = u.code < 0 ? '?' : u.code;
        const std::size_t need = (code & 0x80) != 0 ? 2 : 1;
        // The extra place is kept for the padding septet added after the loop.
        if (n + need + 1 > sizeof s) return -1;
        if ((code & 0x80) != 0) s[n++] = GSM_ESC;
        s[n++] = static_cast<uint8_t>(code & 0x7F);
    }
    const std::size_t text = n;
    // Seven septets are 49 bits in 7 octets; the carriage return fills the rest, and the returned
    // count is still 7.
    if (n % 8 == 7) s[n++] = 0x0D;  // 7 spare bits would read as '@'
    uint8_t o[PDU_SEPTETS_MAX * 2] = {};
    pack_septets(s, n, 0, o);
    const std::size_t oct = (n * 7 + 7) / 8;
    // Two digits for each octet and the closing zero must fit.
    if (oct * 2 + 1 > cap) return -1;
    for (std::size_t i = 0; i < oct; ++i) {
        hex[2 * i] = HEX[o[i] >> 4];
        hex[2 * i + 1] = HEX[o[i] & 0x0F];
    }
    hex[oct * 2] = '\0';
    return static_cast<int>(text);
}

pdu_error pdu_decode_deliver(std::string_view hex, int tpdu_len, sms_pdu* out) {
    return decode(hex, tpdu_len, false, out);
}

pdu_error pdu_decode_submit(std::string_view hex, int tpdu_len, sms_pdu* out) {
    return decode(hex, tpdu_len, true, out);
}

pdu_error pdu_encode_submit(std::string_view number, std::string_view utf8, uint8_t ref,
                            const pdu_options& opt, pdu_message* out) {
    return encode(pdu_kind::submit, number, utf8, pdu_time{}, ref, opt, out);
}

pdu_error pdu_encode_deliver(std::string_view sender, std::string_view utf8, const pdu_time& t,
                             uint8_t ref, const pdu_options& opt, pdu_message* out) {
    return encode(pdu_kind::deliver, sender, utf8, t, ref, opt, out);
}

// ---- joining ----

int sms_joiner::pending() const {
    // Counts messages still waiting for parts, since a slot is released as soon as its message is
    // handed out.
    int n = 0;
    for (const slot& s : slots_) n += s.used ? 1 : 0;
    return n;
}

// Used for complete, evicted and expired messages alike. The parts are joined by number, whatever
// order they came in; missing ones leave no mark in the text, only have below total. The slot is
// free afterwards.
void sms_joiner::hand_out(slot& s, sms_joined* out) {
    out->sender = s.sender;
    out->time = s.time;
    out->total = s.total;
    out->have = __builtin_popcount(s.have_mask);
    out->complete = out->have == out->total;
    out->text.clear();
    const ata::text<PDU_TEXT_MAX + 1>* parts = parts_of(s);
    for (int i = 0; i < s.total && i < JOIN_PARTS_MAX; ++i)
        if ((s.have_mask & (1u << i)) != 0) out->text.append(parts[i].view());
    s.used = false;
    s.have_mask = 0;
}

join_status sms_joiner::add(const sms_pdu& part, int64_t now_ms, sms_joined* out) {
    const pdu_concat& c = part.concat;
    // A message without parts, or of one part, needs no slot. One with more parts than a slot can
    // hold is passed on part by part, each marked incomplete.
    if (!c.present || c.total == 1 || c.total > JOIN_PARTS_MAX) {
        out->sender = part.address;
        out->time = part.time;
        out->total = c.present ? c.total : 1;
        out->have = 1;
        out->complete = !c.present || c.total == 1;
        out->text.assign(part.text.view());
        return out->complete ? join_status::complete : join_status::too_many;
    }
    const uint32_t bit = 1u << (c.seq - 1);
    for (slot& s : slots_) {
        // All of these must match, the width of the reference included, so that 8-bit and 16-bit
        // references of equal value are not mixed.
        if (!s.used || s.ref != c.ref || s.ref_bits != c.ref_bits || s.total != c.total ||
            s.sender.text.view() != part.address.text.view())
            continue;
        // The copy that came first is kept, and out is not touched.
        if ((s.have_mask & bit) != 0) return join_status::duplicate;
        s.have_mask |= bit;
        parts_of(s)[c.seq - 1].assign(part.text.view());
        // Complete once the low total bits are all set: for 3 parts the mask is 7.
        if (s.have_mask != (1u << s.total) - 1) return join_status::pending;
        hand_out(s, out);
        return join_status::complete;
    }
    slot* free_slot = nullptr;
    // Matters only when the loop finds no free slot; every slot has then been compared.
    slot* oldest = &slots_[0];
    for (slot& s : slots_) {
        if (!s.used) {
            free_slot = &s;
            break;
        }
        if (s.since_ms < oldest->since_ms) oldest = &s;
    }
    join_status st = join_status::pending;
    if (free_slot == nullptr) {
        // The old message has to leave before its slot is overwritten below. The caller gets it
        // incomplete in out, while the new part is stored.
        hand_out(*oldest, out);
        free_slot = oldest;
        st = join_status::evicted;
    }
    slot& s = *free_slot;
    s.used = true;
    s.ref = c.ref;
    s.ref_bits = c.ref_bits;
    s.total = c.total;
    s.have_mask = bit;
    // The age runs from the first part to arrive; later parts do not renew it.
    s.since_ms = now_ms;
    s.sender = part.address;
    s.time = part.time;
    parts_of(s)[c.seq - 1].assign(part.text.view());
    return st;
}

// Hands out at most one message a call, the oldest that has reached max_age_ms, so a caller
// repeats it until it returns false.
bool sms_joiner::expire(int64_t now_ms, int64_t max_age_ms, sms_joined* out) {
    slot* oldest = nullptr;
    for (slot& s : slots_)
        if (s.used && s.since_ms <= now_ms - max_age_ms &&
            (oldest == nullptr || s.since_ms < oldest->since_ms))
            oldest = &s;
    if (oldest == nullptr) return false;
    hand_out(*oldest, out);
    return true;
}

}  // namespace ata::gsm
