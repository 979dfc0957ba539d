// What atamg checks of a SIP request before it may become a GSM call: tables of the readers, and
// the digest and nonces against an answer computed as a client computes it (RFC 2617's own
// example included).
#include <gtest/gtest.h>

#include <string>

#include "mg/sip_guard.hpp"

namespace {

using ata::mg::content_length_matches;
using ata::mg::dial_allowed;
using ata::mg::unsupported_options;

TEST(sip_guard, content_length_over_udp) {
    struct row {
        const char* clen;
        size_t body;
        bool ok;
    };
    const row rows[] = {
        {"", 0, true},        // none: UDP takes the datagram's end
        {"0", 0, true},       {" 120 ", 120, true}, {"120", 119, false},  // the datagram was cut
        {"119", 120, false},  // bytes beyond the body: something else
        {"12a", 12, false},   {"-1", 0, false},     {"99999999999999999999", 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.clen);
        EXPECT_EQ(content_length_matches(r.clen, r.body), r.ok);
    }
}

TEST(sip_guard, unknown_requires_are_named_back) {
    struct row {
        const char* require;
        const char* unsupported;
    };
    const row rows[] = {
        {"", ""},
        {"timer", ""},
        {"Timer , timer", ""},
        {"100rel", "100rel"},
        {"timer,100rel, precondition", "100rel, precondition"},
        {"x\r\nInjected: 1", "xInjected1"},  // only a token's characters go back
        {" , ,", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.require);
        EXPECT_EQ(unsupported_options(r.require), r.unsupported);
    }
}

TEST(sip_guard, dial_map) {
    struct row {
        const char* map;
        const char* number;
        bool allowed;
    };
    const row rows[] = {
        {"", "09001234567", true},  // no map: as before
        {"  ", "0900", true},
        {"0[1-8]xx|112", "0123", true},
        {"0[1-8]xx|112", "0923", false},
        {"0[1-8]xx|112", "012", false},     // short of the rule
        {"0[1-8]xx|112", "01234", false},   // beyond it
        {"0[1-8]xx|112", "112", true},
        {"00x.|112", "0049301234", true},   // an open rule takes the longer numbers
        {"00x.|112", "0900", false},
        {"0123:0049123|", "0123", true},    // a rule's rewriting part is not the pattern
        {"0123:0049123|", "0049123", false},
        {"[0-9", "0", false},               // an unclosed set matches nothing
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.map) + " / " + r.number);
        EXPECT_EQ(dial_allowed(r.map, r.number), r.allowed);
    }
}

TEST(sip_guard, contact_token_is_long_and_plain) {
    const std::string& t = ata::mg::contact_token();
    EXPECT_EQ(t.size(), 20u);
    for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << t;
    EXPECT_EQ(&t, &ata::mg::contact_token());  // one per run
}

TEST(sip_guard, nonces_are_good_for_their_peer_and_their_life_only) {
    const std::string n = ata::mg::make_nonce(1000, "127.0.0.1");
    EXPECT_TRUE(ata::mg::nonce_fresh(n, 1000, "127.0.0.1"));
    EXPECT_TRUE(ata::mg::nonce_fresh(n, 1000 + ata::mg::kNonceLifeS, "127.0.0.1"));
    EXPECT_FALSE(ata::mg::nonce_fresh(n, 1001 + ata::mg::kNonceLifeS, "127.0.0.1"));
    EXPECT_FALSE(ata::mg::nonce_fresh(n, 999, "127.0.0.1"));  // from the future
    EXPECT_FALSE(ata::mg::nonce_fresh(n, 1000, "127.0.0.2"));
    std::string forged = n;
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_FALSE(ata::mg::nonce_fresh(forged, 1000, "127.0.0.1"));
    // A later time stamp with the old MAC.
    EXPECT_FALSE(ata::mg::nonce_fresh("3f0" + n.substr(n.find('.')), 1008, "127.0.0.1"));
    for (const char* junk : {"", ".", "zz.00", "3e8", "3e8.", "11111111111111111.00"})
        EXPECT_FALSE(ata::mg::nonce_fresh(junk, 1000, "127.0.0.1")) << junk;
}

