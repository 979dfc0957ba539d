// Received message texts: the command reader, the log form that hides passwords, and the
// checks that keep senders and dialled texts out of commands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gsm/at_parse.hpp"
#include "gsm/console.hpp"
#include "gsm/sms.hpp"
#include "util/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        ata::log_set_level(0);
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    sms_command c = parse_sms(text);
    switch (c.word) {
        case sms_word::reset:
        case sms_word::reboot: {
            if (c.password.size() >= text.size()) std::abort();
            // The log form holds the command word and a mask, nothing of the password.
            std::string shown = sms_masked(text);
            std::size_t word = c.word == sms_word::reset ? 5 : 6;
            if (shown.size() != word + 5 || shown.substr(word) != " ****") std::abort();
            if (!secret_equal(c.password, c.password)) std::abort();
            break;
        }
        case sms_word::ussd: {
            if (c.password.size() >= text.size() || c.code.size() >= text.size()) std::abort();
            // The log form ends in the mask, never in the password.
            std::string shown = sms_masked(text);
            if (shown.size() < 10 || shown.substr(shown.size() - 5) != " ****") std::abort();
            break;
        }
        case sms_word::info:
        case sms_word::other:
            if (!c.password.empty()) std::abort();
            if (sms_masked(text) != text) std::abort();  // no password stored here
            break;
    }

    // A text that passes as dialable holds nothing that could end a command.
    std::string buf(text.substr(0, 255));
    buf.erase(std::find(buf.begin(), buf.end(), '\0'), buf.end());
    filt_plus(buf.data());
    std::string_view filtered(buf.c_str());
    if (filtered.find_first_of("+()") != std::string_view::npos) std::abort();
    if (ata::gsm::at_dialable(filtered) &&
        filtered.find_first_of("\r\n;\"\x1a\x1b ") != std::string_view::npos)
        std::abort();
    return 0;
}
