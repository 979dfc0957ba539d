// Short messages in PDU form: reading an SMS-DELIVER as the module prints it after
// "+CMT: ,<len>" (hex text), writing SMS-SUBMIT PDUs for a reply (GSM 7-bit when every
// character is in the GSM alphabet, UCS-2 otherwise, split into a concatenated message when
// long), and joining the parts of concatenated messages received. Pure: bytes in, bounded
// records out; inputs are never modified, nothing is logged, no store or clock is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/text.hpp"

namespace ata::gsm {

constexpr std::size_t PDU_UD_MAX = 140;        // octets of user data in one message
constexpr std::size_t PDU_SEPTETS_MAX = 160;   // GSM 7-bit characters in one message
constexpr std::size_t PDU_TEXT_MAX = 480;      // UTF-8 bytes of one decoded message (160 x 3)
constexpr std::size_t PDU_HEX_MAX = 350;       // hex characters of the longest PDU line
constexpr std::size_t PDU_ADDR_MAX = 47;       // UTF-8 bytes of an address (11 GSM chars x 3)
constexpr int PDU_PARTS_MAX = 4;               // parts of a concatenated reply we send

enum class pdu_error : uint8_t {
    ok,
    bad_hex,       // not an even number of hex digits (blanks and a final CR/LF are allowed)
    truncated,     // a length field reaches past the end of the PDU
    bad_length,    // the announced length does not match, or the user data length is too big
    bad_type,      // not the message type asked for (e.g. a status report)
    bad_address,   // address longer than 20 digits; when encoding: not a number
    bad_udh,       // user data header length or an element length past the user data
    compressed,    // compressed user data (not supported)
};
const char* pdu_error_text(pdu_error e);

enum class pdu_coding : uint8_t { gsm7, bits8, ucs2 };
const char* pdu_coding_text(pdu_coding c);  // "gsm7", "8bit", "ucs2"

enum class pdu_number : uint8_t { unknown, international, national, alphanumeric, other };

struct pdu_address {
    pdu_number kind = pdu_number::unknown;
    uint8_t toa = 0;                // type-of-address octet as received
    ata::text<PDU_ADDR_MAX + 1> text;  // "+447700900123", "07700900123", "Vodafone" (UTF-8)
    pdu_address() { text.clear(); }
};

// Service centre time stamp, as sent (local time of the centre and its offset from UTC).
struct pdu_time {
    bool valid = false;             // all digits were decimal and in range
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // year 2000..2099
    int tz_quarters = 0;            // offset from UTC in quarters of an hour, signed
    // "26/01/01,00:00:00+00": the text-mode form ("yy/MM/dd,hh:mm:ss+zz", zz in quarters).
    void format(ata::text<24>& out) const;
};

// The concatenation element of the user data header, when present and valid.
struct pdu_concat {
    bool present = false;
    uint16_t ref = 0;               // 8- or 16-bit reference
    uint8_t ref_bits = 8;
    uint8_t total = 0;              // 1..255
    uint8_t seq = 0;                // 1..total
};

// One decoded message, received (SMS-DELIVER) or to be sent (SMS-SUBMIT).
struct sms_pdu {
    pdu_address smsc;               // service centre (empty when the PDU had none)
    pdu_address address;            // DELIVER: the sender; SUBMIT: the destination
    pdu_time time;                  // DELIVER only
    uint8_t first = 0, pid = 0, dcs = 0;
    pdu_coding coding = pdu_coding::gsm7;
    int8_t msg_class = -1;          // -1 none, 0 (flash) .. 3
    pdu_concat concat;
    // The destination port of the application addressing element (a WAP push, an operator's
    // settings): such a message is for a program, not for a person. -1 without one.
    int32_t port = -1;
    // The user data as UTF-8. 8-bit data reads as Latin-1; a character the text cannot carry
    // (U+0000, a lone surrogate, an odd last UCS-2 octet) reads as U+FFFD.
    ata::text<PDU_TEXT_MAX + 1> text;
    sms_pdu() { text.clear(); }
};

// Reads an SMS-DELIVER. hex: the PDU line (service centre field first, as "+CMT" in PDU mode
// prints it). tpdu_len: the <len> of "+CMT: ,<len>" (octets after the service centre field),
// or -1 when unknown; when given, a PDU of exactly tpdu_len octets is taken to have no service
// centre field. A reserved message type reads as a DELIVER; a status report or submit is
// bad_type (its first octet in out->first, so a status report tells by (first & 3) == 2).
// *out is filled only as far as the PDU was read.
pdu_error pdu_decode_deliver(std::string_view hex, int tpdu_len, sms_pdu* out);
// Reads an SMS-SUBMIT the same way (what AT+CMGS=<len> carries in PDU mode).
pdu_error pdu_decode_submit(std::string_view hex, int tpdu_len, sms_pdu* out);

// One PDU ready for "AT+CMGS=<tpdu_len>": hex is "00" (the SIM's service centre) followed by
// the TPDU, upper case, without the Ctrl-Z.
struct pdu_part {
    ata::text<PDU_HEX_MAX + 1> hex;
    int tpdu_len = 0;
    pdu_part() { hex.clear(); }
};

struct pdu_message {
    pdu_coding coding = pdu_coding::gsm7;
    int parts = 0;                  // 1..max_parts
    pdu_part part[PDU_PARTS_MAX];
    std::size_t consumed = 0;       // bytes of the UTF-8 text carried by the parts
    bool cut = false;               // the text needed more parts: only `consumed` bytes go
    int replaced = 0;               // characters sent as '?' (bad UTF-8, U+0000, or not GSM
                                    // when UCS-2 is not allowed)
};

struct pdu_options {
    bool allow_ucs2 = true;         // false: characters outside the GSM alphabet become '?'
    int max_parts = PDU_PARTS_MAX;  // 1..4
    uint8_t validity = 0xA7;        // relative validity period (0xA7: one day)
};

// Builds the SMS-SUBMIT PDUs of a reply. number: '+' and up to 20 digits, '*' or '#'
// (anything else is bad_address). ref: the concatenation reference, used when the text needs
// more than one part. A part never ends inside a character, between an escape and its
// extension character, or inside a surrogate pair. Returns ok (check `cut`) or bad_address.
pdu_error pdu_encode_submit(std::string_view number, std::string_view utf8, uint8_t ref,
                            const pdu_options& opt, pdu_message* out);
// The same as SMS-DELIVER PDUs from sender (a number as above, or up to 11 GSM characters
// taken as an alphanumeric sender) at time t: what a module prints, for the simulator and
// tests. The service centre field is "00".
pdu_error pdu_encode_deliver(std::string_view sender, std::string_view utf8, const pdu_time& t,
                             uint8_t ref, const pdu_options& opt, pdu_message* out);

// Joining the parts of concatenated messages received. A few references at a time; the
// caller decides when an unfinished one has waited long enough (expire).
constexpr int JOIN_SLOTS = 4;        // messages being joined at once
constexpr int JOIN_PARTS_MAX = 8;    // parts of a received message that can be joined
constexpr std::size_t JOIN_TEXT_MAX = JOIN_PARTS_MAX * PDU_TEXT_MAX;

struct sms_joined {
    pdu_address sender;
    pdu_time time;                  // of the first part that arrived
    int total = 0, have = 0;        // parts announced and received
    bool complete = false;          // false: handed out by expire or eviction, parts missing
    ata::text<JOIN_TEXT_MAX + 1> text;  // the parts that arrived, in order
    sms_joined() { text.clear(); }
};

enum class join_status : uint8_t {
    complete,   // *out holds the whole message (a message without concatenation too)
    pending,    // kept; more parts to come
    duplicate,  // that part was already there; ignored
    evicted,    // kept, but every slot was busy: the oldest unfinished message is in *out
    too_many,   // more parts than JOIN_PARTS_MAX: this part alone is in *out (complete false)
};

class sms_joiner {
public:
    // Writes only the slots' heads: the parts' texts (most of the joiner's size) are first
    // written, and so become resident, when a concatenated message arrives.
    sms_joiner() = default;
    join_status add(const sms_pdu& part, int64_t now_ms, sms_joined* out);
    // Hands out (complete false) the oldest message whose first part arrived at or before
    // now_ms - max_age_ms; returns false when there is none. Call until false.
    bool expire(int64_t now_ms, int64_t max_age_ms, sms_joined* out);
    int pending() const;

private:
    struct slot {
        bool used = false;
        uint16_t ref = 0;
        uint8_t total = 0;
        uint8_t ref_bits = 8;
        uint32_t have_mask = 0;
        int64_t since_ms = 0;
        pdu_address sender;
        pdu_time time;
    };
    void hand_out(slot& s, sms_joined* out);
    ata::text<PDU_TEXT_MAX + 1>* parts_of(const slot& s) { return parts_[&s - slots_]; }
    slot slots_[JOIN_SLOTS];
    // The texts of slot i's parts; part n is valid while bit n of its have_mask is set.
    ata::text<PDU_TEXT_MAX + 1> parts_[JOIN_SLOTS][JOIN_PARTS_MAX];
};

// Coding helpers, shared with the readers of other module replies (USSD).

// Bounded UTF-8 output: what does not fit is counted in `cut`, never written past cap.
struct utf8_out {
    char* buf;
    std::size_t cap;                // bytes available, the terminator not included
    std::size_t len = 0;
    bool cut = false;
    utf8_out(char* b, std::size_t c) : buf(b), cap(c) { buf[0] = '\0'; }
    template <std::size_t N>
    explicit utf8_out(ata::text<N>& t) : utf8_out(t.buf, N - 1) {}
    void put(uint32_t cp);          // one code point; U+0000 and surrogates become U+FFFD
};

// One UTF-8 character at s[i] (i < s.size()): returns its length (at least 1) and sets *cp to
// its code point, or to -1 for a byte that does not start a well-formed character.
std::size_t utf8_decode(std::string_view s, std::size_t i, int32_t* cp);
// Characters of a UTF-8 text (a byte that starts no well-formed character counts as one).
std::size_t utf8_length(std::string_view s);
// The longest start of s of at most max bytes that ends between two characters.
std::size_t utf8_cut(std::string_view s, std::size_t max);
// Hex text to octets (blanks and a final CR/LF ignored). Returns the count, -1 for a bad
// digit or an odd count of digits, -2 for more than cap octets.
int hex_to_octets(std::string_view hex, uint8_t* out, std::size_t cap);
// Septets packed 7 to 8 from bit 0 of oct, as far as n_oct octets hold them (at most cap).
std::size_t unpack_septets(const uint8_t* oct, std::size_t n_oct, uint8_t* out, std::size_t cap);
// GSM 7-bit default alphabet (one septet per byte) with its extension table to UTF-8.
void gsm7_to_utf8(const uint8_t* septets, std::size_t n, utf8_out& out);
// Big-endian UCS-2 / UTF-16 octets to UTF-8; surrogate pairs joined.
void ucs2_to_utf8(const uint8_t* oct, std::size_t n, utf8_out& out);
// Packs the text as GSM 7-bit septets (characters outside the alphabet become '?') into
// hex; pads the last octet with CR when it would hold 7 spare bits. Returns the septets used,
// or -1 when the hex would not fit cap characters.
int gsm7_pack_hex(std::string_view utf8, char* hex, std::size_t cap);

}  // namespace ata::gsm
