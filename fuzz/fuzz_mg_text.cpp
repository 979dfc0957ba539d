// What atamg reads as text from outside: the daemon's link messages, the user part of a SIP
// request URI, SIP_ALLOWED and SIP_SERVER, short messages both ways, and what it checks of a SIP
// request itself (Content-Length, Require, the dial map, INFO keys, Session-Expires, nonces and
// digest answers). The first byte picks the reader; what comes out must hold only what its reader promises (a number only dialable
// characters, no CR or LF into a SIP header, no message text that ends the module's command).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mg/daemon_msg.hpp"
#include "mg/sip_guard.hpp"

namespace {

void must_be_number(std::string_view n) {
    if (!ata::mg::is_number(n)) std::abort();
    for (char c : n)
        if (c == '\r' || c == '\n' || c == '<' || c == '>' || c == ';' || c == '@') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 12) {
        case 6: {
            // The value, then the body size after the first newline.
            const size_t nl = text.find('\n');
            const std::string_view v = text.substr(0, nl);
            const size_t body = nl == std::string_view::npos ? 0 : text.size() - nl - 1;
            if (ata::mg::content_length_matches(v, body) && !v.empty() &&
                v.find_first_not_of(" \t") != std::string_view::npos &&
                std::strtoull(std::string(v).c_str(), nullptr, 10) != body)
                std::abort();
            break;
        }
        case 7: {
            // Said back in an Unsupported header: never a character that could end or split it.
            const std::string u = ata::mg::unsupported_options(text);
            if (u.find_first_of("\r\n\0;<>\"") != std::string::npos) std::abort();
            if (u.size() > 66 * (text.size() / 2 + 1)) std::abort();
            break;
        }
        case 8: {
            // Map, then the number after the first newline; the empty map allows all.
            const size_t nl = text.find('\n');
            if (nl == std::string_view::npos) break;
            const bool ok = ata::mg::dial_allowed(text.substr(0, nl), text.substr(nl + 1));
            if (text.substr(0, nl).find_first_not_of(" \t") == std::string_view::npos && !ok) std::abort();
            break;
        }
        case 9: {
            const char k = ata::mg::info_key(text.size() > 0 && text[0] == 'r' ? "dtmf-relay" : "dtmf", text);
            if (k != '\0' && !ata::mg::is_key(k)) std::abort();
            break;
        }
        case 10: {
            const ata::mg::session_expires se = ata::mg::parse_session_expires(text);
            if (se.seconds > 999999999u || (se.refresher != 0 && se.refresher != 'c' && se.refresher != 's')) std::abort();
            break;
        }
        case 11: {
            // A nonce is good only as made: any other text is stale or forged.
            const std::string made = ata::mg::make_nonce(1000, "127.0.0.1");
            if (text != made && ata::mg::nonce_fresh(text, 1000, "127.0.0.1")) std::abort();
            if (!ata::mg::nonce_fresh(made, 1000, "127.0.0.1")) std::abort();
            ata::mg::digest_answer a{text, "atamg", made, "sip:x", text, "", "", ""};
            (void)ata::mg::digest_matches(a, "INVITE", "gw", "pw");
            break;
        }
        case 0: {
            const ata::mg::daemon_msg m = ata::mg::parse_daemon_msg(text);
            if (m.kind == ata::mg::msg_kind::caller || m.kind == ata::mg::msg_kind::sender ||
                m.kind == ata::mg::msg_kind::digits)
                must_be_number(m.arg);
            if (m.arg.data() != nullptr && (m.arg.data() < text.data() || m.arg.data() + m.arg.size() > text.data() + text.size()))
                std::abort();
            break;
        }
        case 1: {
            const std::string n = ata::mg::number_of_user(text);
            if (!n.empty()) must_be_number(n);
            const std::string u = ata::mg::user_of_number(n);
            if (u.find_first_of("\r\n<>;@ ") != std::string::npos) std::abort();
            break;
        }
        case 2: {
            const ata::mg::allowed_list l = ata::mg::parse_allowed(text);
            for (const ata::mg::ipv4_range& r : l.ranges)
                if ((r.net & ~r.mask) != 0) std::abort();
            break;
        }
        case 4: {
            const ata::mg::sms_forward f = ata::mg::parse_sms_forward(text);
            if (f.ok) must_be_number(f.to);
            if (f.sender.find('\n') != std::string_view::npos) std::abort();
            if (ata::mg::uri_user_of(f.sender).find_first_of("\r\n<>;@:\" \\") != std::string::npos) std::abort();
            for (char c : ata::mg::display_name_of(f.sender))
                if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') std::abort();
            break;
        }
        case 5: {
            // number, from and text separated by the first two newlines.
            const size_t a = text.find('\n');
            const size_t b = a == std::string_view::npos ? a : text.find('\n', a + 1);
            if (b == std::string_view::npos) break;
            const ata::mg::sms_relay r = ata::mg::sms_relay_datagram(text.substr(0, a), text.substr(a + 1, b - a - 1),
                                                                     text.substr(b + 1));
            if (r.refusal != ata::mg::sms_refusal::none) {
                if (!r.datagram.empty()) std::abort();
                break;
            }
            if (r.datagram.size() > ata::mg::kDaemonDatagramMax) std::abort();
            if (r.datagram.find_first_of(std::string_view("\0\x1a\x1b", 3)) != std::string::npos) std::abort();
            // The daemon's reading: two words, then the number up to the first newline.
            const std::string_view d = r.datagram;
            const size_t nl = d.find('\n');
            const std::string_view head = d.substr(0, nl);
            if (head.substr(0, 8) != "MSG SIP " || head.substr(head.rfind(' ') + 1) != text.substr(0, a) ||
                head.find(' ', 8) != head.rfind(' '))
                std::abort();
            break;
        }
        case 3: {
            ata::mg::host_port hp;
            if (ata::mg::parse_host_port(text, &hp) &&
                (hp.host.empty() || hp.host.find_first_of("\r\n@<>;: ") != std::string::npos))
                std::abort();
            break;
        }
    }
    return 0;
}
