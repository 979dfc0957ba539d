// The SIM, USSD and PDU-mode reply readers, and the builders of the commands that carry a PIN
// or a USSD code: bounds, clean texts, and nothing that could end a command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gsm/at_reply.hpp"

namespace {

using namespace ata::gsm;

bool clean_text(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        int32_t cp;
        i += utf8_decode(s, i, &cp);
        if (cp <= 0 || (cp < 0x20 && cp != '\n') || cp == 0x7F) return false;
    }
    return true;
}

void check_cusd(std::string_view line) {
    for (ussd_form f : {ussd_form::text, ussd_form::packed_hex, ussd_form::ucs2_hex}) {
        cusd_reply r = parse_cusd(line, f);
        if (!r.matched && (r.has_text || r.status != -1)) std::abort();
        if (r.text.size() > CUSD_TEXT_MAX || !clean_text(r.text.view())) std::abort();
        if (r.dcs < -1 || r.dcs > 255) std::abort();
    }
}

// The command holds the code between its two quotes and no line break.
void check_command(std::string_view cmd, std::size_t quotes) {
    std::size_t q = 0;
    for (char c : cmd) {
        if (c == '\r' || c == '\n' || c == 26 || c == 27) std::abort();
        q += c == '"' ? 1 : 0;
    }
    if (q != quotes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    cpin_reply c = parse_cpin(in);
    if (c.kind == cpin_kind::cme_error && c.cme < 0) std::abort();
    if (c.kind != cpin_kind::cme_error && c.cme != -1) std::abort();
    if (c.kind == cpin_kind::none && c.state != sim_state::unknown) std::abort();
    if (parse_cme_error(in) > 99999) std::abort();
    const int len = cmt_pdu_length(in);
    if (len != -1 && (len < 1 || len > 255)) std::abort();

    check_cusd(in);
    cusd_joiner j;
    std::string_view rest = in;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        cusd_joiner::step st = j.feed(line);
        if (st == cusd_joiner::step::done || st == cusd_joiner::step::cut) {
            if (j.reply().size() > 1023) std::abort();
            check_cusd(j.reply());
            // A line that ended an answer is never part of it.
            if (st == cusd_joiner::step::cut && !cusd_breaks(line)) std::abort();
            j.reset();
        }
    }

    ata::text<96> ussd;
    if (ussd_command(in, false, ussd) != ussd_code_valid(in)) std::abort();
    if (ussd_code_valid(in)) check_command(ussd.view(), 2);
    if (ussd_command(in, true, ussd)) check_command(ussd.view(), 2);
    ata::text<32> pin;
    if (cpin_command(in, pin) != sim_pin_valid(in)) std::abort();
    if (sim_pin_valid(in)) check_command(pin.view(), 2);

    // A command that carries a secret never shows it.
    ata::text<32> buf;
    std::string_view shown = at_log_form(in, buf);
    if (in.size() > 8 && (in.substr(0, 8) == "AT+CPIN=" || in.substr(0, 8) == "at+cpin=")) {
        if (shown.substr(8) != "****") std::abort();
    }
    return 0;
}
