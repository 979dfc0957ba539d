// The PDU codec: arbitrary PDU lines must decode within bounds, and any text encoded as
// SUBMIT or DELIVER parts must read back (and join back) as the text that was carried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gsm/pdu.hpp"

namespace {

using namespace ata::gsm;

// Well-formed UTF-8 with no U+0000: what every decoded text must be.
bool clean_utf8(std::string_view s) {
    // Each step advances by the length utf8_decode returns. A code point of zero or below fails
    // the text, which covers U+0000 as well as negative results.
    for (std::size_t i = 0; i < s.size();) {
        int32_t cp;
        i += utf8_decode(s, i, &cp);
        if (cp <= 0) return false;
    }
    return true;
}

void check_decoded(const sms_pdu& p) {
    if (p.text.size() > PDU_TEXT_MAX || !clean_utf8(p.text.view())) std::abort();
    if (p.address.text.size() > PDU_ADDR_MAX || !clean_utf8(p.address.text.view())) std::abort();
    // A concatenation header counts parts from 1: with total 3, seq may be 1, 2 or 3, and a total
    // of 0 is refused.
    if (p.concat.present && (p.concat.total == 0 || p.concat.seq < 1 ||
                             p.concat.seq > p.concat.total))
        std::abort();
    if (p.port < -1 || p.port > 0xFFFF) std::abort();
}

// The same line goes to both decoders, and a refusal by either is a valid outcome. Only a result
// reported as ok has to satisfy check_decoded.
void decode_all(std::string_view hex, int len) {
    sms_pdu p;
    if (pdu_decode_deliver(hex, len, &p) == pdu_error::ok) check_decoded(p);
    if (pdu_decode_submit(hex, len, &p) == pdu_error::ok) check_decoded(p);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char H[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(H[c >> 4]);
        out.push_back(H[c & 15]);
    }
    return out;
}

// Reads the parts back, joins them in reverse order and checks the text that was carried.
void round_trip(const pdu_message& m, std::string_view text, bool deliver, bool exact) {
    if (m.parts < 1 || m.parts > PDU_PARTS_MAX || m.consumed > text.size()) std::abort();
    // Text may be left over only when the encoder reports the message as cut.
    if (!m.cut && m.consumed != text.size()) std::abort();
    std::string joined;
    sms_joiner j;
    sms_joined out;
    join_status last = join_status::pending;
    // Last part first: three parts arrive as seq 3, 2, 1, so the joiner has to handle parts out of
    // order. Inserting each text at the front of joined still builds the expected text in reading
    // order.
    for (int i = m.parts - 1; i >= 0; --i) {
        const pdu_part& part = m.part[i];
        // tpdu_len leaves out the one octet in front of the TPDU, hence the extra two digits: a
        // tpdu_len of 20 means 42 hex digits.
        if (part.hex.size() != 2 + 2 * static_cast<std::size_t>(part.tpdu_len)) std::abort();
        sms_pdu p;
        const pdu_error e = deliver ? pdu_decode_deliver(part.hex.view(), part.tpdu_len, &p)
                                    : pdu_decode_submit(part.hex.view(), part.tpdu_len, &p);
        if (e != pdu_error::ok) std::abort();
        check_decoded(p);
        if (p.coding != m.coding) std::abort();
        if (m.parts > 1 && (!p.concat.present || p.concat.total != m.parts ||
                            p.concat.seq != i + 1))
            std::abort();
        joined.insert(0, p.text.view());
        last = j.add(p, 0, &out);
    }
    // The last add must complete the message, and for a single part that is also the first add.
    if (last != join_status::complete || out.text.view() != joined) std::abort();
    if (exact && (m.replaced != 0 || joined != text.substr(0, m.consumed))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The first input byte serves as a claimed length, so the length often disagrees with the
    // line.
    const int len = size > 0 ? data[0] : -1;
    decode_all(in, -1);
    decode_all(in, len);
    // Raw input rarely consists of hex digits. Encoding it first gets the same bytes past the
    // digit check and into the field decoding.
    const std::string hex = to_hex(in);
    decode_all(hex, -1);
    // Takes the first byte as the count of octets to skip after itself: 30 bytes starting with 4
    // give 30 - 1 - 4 = 25. A large first byte makes the length negative, which the decoders must
    // also survive.
    decode_all(hex, size > 0 ? static_cast<int>(size) - 1 - (size > 1 ? data[0] : 0) : -1);
    decode_all(hex, static_cast<int>(size));

    std::string_view text = size > 0 ? in.substr(1) : in;
    pdu_options opt;
    opt.allow_ucs2 = size == 0 || (data[0] & 1) == 0;
    // Bit 0 has already chosen the UCS-2 option, so the bits above it choose the part limit, kept
    // within 1 to PDU_PARTS_MAX.
    opt.max_parts = size > 0 ? 1 + (data[0] >> 1) % PDU_PARTS_MAX : PDU_PARTS_MAX;
    const bool exact = opt.allow_ucs2 && clean_utf8(text);
    pdu_message m;
    // Encoding must succeed for any text, even malformed UTF-8; losses may show only in the
    // replaced and cut fields, which round_trip checks.
    if (pdu_encode_submit("+447700900123", text, 42, opt, &m) != pdu_error::ok) std::abort();
    round_trip(m, text, false, exact);
    pdu_time t;
    t.year = 2026;
    t.month = 1;
    t.day = 1;
    if (pdu_encode_deliver("Sender", text, t, 7, opt, &m) != pdu_error::ok) std::abort();
    round_trip(m, text, true, exact);
    // The text taken as an address: a number or a short name, or refused, never more.
    if (pdu_encode_deliver(text.substr(0, 24), "x", t, 0, opt, &m) == pdu_error::ok) {
        sms_pdu p;
        if (pdu_decode_deliver(m.part[0].hex.view(), m.part[0].tpdu_len, &p) != pdu_error::ok)
            std::abort();
        // An accepted address has to read back unchanged, so the encoder must refuse one it cannot
        // carry rather than shorten or alter it.
        if (p.address.text.view() != text.substr(0, 24)) std::abort();
    }
    return 0;
}
