#include "gsm/sms_parse.hpp"

#include <strings.h>

namespace {

bool has_prefix(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && ::strncasecmp(s.data(), p.data(), p.size()) == 0;
}

}  // namespace

sms_command parse_sms(std::string_view text) {
    sms_command c;
    std::size_t skip = 0;
    if (has_prefix(text, "INFO")) {
        c.word = sms_word::info;
        return c;
    }
    if (has_prefix(text, "RESET")) {
        c.word = sms_word::reset;
        skip = 6;
    } else if (has_prefix(text, "REBOOT")) {
        c.word = sms_word::reboot;
        skip = 7;
    } else {
        return c;
    }
    // The last character (the carriage return) is not part of the password.
    std::string_view body = text.substr(0, text.size() - 1);
    c.password = body.size() > skip ? body.substr(skip) : std::string_view{};
    return c;
}

std::string sms_log_form(std::string_view text) {
    sms_command c = parse_sms(text);
    switch (c.word) {
        case sms_word::reset:
            return std::string(text.substr(0, 5)) + " ****";
        case sms_word::reboot:
            return std::string(text.substr(0, 6)) + " ****";
        case sms_word::info:
        case sms_word::other:
            break;
    }
    return std::string(text);
}
