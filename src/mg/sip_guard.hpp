// What atamg checks of a SIP request before it may become a GSM call, apart from libre's own
// parsing: the peer's Content-Length over UDP, its Require, the Contact token of a registered
// account, the digest challenge of a trunk, and the numbers SIP callers may dial. The readers of
// text are pure functions over bytes (tests and fuzzers call them alone); the token and the
// nonces come from a secret drawn at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ata::mg {

// RFC 3261 18.3: over UDP a Content-Length that is not the body's length (a datagram cut, or
// bytes of something else) discards the request. clen is the header's value as it stands (empty:
// none, which UDP allows).
bool content_length_matches(std::string_view clen, std::size_t body_size);

// The option tags of Require values (comma-separated, each header's value in turn) that this
// gateway does not support, joined by ", "; empty when it supports them all ("timer" only).
std::string unsupported_options(std::string_view require);

// SIP_DIAL_ALLOWED: rules of the daemon's digit-map syntax separated by '|' ("00x.|112"); a
// number may be dialled when one rule matches it whole (an open rule such as "00x." matches its
// longer numbers). An empty map allows every number.
bool dial_allowed(std::string_view map, std::string_view number);

// The secret of this run, drawn from the kernel at the first call: the Contact token that a
// registered account registers (letters and digits, new at each start), and the key of nonces.
const std::string& contact_token();

// Stateless digest nonces for the inbound challenge: the time of the challenge and a MAC of it
// and the peer's address, so that a nonce is good for kNonceLifeS from that peer only and nothing
// is kept per challenge.
constexpr int64_t kNonceLifeS = 60;
std::string make_nonce(int64_t now_s, std::string_view peer);
bool nonce_fresh(std::string_view nonce, int64_t now_s, std::string_view peer);

// The digest response (RFC 2617 without qop, or qop=auth) a client with user and password must
// give for method and uri under realm and nonce: what the challenge's answer is compared with.
struct digest_answer {
    std::string_view username, realm, nonce, uri, response, qop, nc, cnonce;
};
bool digest_matches(const digest_answer& a, std::string_view method, std::string_view user,
                    std::string_view password);

// A key sent by SIP INFO: the body of application/dtmf-relay ("Signal=5\r\nDuration=160") or of
// application/dtmf ("5"). The key (0-9 * # A-D), or '\0' when the body names none. subtype is
// the content type's subtype ("dtmf-relay" or "dtmf"; anything else names no key).
char info_key(std::string_view subtype, std::string_view body);

// RFC 4028: a Session-Expires value ("1800;refresher=uac"). seconds 0 when it is not one.
struct session_expires {
    uint32_t seconds = 0;
    char refresher = 0;  // 'c' uac, 's' uas, 0 not said
};
session_expires parse_session_expires(std::string_view value);
// Shorter sessions are refused with 422 and this Min-SE (RFC 4028's least).
constexpr uint32_t kMinSessionExpiresS = 90;

}  // namespace ata::mg
