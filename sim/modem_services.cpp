// The simulated module's SIM card ("AT+CPIN"), USSD ("AT+CUSD") and PDU-mode messages
// ("AT+CMGF=0": "+CMT: ,<len>" and PDU lines in, "AT+CMGS=<len>" and PDU bodies out).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "modem.hpp"

namespace sim {

namespace {

using namespace ata::gsm;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char above 127 can have. Commands are matched on this copy, while arguments are cut from
// the original so that their case survives.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool starts(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// Arguments separated by commas outside double quotes, unquoted.
std::vector<std::string> args_of(const std::string& s) {
    // Starting with one element means the result is never empty, so callers may read a[0]
    // unchecked. `1,"*100#",15` gives 1, *100# and 15; a trailing comma adds an empty last
    // argument.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : s) {
        // The quote character only toggles the state here and stays in the argument, since
        // unquote() strips the outer pair after the split.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            out.emplace_back();
            continue;
        }
        out.back() += c;
    }
    for (auto& a : out) a = unquote(a);
    return out;
}

// Both bounds are inclusive, and only ASCII digits pass, whatever the locale.
bool digits(const std::string& s, size_t lo, size_t hi) {
    if (s.size() < lo || s.size() > hi) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Writes each UTF-16 unit as four upper-case hex digits, high digit first, so "A" becomes 0041.
std::string ucs2_hex(const std::string& utf8) {
    static constexpr char H[] = "0123456789ABCDEF";
    std::string out;
    auto unit = [&](uint32_t u) {
        for (int shift = 12; shift >= 0; shift -= 4) out += H[(u >> shift) & 0xF];
    };
    for (size_t i = 0; i < utf8.size();) {
        int32_t cp;
        i += utf8_decode(utf8, i, &cp);
        // A negative code point from the decoder becomes '?', so a bad byte costs one character
        // and not the whole answer.
        if (cp < 0) cp = '?';
        if (cp > 0xFFFF) {
            // Beyond 0xFFFF a surrogate pair is needed. U+1F600 leaves 0xF600, whose upper bits
            // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            unit(0xD800 | (static_cast<uint32_t>(cp) >> 10));
            unit(0xDC00 | (static_cast<uint32_t>(cp) & 0x3FF));
            continue;
        }
        unit(static_cast<uint32_t>(cp));
    }
    return out;
}

}  // namespace

const char* sim_card_name(sim_card s) {
    switch (s) {
    case sim_card::ready:
        return "ready";
    case sim_card::pin:
        return "pin";
    case sim_card::puk:
        return "puk";
    case sim_card::absent:
        return "absent";
    }
    return "?";
}

const char* ussd_style_name(ussd_style s) {
    switch (s) {
    case ussd_style::text:
        return "text";
    case ussd_style::ucs2:
        return "ucs2";
    case ussd_style::packed:
        return "packed";
    case ussd_style::none:
        return "none";
    }
    return "?";
}

std::string modem_core::cme(int code) {
    // As real modules: a plain ERROR until "AT+CMEE=1" (or 2) asks for codes; some never give them.
    if (plain_errors || cmee_ == 0) return line("ERROR");
    // Mode 2 replaces the number with words, and codes other than 3, 10 and 16 read "unknown".
    // Mode 1 falls through to the number.
    if (cmee_ == 2) {
        const char* text = code == 3    ? "operation not allowed"
                           : code == 10 ? "SIM not inserted"
                           : code == 16 ? "incorrect password"
                                        : "unknown";
        return line(std::string("+CME ERROR: ") + text);
    }
    return line("+CME ERROR: " + std::to_string(code));
}

std::string modem_core::cmee(const std::string& cmd) {
    const std::string u = upper(cmd);
    if (u == "AT+CMEE?") return lines({"+CMEE: " + std::to_string(cmee_), "OK"});
    if (u == "AT+CMEE=0" || u == "AT+CMEE=1" || u == "AT+CMEE=2") {
        // With plain_errors the setting is refused and cmee_ keeps its value, though the query
        // above still answers.
        if (plain_errors) return line("ERROR");
        cmee_ = u.back() - '0';
        return line("OK");
    }
    return line("ERROR");
}