TEST(sip_guard, digest_answers) {
    // RFC 2617 3.5's example (qop=auth), and the same without qop computed by hand.
    ata::mg::digest_answer a{"Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                             "/dir/index.html", "6629fae49393a05397450978507c4ef1", "auth", "00000001",
                             "0a4f113b"};
    EXPECT_TRUE(ata::mg::digest_matches(a, "GET", "Mufasa", "Circle Of Life"));
    EXPECT_FALSE(ata::mg::digest_matches(a, "GET", "Mufasa", "Circle of Life"));
    EXPECT_FALSE(ata::mg::digest_matches(a, "POST", "Mufasa", "Circle Of Life"));
    EXPECT_FALSE(ata::mg::digest_matches(a, "GET", "mufasa", "Circle Of Life"));
    a.response = "6629FAE49393A05397450978507C4EF1";  // hex in capitals is the same answer
    EXPECT_TRUE(ata::mg::digest_matches(a, "GET", "Mufasa", "Circle Of Life"));
    a.qop = "auth-int";
    EXPECT_FALSE(ata::mg::digest_matches(a, "GET", "Mufasa", "Circle Of Life"));
    // No qop: MD5(HA1:nonce:HA2) of user gw, realm atamg, password pw, INVITE sip:0123@h.
    ata::mg::digest_answer b{"gw", "atamg", "abc", "sip:0123@h", "", "", "", ""};
    b.response = "0654d54a1182fcdc169497bf7c00bc55";
    EXPECT_TRUE(ata::mg::digest_matches(b, "INVITE", "gw", "pw"));
    EXPECT_FALSE(ata::mg::digest_matches(b, "ACK", "gw", "pw"));
    b.response = "0654d54a1182fcdc169497bf7c00bc5";  // one digit short
    EXPECT_FALSE(ata::mg::digest_matches(b, "INVITE", "gw", "pw"));
    b.response = "";
    EXPECT_FALSE(ata::mg::digest_matches(b, "INVITE", "gw", "pw"));
}

}  // namespace

namespace {

TEST(sip_guard, keys_by_sip_info) {
    struct row {
        const char* subtype;
        const char* body;
        char key;
    };
    const row rows[] = {
        {"dtmf-relay", "Signal=5\r\nDuration=160\r\n", '5'},
        {"dtmf-relay", "Duration=100\r\nSignal= #\r\n", '#'},
        {"DTMF-Relay", "signal=*\n", '*'},
        {"dtmf-relay", "Signal=11\r\n", '#'},  // by its event code
        {"dtmf-relay", "Signal=12\r\n", 'A'},
        {"dtmf-relay", "Signal=d\r\n", 'D'},
        {"dtmf-relay", "Signal=55\r\n", '\0'},
        {"dtmf-relay", "Signal=\r\n", '\0'},
        {"dtmf-relay", "Duration=160\r\n", '\0'},
        {"dtmf-relay", "", '\0'},
        {"dtmf", "7", '7'},
        {"dtmf", " 9\r\n", '9'},
        {"dtmf", "E", '\0'},
        {"dtmf", "\x1a", '\0'},
        {"plain", "5", '\0'},  // another type names no key
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.subtype) + ": " + r.body);
        EXPECT_EQ(ata::mg::info_key(r.subtype, r.body), r.key);
    }
}

TEST(sip_guard, session_expires_values) {
    struct row {
        const char* value;
        uint32_t seconds;
        char refresher;
    };
    const row rows[] = {
        {"1800", 1800, 0},
        {"1800;refresher=uac", 1800, 'c'},
        {" 90 ; refresher = UAS ", 90, 's'},
        {"600;foo=bar;refresher=uac", 600, 'c'},
        {"600;refresher=nobody", 600, 0},
        {"", 0, 0},
        {"abc", 0, 0},
        {"-5", 0, 0},
        {"99999999999", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        const ata::mg::session_expires v = ata::mg::parse_session_expires(r.value);
        EXPECT_EQ(v.seconds, r.seconds);
        EXPECT_EQ(v.refresher, r.refresher);
    }
}

}  // namespace
