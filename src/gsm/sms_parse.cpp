#include "gsm/sms_parse.hpp"

#include "platform/secrets.hpp"
#include "util/secret.hpp"
#include "util/text_view.hpp"

namespace {

// Blanks and control characters that may stand before a command word.
std::string_view skip_leading_junk(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) <= ' ' || s[i] == 0x7f)) ++i;
    return s.substr(i);
}


}  // namespace

sms_command parse_sms(std::string_view text) {
    sms_command c;
    std::size_t skip = 0;
    text = skip_leading_junk(text);
    if (ata::starts_nocase(text, "INFO")) {
        c.word = sms_word::info;
        return c;
    }
    if (ata::starts_nocase(text, "RESET")) {
        c.word = sms_word::reset;
        skip = 6;
    } else if (ata::starts_nocase(text, "REBOOT")) {
        c.word = sms_word::reboot;
        skip = 7;
    } else if (ata::starts_nocase(text, "USSD ")) {
        c.word = sms_word::ussd;
        std::string_view body = text.substr(5, text.size() - 5 - (text.back() == '\r' ? 1 : 0));
        std::size_t blank = body.find(' ');
        c.code = body.substr(0, blank);
        c.password = blank != std::string_view::npos ? body.substr(blank + 1) : std::string_view{};
        return c;
    } else {
        return c;
    }
    // The line end of a text-mode message is not part of the password; a message read from a
    // PDU has none, and its last character is the password's.
    std::string_view body = text;
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    c.password = body.size() > skip ? body.substr(skip) : std::string_view{};
    return c;
}

std::string sms_masked(std::string_view text) {
    std::string_view word = skip_leading_junk(text);
    switch (parse_sms(text).word) {
        case sms_word::reset:
            return std::string(word.substr(0, 5)) + " " + std::string(ata::SECRET_MASK);
        case sms_word::reboot:
            return std::string(word.substr(0, 6)) + " " + std::string(ata::SECRET_MASK);
        // The code is unchecked text, so a stored password typed in its place is masked too.
        case sms_word::ussd:
            return std::string(word.substr(0, 4)) + " " +
                   ata::mask_stored_secrets(parse_sms(text).code) + " " +
                   std::string(ata::SECRET_MASK);
        case sms_word::info:
        case sms_word::other:
            break;
    }
    return ata::mask_stored_secrets(text);
}

std::string sms_log_form(std::string_view text) {
    text = ata::without_line_end(text);
    std::string masked = sms_masked(text);
    std::string out;
    out.reserve(masked.size());
    static constexpr char HEX[] = "0123456789abcdef";
    for (char ch : masked) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
            continue;
        }
        out += ch;
    }
    return out;
}