// Runs the SIM's lock states: pin goes to ready on the right PIN or to puk when the tries run out,
// and puk goes to ready on the right PUK. Nothing here leaves absent, and ready refuses every PIN.
std::string modem_core::cpin(const std::string& cmd) {
    const std::string u = upper(cmd);
    if (u == "AT+CPIN?") {
        switch (sim) {
        case sim_card::ready:
            return lines({"+CPIN: READY", "OK"});
        case sim_card::pin:
            return lines({"+CPIN: SIM PIN", "OK"});
        case sim_card::puk:
            return lines({"+CPIN: SIM PUK", "OK"});
        case sim_card::absent:
            return cme(10);
        }
    }
    if (!starts(u, "AT+CPIN=")) return line("ERROR");
    // The 8 skips "AT+CPIN=". The text comes from cmd and not from the upper-case copy, so the
    // comparison with the PIN is exact.
    const std::vector<std::string> a = args_of(cmd.substr(8));
    switch (sim) {
    case sim_card::absent:
        return cme(10);
    case sim_card::ready:
        return cme(3);  // no PIN is wanted
    case sim_card::pin:
        if (a.size() != 1) return cme(3);
        if (a[0] == sim_pin) {
            sim = sim_card::ready;
            pin_tries = 3;
            event("note", "SIM PIN accepted");
            return lines({"OK", "+CPIN: READY"});
        }
        // Wrong PINs add up across commands until a right one resets the count. From 3 tries, the
        // third wrong PIN brings the count to 0 and locks the card, and that command still answers
        // with code 16 like the two before it.
        if (--pin_tries <= 0) {
            sim = sim_card::puk;
            event("note", "SIM PIN refused, the SIM now wants its PUK");
        } else {
            event("note", "SIM PIN refused, " + std::to_string(pin_tries) + " tries left");
        }
        return cme(16);
    case sim_card::puk:
        // Unlocking takes the PUK and a new PIN of 4 to 8 digits in one command. A wrong PUK, a
        // missing second argument and an unfit new PIN all get code 16; none is counted, so the
        // card stays in puk and can be tried again.
        if (a.size() == 2 && a[0] == sim_puk && digits(a[1], 4, 8)) {
            sim = sim_card::ready;
            sim_pin = a[1];
            pin_tries = 3;
            event("note", "SIM unlocked with its PUK, new PIN set");
            return lines({"OK", "+CPIN: READY"});
        }
        event("note", "SIM PUK refused");
        return cme(16);
    }
    return line("ERROR");
}

// Only accepts the request; the answer comes later from ussd_tick(). The two share ussd_at_, which
// is the time the answer is due, or negative when no request is open.
std::string modem_core::cusd(const std::string& cmd, int64_t now_ms) {
    const std::string u = upper(cmd);
    if (u == "AT+CUSD?") return lines({"+CUSD: 1", "OK"});
    if (!starts(u, "AT+CUSD=")) return line("ERROR");
    const std::vector<std::string> a = args_of(cmd.substr(8));
    if (a[0] == "2") {
        // Cancelling with no request open also answers OK, just without a note.
        if (ussd_at_ >= 0) event("note", "USSD " + ussd_code_ + " cancelled");
        ussd_at_ = -1;
        return line("OK");
    }
    if (a[0] != "0" && a[0] != "1") return line("ERROR");
    // A mode without a code, as in "AT+CUSD=1", is accepted but stores nothing and starts no
    // request.
    if (a.size() == 1) return line("OK");
    if (a[1].empty()) return line("ERROR");
    if (ussd_at_ >= 0) return cme(3);  // one request at a time
    ussd_code_ = a[1];
    event("note", "USSD " + ussd_code_ + (a.size() > 2 ? " (coding " + a[2] + ")" : ""));
    // With style none the code is noted but no due time is set, so no answer follows and the next
    // request is not refused as a second one. A negative delay counts as 0.
    if (ussd_how != ussd_style::none) ussd_at_ = now_ms + (ussd_delay_ms > 0 ? ussd_delay_ms : 0);
    return line("OK");
}

