// Short messages in PDU form: reading DELIVER PDUs as modules print them, writing SUBMIT PDUs
// (coding choice, splitting, cuts), and joining concatenated parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gsm/pdu.hpp"

using namespace ata::gsm;

namespace {

// One input line with the result expected for it. For a row that expects an error only error and
// sender are compared, so the remaining columns of such a row are fillers. A new failure row still
// needs the right sender: empty if decoding stops before the address is read, the number if it
// stops later.
struct deliver_row {
    const char* label;
    std::string hex;
    // Octets announced for the PDU without its service centre field, or -1 when no length is
    // announced. In the first row the line holds 36 octets, of which the length octet 07 and its 7
    // octets are the service centre, which leaves 28. The row that announces 27 for the same line
    // must fail.
    int tpdu_len;
    pdu_error error;
    std::string sender;
    pdu_number kind;
    pdu_coding coding;
    std::string text;
    // The last two digits are quarters of an hour, not hours: +08 is two hours east and -20 five
    // hours west. In the flash message row the zone octet is 0A: the low digit A carries the sign
    // bit and the tens 2, the high digit 0 the units.
    std::string time;  // text-mode form, "" when not checked
    // Compared only when not empty, so an empty string here does not claim that the message came
    // without a service centre.
    std::string smsc;
};

// Rows marked "built" were put together by hand from the field layout (with an independent
// script), the others are published examples.
const deliver_row DELIVER_ROWS[] = {
    {"published tutorial example: hellohello from a subscriber number, SMSC +27381000015",
     "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", 28,
     pdu_error::ok, "27838890001", pdu_number::other, pdu_coding::gsm7, "hellohello",
     "99/03/29,15:16:59+08", "+27381000015"},
    {"the same without the announced length",
     "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37\r", -1,
     pdu_error::ok, "27838890001", pdu_number::other, pdu_coding::gsm7, "hellohello", "",
     "+27381000015"},
    {"the same in lower case hex",
     "07917283010010f5040bc87238880900f10000993092516195800ae8329bfd4697d9ec37", 28,
     pdu_error::ok, "27838890001", pdu_number::other, pdu_coding::gsm7, "hellohello", "", ""},
    {"built: GSM 7-bit with the extension table",
     "00040C914477000910320000621020304050401F50797A5C06D53665D086F75E6F7CA00D0ABF498136BD0D65"
     "03DCBC00",
     47, pdu_error::ok, "+447700900123", pdu_number::international, pdu_coding::gsm7,
     "Price 5\xE2\x82\xAC [ok] {x} ~^|\\", "26/01/02,03:04:05+04", ""},
    {"built: UCS-2 Cyrillic and a surrogate pair",
     "00040B919761214365F700086210203040504012041F044004380432043504420020D83DDE00", 37,
     pdu_error::ok, "+79161234567", pdu_number::international, pdu_coding::ucs2,
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80", "", ""},
    {"built: 8-bit data reads as Latin-1", "00040781551532F4000462102030405040034869E9", 20,
     pdu_error::ok, "5551234", pdu_number::unknown, pdu_coding::bits8, "Hi\xC3\xA9", "", ""},
    {"built: alphanumeric sender", "000409D04166514A0500006210203040504002E834", 20,
     pdu_error::ok, "ALERT", pdu_number::alphanumeric, pdu_coding::gsm7, "hi", "", ""},
    {"built: national number", "00040AA1602143658700006210203040504002EF35", 20, pdu_error::ok,
     "0612345678", pdu_number::national, pdu_coding::gsm7, "ok", "", ""},
    {"built: flash message, time zone west of UTC",
     "00040B915155210300F000105221133295850A04E2F7BB0D", 23, pdu_error::ok, "+15551230000",
     pdu_number::international, pdu_coding::gsm7, "boom", "25/12/31,23:59:58-20", ""},
    {"built: no service centre field (length equals the PDU)",
     "040781551532F4000462102030405040034869E9", 20, pdu_error::ok, "5551234",
     pdu_number::unknown, pdu_coding::bits8, "Hi\xC3\xA9", "", ""},
    {"built: reserved message type reads as a DELIVER",
     "00070781551532F4000462102030405040034869E9", 20, pdu_error::ok, "5551234",
     pdu_number::unknown, pdu_coding::bits8, "Hi\xC3\xA9", "", ""},
    // Failures.
    {"odd number of hex digits", "07917283010010F5040", -1, pdu_error::bad_hex, "",
     pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"a character that is not hex", "0791728301001GF5", -1, pdu_error::bad_hex, "",
     pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"empty line", "", -1, pdu_error::truncated, "", pdu_number::unknown, pdu_coding::gsm7, "",
     "", ""},
    {"service centre length past the end", "0F917283", -1, pdu_error::bad_address, "",
     pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"service centre field cut short", "07917283", -1, pdu_error::truncated, "",
     pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"sender of 21 digits", "000415911234567890123456789012F1", -1, pdu_error::bad_address, "",
     pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"sender cut short", "00040B919761", -1, pdu_error::truncated, "", pdu_number::unknown,
     pdu_coding::gsm7, "", "", ""},
    {"user data length past the end", "00040781551532F40004621020304050402048", -1,
     pdu_error::truncated, "5551234", pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"user data length over 160 septets", "00040781551532F4000062102030405040A1E8", -1,
     pdu_error::bad_length, "5551234", pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"header length past the user data", "00440781551532F400046210203040504003104142", -1,
     pdu_error::bad_udh, "5551234", pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"element length past the header", "00440781551532F40004621020304050400504000903CC", -1,
     pdu_error::bad_udh, "5551234", pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"header flag with no user data", "00440781551532F4000462102030405040", -1,
     pdu_error::truncated, "5551234", pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"header flag with zero user data length", "00440781551532F400046210203040504000", -1,
     pdu_error::bad_udh, "5551234", pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"status report is not a DELIVER", "0006", -1, pdu_error::bad_type, "",
     pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"published SUBMIT is not a DELIVER", "0011000B916407281553F80000AA0AE8329BFD4697D9EC37",
     -1, pdu_error::bad_type, "", pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"compressed text", "00040781551532F4002062102030405040020102", -1, pdu_error::compressed,
     "5551234", pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
    {"announced length does not match",
     "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", 27,
     pdu_error::bad_length, "", pdu_number::unknown, pdu_coding::gsm7, "", "", ""},
};

}  // namespace

// Runs the decoder over the table with a fresh sms_pdu per row, so nothing left by one row can
// satisfy the next.
TEST(pdu, deliver_rows) {
    for (const deliver_row& r : DELIVER_ROWS) {
        SCOPED_TRACE(r.label);
        sms_pdu p;
        const pdu_error e = pdu_decode_deliver(r.hex, r.tpdu_len, &p);
        EXPECT_EQ(e, r.error) << pdu_error_text(e);
        // Checked before the error rows are skipped, because a message that fails late still tells
        // who sent it. Compressed text and a bad user data header leave "5551234" readable, while
        // a wrong message type or a mismatched length stops before the address and leaves it
        // empty.
        EXPECT_EQ(p.address.text.view(), r.sender);
        if (r.error != pdu_error::ok) continue;
        EXPECT_EQ(p.address.kind, r.kind);
        EXPECT_EQ(p.coding, r.coding);
        EXPECT_EQ(p.text.view(), r.text);
        // The successful rows carry no user data header, so a concatenation found here would have
        // been read out of plain text.
        EXPECT_FALSE(p.concat.present);
        if (!r.time.empty()) {
            ata::text<24> t;
            p.time.format(t);
            EXPECT_TRUE(p.time.valid);
            EXPECT_EQ(t.view(), r.time);
        }
        if (!r.smsc.empty()) {
            EXPECT_EQ(p.smsc.text.view(), r.smsc);
        }
    }
}

// One sms_pdu is decoded into again and again here, so these steps also check that a decode
// replaces what the one before it left behind.
TEST(pdu, deliver_class_and_concatenation) {
    sms_pdu p;
    ASSERT_EQ(pdu_decode_deliver("00040B915155210300F000105221133295850A04E2F7BB0D", 23, &p),
              pdu_error::ok);
    // The class comes from the coding octet, 10 in this PDU: it marks the class as present and
    // gives it the value 0.
    EXPECT_EQ(p.msg_class, 0);

    // 8-bit reference, GSM 7-bit text after the header's fill bit.
    ASSERT_EQ(pdu_decode_deliver(
                  "00440C9144770009103200006210203040504010050003CC0201A061391DF4769741", 33, &p),
              pdu_error::ok);
    // The length octet 10 means 16 septets, header included. The header takes 6 octets, 48 bits,
    // and one fill bit brings the text to a septet boundary at 49 bits, or 7 septets. That leaves
    // 9 characters, the final space among them.
    EXPECT_EQ(p.text.view(), "Part one ");
    EXPECT_TRUE(p.concat.present);
    EXPECT_EQ(p.concat.ref, 0xCC);
    EXPECT_EQ(p.concat.ref_bits, 8);
    EXPECT_EQ(p.concat.total, 2);
    EXPECT_EQ(p.concat.seq, 1);

    // 16-bit reference, UCS-2.
    ASSERT_EQ(pdu_decode_deliver("00440C91447700091032000862102030405040110608041234030203A9006D"
                                 "006500670061",
                                 36, &p),
              pdu_error::ok);
    // For UCS-2 the length counts octets and no fill bits are needed: 17 octets less a 7-octet
    // header leave 10, which are five characters. The 16-bit reference makes this header one octet
    // longer than the 8-bit form.
    EXPECT_EQ(p.text.view(), "\xCE\xA9mega");
    EXPECT_EQ(p.concat.ref, 0x1234);
    EXPECT_EQ(p.concat.ref_bits, 16);
    EXPECT_EQ(p.concat.total, 3);
    EXPECT_EQ(p.concat.seq, 2);

    // An element we do not read comes first; the header is 11 octets, so 13 septets of it.
    ASSERT_EQ(pdu_decode_deliver(
                  "00440C91447700091032000062102030405040100A0A03000400000307020228BBC9", 33, &p),
              pdu_error::ok);
    // The 11 octets are 88 bits, so three fill bits lead to septet 13 at bit 91. Of the 16 septets
    // announced, three are left for the text.
    EXPECT_EQ(p.text.view(), "end");
    EXPECT_EQ(p.concat.ref, 7);
    EXPECT_EQ(p.concat.seq, 2);

    // A concatenation element with sequence 0 or past the total is ignored, not trusted.
    ASSERT_EQ(pdu_decode_deliver("00440781551532F4000462102030405040080500030102034142", -1, &p),
              pdu_error::ok);
    // The element here has reference 1, total 2 and sequence 3. The previous decode filled the
    // concatenation fields of the same struct, so this also fails if the decoder forgets to clear
    // them.
    EXPECT_FALSE(p.concat.present);
    // Ignoring the element does not turn the header into text: its 6 octets are still skipped, and
    // the 2 that remain of 8 are read.
    EXPECT_EQ(p.text.view(), "AB");
}

// Faulty UCS-2 must not fail the decode. A bad unit becomes one U+FFFD and reading resumes at the
// next unit, so the "A" after a lone surrogate survives and is not swallowed as the missing half
// of a pair.
TEST(pdu, ucs2_oddities_read_as_replacement) {
    struct row {
        const char* label;
        // User data as hex digits without its length octet, which the loop puts in front.
        std::string ud;
        std::string text;
    };
    const row rows[] = {
        {"lone high surrogate", "D83D0041", "\xEF\xBF\xBD" "A"},
        {"lone low surrogate", "DE000041", "\xEF\xBF\xBD" "A"},
        {"high surrogate at the end", "0041D83D", "A\xEF\xBF\xBD"},
        {"U+0000 cannot stand in a text", "00000041", "\xEF\xBF\xBD" "A"},
        {"odd last octet", "004100", "A\xEF\xBF\xBD"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Room for the eight hex digits a 32-bit unsigned can need and the terminator, although
        // the rows here give only 03 or 04.
        char len[9];
        // Two hex digits make an octet, and with UCS-2 the length field counts octets, so an odd
        // count such as 3 for "004100" can be expressed.
        std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(r.ud.size() / 2));
        const std::string hex = "00040781551532F4000862102030405040" + std::string(len) + r.ud;
        sms_pdu p;
        ASSERT_EQ(pdu_decode_deliver(hex, -1, &p), pdu_error::ok);
        EXPECT_EQ(p.text.view(), r.text);
    }
}

// Tests the two halves of the 7-bit coding apart from any PDU: septets to UTF-8, where an escape
// takes the following code with it, and text to packed hex.
TEST(pdu, gsm7_escapes_and_packing) {
    struct row {
        const char* label;
        // One septet per byte, not packed, so the escape handling is tested without the bit
        // shifting.
        std::vector<uint8_t> septets;
        std::string text;
    };
    const row rows[] = {
        {"euro sign", {0x1B, 0x65}, "\xE2\x82\xAC"},
        {"form feed", {0x1B, 0x0A}, "\x0C"},
        {"unknown extension shows the main character", {0x1B, 0x41}, "A"},
        {"escape to an unknown table is a space", {0x1B, 0x1B, 0x41}, " A"},
        {"escape at the end is a space", {0x41, 0x1B}, "A "},
        {"@ is code 0", {0x00, 0x02}, "@$"},
        {"Greek capitals", {0x10, 0x13, 0x15}, "\xCE\x94\xCE\x93\xCE\xA9"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        ata::text<64> t;
        utf8_out out(t);
        gsm7_to_utf8(r.septets.data(), r.septets.size(), out);
        EXPECT_EQ(t.view(), r.text);
    }
    // Published packings, and the CR that fills 7 spare bits.
    struct pack_row {
        const char* text;
        const char* hex;
        // Septets of text, which is what the packer returns; it is not the number of octets. Ten
        // septets are 70 bits and fill 9 octets, 18 digits. "1234567" takes 49 bits and leaves 7
        // spare in its seventh octet: CR, 0D, shifted up by one bit gives the final 1A, yet the
        // result stays 7, not 8.
        int septets;
    };
    const pack_row packs[] = {
        {"hellohello", "E8329BFD4697D9EC37", 10},
        {"How are you?", "C8F71D14969741F977FD07", 12},
        {"hello world", "E8329BFD06DDDF723619", 11},
        {"*100#", "AA180C3602", 5},
        {"1234567", "31D98C56B3DD1A", 7},
    };
    for (const pack_row& r : packs) {
        SCOPED_TRACE(r.text);
        char hex[64];
        EXPECT_EQ(gsm7_pack_hex(r.text, hex, sizeof hex), r.septets);
        EXPECT_STREQ(hex, r.hex);
    }
    // Ten septets need 18 digits and a terminator. A buffer that is too small must give -1, not a
    // shortened string that could pass for a whole message.
    char small[8];
    EXPECT_EQ(gsm7_pack_hex("hellohello", small, sizeof small), -1);
}

// Compares whole PDUs digit by digit, since reading back with the matching decoder would not
// reveal an error that both sides share.
TEST(pdu, submit_published_and_built) {
    pdu_message m;
    pdu_options opt;
    // Set to match the published PDU, where AA stands just before the length octet 0A. The later
    // cases use the default options and show A7 in that place.
    opt.validity = 0xAA;
    ASSERT_EQ(pdu_encode_submit("+46708251358", "hellohello", 0, opt, &m), pdu_error::ok);
    ASSERT_EQ(m.parts, 1);
    EXPECT_EQ(m.part[0].hex.view(), "0011000B916407281553F80000AA0AE8329BFD4697D9EC37");
    // The hex holds 24 octets, but the leading 00, an empty service centre field, is not counted
    // in the length.
    EXPECT_EQ(m.part[0].tpdu_len, 23);
    EXPECT_EQ(m.coding, pdu_coding::gsm7);

    ASSERT_EQ(pdu_encode_submit("+79161234567", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                                0, pdu_options{}, &m),
              pdu_error::ok);
    EXPECT_EQ(m.coding, pdu_coding::ucs2);
    // The length octet 0C counts the 12 octets of six letters, and with the 14 octets before the
    // text the total is 26.
    EXPECT_EQ(m.part[0].hex.view(), "0011000B919761214365F70008A70C041F04400438043204350442");
    EXPECT_EQ(m.part[0].tpdu_len, 26);

    ASSERT_EQ(pdu_encode_submit("+447700900123", std::string(160, 'a') + "b", 0x42, pdu_options{},
                                &m),
              pdu_error::ok);
    // The text is 161 septets, one more than a single message holds. Both parts then pay 7 septets
    // for the header, so they carry 153 and 8 characters.
    ASSERT_EQ(m.parts, 2);
    EXPECT_FALSE(m.cut);
    EXPECT_EQ(m.part[0].tpdu_len, 154);
    // The first octet is 51 instead of 11 because the header bit 40 is set. A0 is 160 septets, 7
    // for the header and 153 of text; the header ends in the caller's reference 42, the total 02
    // and, just past this prefix, the sequence 01.
    EXPECT_EQ(m.part[0].hex.view().substr(0, 40), "0051000C914477000910320000A7A00500034202");
    EXPECT_EQ(m.part[1].hex.view(), "0051000C914477000910320000A70F050003420202C2E170381C0E8B01");
    EXPECT_EQ(m.part[1].tpdu_len, 28);
}

namespace {

// The texts of the parts, read back.
std::vector<std::string> read_back(const pdu_message& m) {
    std::vector<std::string> out;
    for (int i = 0; i < m.parts; ++i) {
        sms_pdu p;
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be
        // used in a function that returns a vector. A part that fails therefore still adds an
        // entry, and the caller's comparison fails as well.
        EXPECT_EQ(pdu_decode_submit(m.part[i].hex.view(), m.part[i].tpdu_len, &p), pdu_error::ok);
        EXPECT_EQ(p.coding, m.coding);
        // A message of one part has no concatenation header to check. In longer ones the sequence
        // counts from 1, hence i + 1 below.
        if (m.parts > 1) {
            EXPECT_TRUE(p.concat.present);
            EXPECT_EQ(p.concat.total, m.parts);
            EXPECT_EQ(p.concat.seq, i + 1);
        }
        out.emplace_back(p.text.view());
    }
    return out;
}

// Needed for the multi-byte characters, which std::string's count and char constructor cannot
// repeat.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// A message holds 140 octets: 160 septets or 70 UCS-2 units. With the 6-octet concatenation header
// that falls to 153 septets or 67 units per part. A character worth two of these that has only one
// place left moves whole to the next part: 152 septets and a euro sign would make 154, so the
// first part closes at 152.
TEST(pdu, submit_split_never_cuts_a_character) {
    const std::string euro = "\xE2\x82\xAC";       // 2 septets
    const std::string ya = "\xD1\x8F";             // Cyrillic, 1 UCS-2 unit
    const std::string grin = "\xF0\x9F\x98\x80";   // 2 UCS-2 units
    struct row {
        const char* label;
        std::string text;
        // Chosen from the text that can be sent, not from all of it. Four parts of 153 hold 612
        // characters, so a Cyrillic letter at position 613 does not force UCS-2, whereas one after
        // 100 characters does and turns 101 characters into parts of 67 and 34.
        pdu_coding coding;
        std::vector<std::string> parts;
        bool cut;
    };
    const row rows[] = {
        {"160 GSM characters fit one message", std::string(160, 'x'), pdu_coding::gsm7,
         {std::string(160, 'x')}, false},
        {"161 make two parts of 153 and 8", std::string(161, 'x'), pdu_coding::gsm7,
         {std::string(153, 'x'), std::string(8, 'x')}, false},
        {"an escape pair does not straddle a part", std::string(152, 'x') + euro + "yyyyyyyy",
         pdu_coding::gsm7, {std::string(152, 'x'), euro + "yyyyyyyy"}, false},
        {"an escape pair that fits exactly", std::string(151, 'x') + euro + std::string(10, 'y'),
         pdu_coding::gsm7, {std::string(151, 'x') + euro, std::string(10, 'y')}, false},
        {"70 UCS-2 characters fit one message", repeat(ya, 70), pdu_coding::ucs2,
         {repeat(ya, 70)}, false},
        {"71 make two parts of 67 and 4", repeat(ya, 71), pdu_coding::ucs2,
         {repeat(ya, 67), repeat(ya, 4)}, false},
        {"a surrogate pair does not straddle a part", repeat(ya, 66) + grin + repeat(ya, 10),
         pdu_coding::ucs2, {repeat(ya, 66), grin + repeat(ya, 10)}, false},
        {"one character outside GSM makes it all UCS-2", std::string(100, 'x') + ya,
         pdu_coding::ucs2, {std::string(67, 'x'), std::string(33, 'x') + ya}, false},
        {"more than 4 parts are cut at 4", std::string(700, 'x'), pdu_coding::gsm7,
         {std::string(153, 'x'), std::string(153, 'x'), std::string(153, 'x'),
          std::string(153, 'x')},
         true},
        {"a character outside GSM past the 4 parts leaves GSM 7-bit",
         std::string(612, 'x') + ya, pdu_coding::gsm7,
         {std::string(153, 'x'), std::string(153, 'x'), std::string(153, 'x'),
          std::string(153, 'x')},
         true},
        {"empty text is one empty message", "", pdu_coding::gsm7, {""}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        pdu_message m;
        ASSERT_EQ(pdu_encode_submit("5551234", r.text, 9, pdu_options{}, &m), pdu_error::ok);
        EXPECT_EQ(m.coding, r.coding);
        EXPECT_EQ(m.cut, r.cut);
        EXPECT_EQ(m.replaced, 0);
        EXPECT_EQ(read_back(m), r.parts);
        std::string carried;
        for (const std::string& p : r.parts) carried += p;
        // Consumed counts bytes of the UTF-8 input, not septets or characters: a euro sign adds 3
        // here but takes 2 septets. For the 700 character row it is 612.
        EXPECT_EQ(m.consumed, carried.size());
        // What was sent is an unbroken prefix of the input, so the text from consumed on is
        // exactly what the cut left out.
        EXPECT_EQ(r.text.substr(0, m.consumed), carried);
    }
}

TEST(pdu, submit_options_and_bad_input) {
    pdu_message m;
    pdu_options one;
    one.max_parts = 1;
    ASSERT_EQ(pdu_encode_submit("5551234", std::string(200, 'x'), 0, one, &m), pdu_error::ok);
    EXPECT_EQ(m.parts, 1);
    EXPECT_TRUE(m.cut);
    // With only one part allowed there is no concatenation header, so the cut falls at 160 and not
    // at 153.
    EXPECT_EQ(m.consumed, 160u);
    EXPECT_EQ(read_back(m), std::vector<std::string>{std::string(160, 'x')});

    pdu_options gsm_only;
    gsm_only.allow_ucs2 = false;
    ASSERT_EQ(pdu_encode_submit("5551234", "\xD0\x9F\xD1\x80!", 0, gsm_only, &m), pdu_error::ok);
    EXPECT_EQ(m.coding, pdu_coding::gsm7);
    // Counts characters, not bytes: the two Cyrillic letters are four bytes of input.
    EXPECT_EQ(m.replaced, 2);
    EXPECT_EQ(read_back(m), std::vector<std::string>{"?\?!"});

    // Broken UTF-8 and U+0000 go as '?', counted, and do not force UCS-2.
    ASSERT_EQ(pdu_encode_submit("5551234", std::string("a\xC3") + "b\xFF" + std::string(1, '\0'),
                                0, pdu_options{}, &m),
              pdu_error::ok);
    EXPECT_EQ(m.coding, pdu_coding::gsm7);
    // The three are the lead byte C3 with no continuation after it, the byte FF and the zero byte.
    // The "b" behind C3 must come through, so a broken sequence may not swallow the character that
    // follows it.
    EXPECT_EQ(m.replaced, 3);
    EXPECT_EQ(read_back(m), std::vector<std::string>{"a?b??"});

    // The number is refused whole, not stripped down to its digits: spaces, quotes, letters and
    // line ends all give bad_address, as does a plus sign alone. The long one has 21 digits, one
    // more than an address can hold.
    for (const char* bad : {"", "+", "12a4", "+44 7700", "123456789012345678901", "\"5551234\"",
                            "555\r\nAT"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(pdu_encode_submit(bad, "x", 0, pdu_options{}, &m), pdu_error::bad_address);
    }
    // The star and hash have codes of their own among the address digits, so they are accepted,
    // and decoding shows that they come back unchanged.
    ASSERT_EQ(pdu_encode_submit("*100#", "x", 0, pdu_options{}, &m), pdu_error::ok);
    sms_pdu p;
    ASSERT_EQ(pdu_decode_submit(m.part[0].hex.view(), m.part[0].tpdu_len, &p), pdu_error::ok);
    EXPECT_EQ(p.address.text.view(), "*100#");
}

// Encodes a DELIVER and reads it back, which ties the two directions together for the address
// kinds and the time stamp.
TEST(pdu, deliver_encoder_reads_back) {
    pdu_time t;
    t.year = 2026;
    t.month = 1;
    t.day = 1;
    // Five hours west of UTC. The hour, minute and second are left at their defaults, which the
    // expected stamp shows as zeros.
    t.tz_quarters = -20;
    struct row {
        const char* sender;
        pdu_number kind;
    };
    // The kind follows from the form of the sender: a leading plus gives international, bare
    // digits unknown, other text alphanumeric. "Bank", a space, the euro sign and "123" come to 10
    // septets, since the euro sign needs an escape, and still fit the address field.
    for (const row& r : {row{"+447700900123", pdu_number::international},
                         row{"5551234", pdu_number::unknown},
                         row{"Vodafone", pdu_number::alphanumeric},
                         row{"Bank \xE2\x82\xAC" "123", pdu_number::alphanumeric}}) {
        SCOPED_TRACE(r.sender);
        pdu_message m;
        // The emoji makes the text UCS-2 while the sender stays in the 7-bit alphabet, so the two
        // codings must be chosen independently.
        ASSERT_EQ(pdu_encode_deliver(r.sender, "hi \xF0\x9F\x98\x80", t, 1, pdu_options{}, &m),
                  pdu_error::ok);
        sms_pdu p;
        ASSERT_EQ(pdu_decode_deliver(m.part[0].hex.view(), m.part[0].tpdu_len, &p), pdu_error::ok);
        EXPECT_EQ(p.address.text.view(), r.sender);
        EXPECT_EQ(p.address.kind, r.kind);
        EXPECT_EQ(p.text.view(), "hi \xF0\x9F\x98\x80");
        ata::text<24> ts;
        p.time.format(ts);
        EXPECT_EQ(ts.view(), "26/01/01,00:00:00-20");
    }
    pdu_message m;
    // An alphanumeric sender has room for 11 septets and this one needs 12. The Cyrillic letter
    // below is short enough but has no 7-bit code; both are refused rather than cut or replaced.
    EXPECT_EQ(pdu_encode_deliver("TwelveChars!", "x", t, 0, pdu_options{}, &m),
              pdu_error::bad_address);
    EXPECT_EQ(pdu_encode_deliver("\xD0\x9F", "x", t, 0, pdu_options{}, &m),
              pdu_error::bad_address);
}

namespace {

sms_pdu part_of(const std::string& sender, uint16_t ref, uint8_t total, uint8_t seq,
                const std::string& text, uint8_t bits = 8) {
    sms_pdu p;
    p.address.text.assign(sender);
    // The order of this list is that of the fields: the width of the reference comes before total
    // and sequence, unlike in the parameters above.
    p.concat = {true, ref, bits, total, seq};
    p.text.assign(text);
    return p;
}

}  // namespace

// The second argument of add is the caller's clock, so the test controls time by itself. A message
// is identified by sender, reference, reference width and total together; only parts that agree in
// all four are joined.
TEST(pdu, joiner_joins_in_order_and_keeps_senders_apart) {
    sms_joiner j;
    sms_joined out;
    EXPECT_EQ(j.add(part_of("+111", 5, 3, 3, "C"), 0, &out), join_status::pending);
    EXPECT_EQ(j.add(part_of("+222", 5, 3, 1, "x"), 0, &out), join_status::pending);
    EXPECT_EQ(j.add(part_of("+111", 5, 3, 1, "A"), 10, &out), join_status::pending);
    EXPECT_EQ(j.add(part_of("+111", 5, 3, 1, "A"), 20, &out), join_status::duplicate);
    // The parts arrived as 3, 1, 2, so the order of the text must come from the sequence numbers.
    // The repeated part 1 before it neither completed the message nor doubled its "A".
    EXPECT_EQ(j.add(part_of("+111", 5, 3, 2, "B"), 30, &out), join_status::complete);
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.text.view(), "ABC");
    EXPECT_EQ(out.sender.text.view(), "+111");
    EXPECT_EQ(out.have, 3);
    // Completion frees the slot, which leaves only the part from +222.
    EXPECT_EQ(j.pending(), 1);

    // The same reference with 16 bits, or another total, is another message.
    EXPECT_EQ(j.add(part_of("+222", 5, 3, 2, "y", 16), 40, &out), join_status::pending);
    EXPECT_EQ(j.add(part_of("+222", 5, 2, 2, "z"), 40, &out), join_status::pending);
    EXPECT_EQ(j.pending(), 3);

    // A message without concatenation passes through whole.
    sms_pdu single;
    single.address.text.assign("+333");
    single.text.assign("hello");
    EXPECT_EQ(j.add(single, 50, &out), join_status::complete);
    EXPECT_EQ(out.text.view(), "hello");
    EXPECT_EQ(j.pending(), 3);
}

TEST(pdu, joiner_bounds_time_out_and_eviction) {
    sms_joiner j;
    sms_joined out;
    // Fills the slots with one unfinished message each, stamped 0, 100, 200 and so on, so that the
    // oldest is well defined.
    for (int i = 0; i < JOIN_SLOTS; ++i)
        EXPECT_EQ(j.add(part_of("+111", static_cast<uint16_t>(i), 2, 2, "second"), i * 100, &out),
                  join_status::pending);
    // A fifth reference pushes out the oldest, handed out unfinished rather than lost.
    EXPECT_EQ(j.add(part_of("+111", 99, 2, 1, "new"), 1000, &out), join_status::evicted);
    EXPECT_FALSE(out.complete);
    EXPECT_EQ(out.have, 1);
    EXPECT_EQ(out.total, 2);
    EXPECT_EQ(out.text.view(), "second");
    // The newcomer took the slot of the evicted message, so the joiner is full again and nothing
    // was refused.
    EXPECT_EQ(j.pending(), JOIN_SLOTS);

    // The caller's time-out: only parts older than the limit come out, oldest first.
    EXPECT_FALSE(j.expire(1000, 5000, &out));
    // Call expire until it returns false: each call hands out a single message. The waiting ones
    // are stamped 100, 200, 300 and 1000, so at 5200 the first is 5100 old.
    EXPECT_TRUE(j.expire(5200, 5000, &out));
    EXPECT_EQ(out.text.view(), "second");
    // The message stamped 200 is exactly 5000 old, so reaching the limit is enough. The one from
    // 300 is 4900 old and stays, together with the one from 1000.
    EXPECT_TRUE(j.expire(5200, 5000, &out));
    EXPECT_FALSE(j.expire(5200, 5000, &out));
    EXPECT_EQ(j.pending(), 2);

    // More parts than can be joined: each is handed on alone, marked unfinished.
    EXPECT_EQ(j.add(part_of("+111", 7, JOIN_PARTS_MAX + 1, 1, "p1"), 0, &out),
              join_status::too_many);
    EXPECT_FALSE(out.complete);
    EXPECT_EQ(out.text.view(), "p1");
}

TEST(pdu, joiner_takes_decoded_parts_of_a_long_reply) {
    pdu_message m;
    // The text takes 402 septets, as the euro sign needs two, and splits into 153, 153 and 96. The
    // euro sign falls inside the second part.
    const std::string text = std::string(300, 'x') + "\xE2\x82\xAC" + std::string(100, 'y');
    pdu_time t;
    ASSERT_EQ(pdu_encode_deliver("+447700900123", text, t, 77, pdu_options{}, &m), pdu_error::ok);
    ASSERT_EQ(m.parts, 3);
    sms_joiner j;
    sms_joined out;
    // Last, first, middle: the part that completes the message is neither the first nor the last
    // of the text.
    const int order[] = {2, 0, 1};
    join_status last = join_status::pending;
    for (int i : order) {
        sms_pdu p;
        ASSERT_EQ(pdu_decode_deliver(m.part[i].hex.view(), m.part[i].tpdu_len, &p), pdu_error::ok);
        last = j.add(p, 0, &out);
    }
    EXPECT_EQ(last, join_status::complete);
    EXPECT_EQ(out.text.view(), text);
}

TEST(pdu, utf8_length_and_cut_between_characters) {
    struct row {
        const char* label;
        std::string text;
        std::size_t max;
        // Can be 0 when the first character alone is longer than max, as with the emoji and a
        // limit of 3. A loop that advances by this value would then stand still.
        std::size_t cut;     // bytes kept
        std::size_t length;  // characters of the whole text
    };
    const row rows[] = {
        {"ASCII fits", "hello", 10, 5, 5},
        {"ASCII cut", "hello", 3, 3, 5},
        {"two-byte character not split", "\xD0\x91\xD0\xB0", 3, 2, 2},
        {"three-byte character not split", "a\xE2\x82\xAC", 3, 1, 2},
        {"four-byte character not split", "\xF0\x9F\x98\x80x", 3, 0, 2},
        {"whole four-byte character", "\xF0\x9F\x98\x80x", 4, 4, 2},
        {"a stray lead byte counts as one", "a\xD0", 5, 2, 2},
        {"continuation bytes alone count one each", "\x80\x80", 1, 1, 2},
        {"empty", "", 4, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // The limit and the result are in bytes, while utf8_length counts characters. Both take a
        // malformed byte as a character of its own, so they agree on where a broken text may be
        // divided.
        EXPECT_EQ(utf8_cut(r.text, r.max), r.cut);
        EXPECT_EQ(utf8_length(r.text), r.length);
    }
}