// Returns an empty string until the answer is due, then hands it out once.
std::string modem_core::ussd_tick(int64_t now_ms) {
    if (ussd_at_ < 0 || now_ms < ussd_at_) return "";
    // Cleared before the answer is built, so that every way out below, including the early
    // returns, leaves room for a new request.
    ussd_at_ = -1;
    const std::string status = "+CUSD: " + std::to_string(ussd_status);
    if (ussd_answer.empty()) return line(status);
    std::string body = ussd_answer;
    // Coding 15 goes out with the text and packed styles; UCS2 changes it to 72.
    std::string dcs = "15";
    switch (ussd_how) {
    case ussd_style::text: {
        // The module prints the line breaks of the answer as they are.
        std::string t;
        for (char c : body) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
        body = t;
        break;
    }
    case ussd_style::ucs2:
        body = ucs2_hex(body);
        dcs = "72";
        break;
    case ussd_style::packed: {
        // Two hex digits for each septet are more than enough, because packing puts eight septets
        // into seven octets. The rest leaves room for the terminator that the assignment to body
        // relies on.
        char hex[PDU_SEPTETS_MAX * 2 + 4];
        // An answer that cannot be packed still reports its status, with an empty text.
        if (gsm7_pack_hex(body, hex, sizeof hex) < 0) return line(status + ",\"\",15");
        body = hex;
        break;
    }
    case ussd_style::none:
        return "";
    }
    return line(status + ",\"" + body + "\"," + dcs);
}

// Handles the PDU that follows "AT+CMGS=<len>": checks its length, decodes it, notes the part and
// passes it to the joiner.
std::string modem_core::pdu_body(const std::string& body) {
    uint8_t oct[PDU_HEX_MAX];
    const int n = hex_to_octets(body, oct, sizeof oct);
    // The announced length leaves out the service centre field, whose own length is the first
    // octet. With 20 octets in all and a first octet of 7, 20 - 1 - 7 = 12 must equal cmgs_len_.
    // Hex that gives no octets yields -1.
    const int tpdu = n > 0 ? n - 1 - oct[0] : -1;
    sms_pdu p;
    // This value stands when the length check fails, as the decoder is then not called at all.
    pdu_error e = pdu_error::bad_length;
    if (n > 0 && tpdu == cmgs_len_) e = pdu_decode_submit(body, cmgs_len_, &p);
    if (e != pdu_error::ok) {
        event("note", std::string("message PDU refused: ") + pdu_error_text(e) + " (AT+CMGS=" +
                          std::to_string(cmgs_len_) + ", " + std::to_string(tpdu) + " octets)");
        return line("+CMS ERROR: 304");
    }
    const std::string to(p.address.text.view());
    std::string part;
    if (p.concat.present)
        part = " (part " + std::to_string(p.concat.seq) + "/" + std::to_string(p.concat.total) + ")";
    event("note", "message to " + to + part + ", " + pdu_coding_text(p.coding) + ": " +
                      std::string(p.text.view()));
    sms_joined whole;
    // A part of a longer message is only noted above. sent_ and the "sms" event get a text once
    // the joiner reports one of the three states below, so one long message does not show up as
    // several.
    const join_status st = joiner_.add(p, 0, &whole);
    if (st == join_status::complete || st == join_status::evicted ||
        st == join_status::too_many) {
        const std::string text(whole.text.view());
        const std::string who(whole.sender.text.view());
        sent_.emplace_back(who, text);
        event("sms", who + ": " + text);
    }
    // Each accepted PDU takes its own reference, even when its message is still incomplete.
    // Refused PDUs use none.
    return line("+CMGS: " + std::to_string(++sms_ref_)) + line("OK");
}

// Encodes one incoming message, possibly as several parts. The date is fixed and not read from the
// clock, so the encoded time does not depend on when the simulator runs.
bool modem_core::deliver_pdu(const std::string& number, const std::string& text, pdu_message* m) {
    pdu_time t;
    t.valid = true;
    t.year = 2026;
    t.month = 1;
    t.day = 1;
    // The reference wraps from 255 to 0 so that it fits its octet. It advances once per message,
    // even when encoding then fails.
    deliver_ref_ = (deliver_ref_ + 1) % 256;
    if (pdu_encode_deliver(number, text, t, static_cast<uint8_t>(deliver_ref_), pdu_options{}, m) ==
        pdu_error::ok)
        return true;
    event("note", "no PDU for the sender " + number);
    return false;
}

std::string modem_core::sms_as_pdu(const std::string& number, const std::string& text) {
    pdu_message m;
    if (!deliver_pdu(number, text, &m)) return "";
    if (m.cut) event("note", "message cut to " + std::to_string(m.parts) + " parts");
    std::string out;
    // substr(2) drops the first two characters of what line() returns, so the PDU directly follows
    // its "+CMT" header.
    for (int i = 0; i < m.parts; ++i)
        out += line("+CMT: ," + std::to_string(m.part[i].tpdu_len)) +
               line(std::string(m.part[i].hex.view())).substr(2);
    return out;
}

// Puts a message into the store instead of printing it. PDU mode makes one entry per part, with
// hex and length; text mode makes a single entry with number and text. A silent module stores
// nothing.
std::string modem_core::store_sms(const std::string& number, const std::string& text,
                                  bool notice) {
    if (silent) return "";
    std::vector<stored_msg> parts;
    if (pdu_mode_) {
        pdu_message m;
        if (!deliver_pdu(number, text, &m)) return "";
        for (int i = 0; i < m.parts; ++i) {
            stored_msg p;
            p.hex = std::string(m.part[i].hex.view());
            p.tpdu_len = m.part[i].tpdu_len;
            parts.push_back(p);
        }
    } else {
        stored_msg p;
        p.number = number;
        p.text = text;
        parts.push_back(p);
    }
    std::string out;
    for (stored_msg& p : parts) {
        // Takes the lowest free place from 1 up: with 1 and 3 in use the next entry gets 2. The
        // entry is stored before the next part is looked at, so parts of one message cannot share
        // a place.
        int index = 1;
        while (std::any_of(store_.begin(), store_.end(),
                           [&](const stored_msg& s) { return s.index == index; }))
            ++index;
        p.index = index;
        store_.push_back(p);
        event("note", "message from " + number + " stored at " + std::to_string(index));
        if (notice) out += line("+CMTI: \"SM\"," + std::to_string(index));
    }
    return out;
}

// Formats one entry without changing it. The callers set the read mark afterwards, so a message
// shows as unread the first time it is listed or read.
std::string modem_core::stored_entry(const stored_msg& m, bool list) {
    const std::string head = list ? "+CMGL: " + std::to_string(m.index) + "," : "+CMGR: ";
    if (pdu_mode_)
        return line(head + (m.read ? "1" : "0") + ",," + std::to_string(m.tpdu_len)) +
               line(m.hex).substr(2);
    return line(head + (m.read ? "\"REC READ\"" : "\"REC UNREAD\"") + ",\"" + m.number +
                "\",,\"26/01/01,00:00:00+00\"") +
           line(m.text).substr(2);
}

std::string modem_core::stored_cmd(const std::string& cmd) {
    const std::string u = upper(cmd);
    // Only the beginning is compared, so a status filter after "AT+CMGL" has no effect: every
    // entry is listed and then marked read.
    if (starts(u, "AT+CMGL")) {
        std::string out;
        for (stored_msg& m : store_) {
            out += stored_entry(m, true);
            m.read = true;
        }
        return out + line("OK");
    }
    // Reads the number after the eight characters of "AT+CMGR=" or "AT+CMGD=", so cmd must be at
    // least that long. Text that is no number gives 0, which matches no entry because places start
    // at 1.
    const int index = std::atoi(cmd.c_str() + 8);
    auto it = std::find_if(store_.begin(), store_.end(),
                           [&](const stored_msg& m) { return m.index == index; });
    if (starts(u, "AT+CMGD=")) {
        if (it != store_.end()) {
            event("note", "stored message " + std::to_string(index) + " deleted");
            store_.erase(it);
        }
        // Deleting an empty place succeeds as well.
        return line("OK");
    }
    if (it == store_.end()) return line("OK");  // an empty place
    std::string out = stored_entry(*it, false);
    it->read = true;
    return out + line("OK");
}

std::string modem_core::deliver_pdu(const std::string& hex) {
    if (silent) return "";
    uint8_t oct[PDU_HEX_MAX];
    // A PDU given as hex is passed on even when it is malformed. If it does not decode, or its
    // first octet reaches past the end, the announced length falls back to half the number of
    // digits.
    const int n = hex_to_octets(hex, oct, sizeof oct);
    // Whatever it holds, the module announces the octets after the service centre field.
    const int len = n > 0 && oct[0] < n ? n - 1 - oct[0] : static_cast<int>(hex.size() / 2);
    return line("+CMT: ," + std::to_string(len)) + line(hex).substr(2);
}

}  // namespace sim
