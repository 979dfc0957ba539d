#include "mg/sip.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "mg/media.hpp"
#include "mg/sip_guard.hpp"
#include "mg/sip_tls.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

// libre last: its headers define min and max, which no later header may meet.
extern "C" {
#include <re.h>
}
#undef min
#undef max

namespace ata::mg {
namespace {

struct call_rec {
    int id = 0;
    int line = -1;
    bool outgoing = false;
    bool answered = false;
    bool have_offer = false;   // an incoming INVITE came with SDP
    sipsess* sess = nullptr;
    call_media* media = nullptr;
    const char* end_why = nullptr;  // to be ended from the SIP side, outside libre's callback
    int end_scode = 0;              // and what an unanswered call's line is told (as a final answer)
    int64_t pinged_at = 0;          // a held call's last in-dialog OPTIONS
    // RFC 4028, when the peer asks for it: the interval, who refreshes, the last refresh, and
    // what our 200 says of it.
    uint32_t se_s = 0;
    bool we_refresh = false;
    int64_t refreshed_at = 0;
    std::string se_headers;
};

// A short message on its way out; kept for the answer (and to send it again with credentials).
struct message_out {
    int id = 0;
    std::string to;
    std::string headers;  // the identity, when the sender is not the From user
    std::string body;
    sip_dialog* dlg = nullptr;
    sip_auth* auth = nullptr;
    // Carried from one reply to the next, so that a server that keeps challenging is given up
    // instead of answered for ever.
    sip_loopstate loops{};
    ~message_out() {
        mem_deref(dlg);
        mem_deref(auth);
    }
};

struct sip_state {
    sip_settings cfg;
    voice_hooks voice;
    dnsc* dns = nullptr;
    sip* stack = nullptr;
    sipsess_sock* sock = nullptr;
    sip_lsnr* requests = nullptr;  // out-of-dialog requests other than INVITE: MESSAGE
    sipreg* reg = nullptr;
    sa laddr{};
    std::map<int, std::unique_ptr<call_rec>> calls;
    int next_id = 1;
    std::map<int, std::unique_ptr<message_out>> messages;
    int next_message = 1;
    int64_t refused_log_at = -kRefusalLogMs;
    unsigned refused_since = 0;
    bool registered = false;
    timer_handle reg_retry = nullptr;
    int reg_wait_ms = kRegisterRetryFirstMs;
    timer_handle call_watch = nullptr;
    struct tls* tls_ctx = nullptr;  // SIP_TRANSPORT tls
    bool tls_serving = false;       // with atamg's own certificate (SIP_CERTFILE)
};

// Null before sip_start and after sip_stop. dial, send_message and auth check for that; find and
// what builds on it need it set.
sip_state* S = nullptr;

// What this gateway speaks, told in OPTIONS answers and in its INVITEs and answers.
constexpr char kAllowHeader[] = "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO, MESSAGE\r\n";
constexpr char kAcceptHeader[] = "Accept: application/sdp, application/dtmf-relay, application/dtmf, text/plain\r\n";
constexpr char kSupportedHeader[] = "Supported: timer\r\n";

// libre's pl is a pointer and a length without a closing NUL, so it has to be copied before it can
// be used as a C string. An unset one gives "".
std::string text_of(const pl& p) { return std::string(p.p != nullptr ? p.p : "", p.l); }

// Every libre callback ends by letting the framework run what it made due, so that the timers
// it started are set on the loop's wake-up.
struct framework_turn {
    // Declared ahead of a callback's other locals, it is destroyed after them and on every return
    // path, so the framework runs once the callback's own work is done.
    ~framework_turn() {
        while (app_poll(0) > 0) {
        }
    }
};

// libre calls this when a server asks for credentials. The copies become libre's to free. Without
// a SIP_USER the error leaves the challenge unanswered, and the request fails with it.
int auth(char** user, char** pass, const char*, void*) {
    if (S == nullptr || S->cfg.user.empty()) return EAUTH;
    const int err = str_dup(user, S->cfg.user.c_str());
    return err != 0 ? err : str_dup(pass, S->cfg.password.c_str());
}

// Port 0 means that none was given. It is left out, which leaves the port to SIP's own rules: host
// "pbx" with port 5070 gives "sip:pbx:5070", with port 0 "sip:pbx".
std::string server_uri() {
    std::string u = "sip:" + S->cfg.server.host;
    if (S->cfg.server.port != 0) u += ":" + std::to_string(S->cfg.server.port);
    return u;
}

std::string uri_for(const std::string& user) {
    std::string u = "sip:" + user + "@" + S->cfg.server.host;
    if (S->cfg.server.port != 0) u += ":" + std::to_string(S->cfg.server.port);
    return u;
}

// The transport of requests to the server, as a URI parameter (none for UDP).
std::string transport_param() {
    if (S->cfg.transport == SIP_TRANSP_TCP) return ";transport=tcp";
    if (S->cfg.transport == SIP_TRANSP_TLS) return ";transport=tls";
    return "";
}

// The pointer holds until drop is called for the id. Null is an ordinary result here: it is how a
// callback learns that its call has ended.
call_rec* find(int id) {
    auto it = S->calls.find(id);
    return it != S->calls.end() ? it->second.get() : nullptr;
}

// Ends a call from our side and frees its record; an unknown id does nothing. The voice is
// detached first, while the media still exists. That happens for calls never attached too, so the
// hook must accept such media. The lines are not told: a caller that has to report the end does so
// itself, with an id it copied beforehand.
void drop(int id) {
    call_rec* c = find(id);
    if (c == nullptr) return;
    if (c->media != nullptr && S->voice.detach != nullptr) S->voice.detach(S->voice.ctx, c->media);
    // The session goes first: no callback of it may find the media gone.
    mem_deref(c->sess);
    c->sess = nullptr;
    media_destroy(c->media);
    S->calls.erase(id);
}

// Ends a call from this side: BYE (or CANCEL), the line released. Runs from the call watch, never
// inside one of the session's own callbacks.
void end_call(int id, const char* why, int scode) {
    call_rec* c = find(id);
    if (c == nullptr) return;
    ATA_LOG(FAILED, "FAILED: call %d ended: %s", id, why);
    const bool failed = c->outgoing && !c->answered;
    drop(id);
    if (failed) lines_failed(id, scode);
    else lines_closed(id);
}

// Marks a call to be ended at once, from the call watch.
void end_soon(call_rec* c, const char* why, int scode = 0) {
    if (c->end_why == nullptr) {
        c->end_why = why;
        c->end_scode = scode;
    }
    set_timer_interval(S->call_watch, 0);
    start_timer(S->call_watch, 1);
}

void on_ping_reply(int err, const sip_msg* msg, void* arg) {
    framework_turn turn;
    call_rec* c = find(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    if (c == nullptr) return;
    // A peer that answers at all is there, whatever it thinks of OPTIONS; one that never does, or
    // no longer knows the dialogue, is not.
    if (err != 0 || msg->scode == 408 || msg->scode == 481) end_soon(c, "the held peer does not answer");
}

int watch_calls(void*) {
    framework_turn turn;
    set_timer_interval(S->call_watch, kCallWatchMs);
    start_timer(S->call_watch, 1);
    const int64_t limit_ms = int64_t{S->cfg.rtp_timeout_s} * 1000;
    const int64_t now = now_ms();
    struct ending_call {
        int id;
        const char* why;
        int scode;
    };
    std::vector<ending_call> ending;
    for (auto& [id, c] : S->calls) {
        if (c->end_why != nullptr) {
            ending.push_back({id, c->end_why, c->end_scode});
            continue;
        }
        if (c->answered && c->sess != nullptr && c->se_s > 0) {
            const int64_t se_ms = int64_t{c->se_s} * 1000;
            if (c->we_refresh && now - c->refreshed_at >= se_ms / 2) {
                mbuf* desc = nullptr;
                if (media_offer(c->media, &desc) && sipsess_modify(c->sess, desc) == 0) c->refreshed_at = now;
                mem_deref(desc);
            } else if (!c->we_refresh && now - c->refreshed_at >= se_ms - std::min<int64_t>(32000, se_ms / 3)) {
                ending.push_back({id, "the peer did not refresh the session (RFC 4028)", 0});
                continue;
            }
        }
        if (limit_ms <= 0 || !c->answered || c->sess == nullptr) continue;
        if (media_expects_rtp(c->media)) {
            c->pinged_at = now;
            if (media_silent_ms(c->media) >= limit_ms) ending.push_back({id, "no RTP within SIP_RTP_TIMEOUT", 0});
            continue;
        }
        if (now - c->pinged_at < limit_ms) continue;
        c->pinged_at = now;
        sip_drequestf(nullptr, S->stack, true, "OPTIONS", sipsess_dialog(c->sess), 0, nullptr, nullptr,
                      on_ping_reply, reinterpret_cast<void*>(static_cast<intptr_t>(id)),
                      "Content-Length: 0\r\n\r\n");
    }
    for (const ending_call& e : ending) end_call(e.id, e.why, e.scode);
    return 0;
}

void on_key(void* arg, char key) {
    framework_turn turn;
    lines_key(static_cast<int>(reinterpret_cast<intptr_t>(arg)), key);
}

// Frames toward the peer on the media's own clock: the voice's, for a call on the module's line.
bool voice_source(void* arg, int16_t* frame) {
    call_rec* c = find(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    // A false makes the media send silence. That covers the other lines and an incoming call that
    // has no line yet (-1).
    if (c == nullptr || c->line != 0 || S->voice.source == nullptr) return false;
    return S->voice.source(S->voice.ctx, frame);
}

// Makes a record with running media. It enters the map only once the media exists, so after a null
// there is nothing to drop. Ids start at 1 and are not used twice, even when the media fails. The
// caller sets the line.
call_rec* new_call(bool outgoing) {
    auto c = std::make_unique<call_rec>();
    c->id = S->next_id++;
    c->outgoing = outgoing;
    media_hooks h;
    // The id itself travels in the pointer, not the address of the record; id_of turns it back.
    h.ctx = reinterpret_cast<void*>(static_cast<intptr_t>(c->id));
    h.key = on_key;
    h.source = voice_source;
    c->media = media_create(&S->laddr, h);
    if (c->media == nullptr) return nullptr;
    call_rec* raw = c.get();
    S->calls[c->id] = std::move(c);
    return raw;
}

// Called once a call is answered, in either direction, and after its line is set; drop undoes it.
void attach_voice(call_rec* c) {
    if (c->line == 0 && S->voice.attach != nullptr) S->voice.attach(S->voice.ctx, c->media);
}

bool has_sdp(const sip_msg* msg) {
    return msg != nullptr && mbuf_get_left(msg->mb) > 0 &&
           msg_ctype_cmp(&msg->ctyp, "application", "sdp");
}

// Callbacks of a session; arg is the call's id.
int id_of(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

int on_offer(mbuf** descp, const sip_msg* msg, void* arg) {
    framework_turn turn;
    call_rec* c = find(id_of(arg));
    if (c == nullptr) return EINVAL;
    c->refreshed_at = now_ms();  // a re-INVITE refreshes the session
    return media_take_offer(c->media, msg->mb, descp) ? 0 : EPROTO;
}

int on_answer(const sip_msg* msg, void* arg) {
    framework_turn turn;
    call_rec* c = find(id_of(arg));
    if (c == nullptr || !has_sdp(msg)) return 0;
    if (!media_take_answer(c->media, msg->mb)) {
        ATA_LOG(FAILED, "FAILED: SDP answer of call %d not usable", c->id);
        // Our offer went in the 200 of an INVITE without one: the ACK's answer is all there is.
        if (!c->outgoing && !media_ready(c->media)) end_soon(c, "the answer has no codec in common");
    }
    return 0;
}

void on_progress(const sip_msg* msg, void* arg) {
    framework_turn turn;
    call_rec* c = find(id_of(arg));
    if (c == nullptr) return;
    bool media = false;
    if (msg->scode == 183 && has_sdp(msg)) media = media_take_answer(c->media, msg->mb);
    ATA_LOG(INFO, "call %d: %u %s", c->id, msg->scode, text_of(msg->reason).c_str());
    if (msg->scode == 180 || msg->scode == 183) lines_progress(c->id, media);
}

void on_established(const sip_msg* msg, void* arg) {
    framework_turn turn;
    call_rec* c = find(id_of(arg));
    if (c == nullptr) return;
    if (c->outgoing && !c->answered && c->end_why == nullptr) {
        if (has_sdp(msg) && !media_ready(c->media)) media_take_answer(c->media, msg->mb);
        if (!media_ready(c->media)) {
            // Answered with nothing we can send or hear: ACKed by libre, ended with BYE, and
            // the GSM caller refused as by a final failure.
            end_soon(c, "the answer has no codec in common", 488);
            return;
        }
        c->answered = true;
        c->refreshed_at = now_ms();
        const sip_hdr* se = sip_msg_hdr(msg, SIP_HDR_SESSION_EXPIRES);
        if (se != nullptr) {
            const session_expires v = parse_session_expires(text_of(se->val));
            // The 200 names the refresher; without one, the one who asked (we) refreshes.
            c->se_s = v.seconds;
            c->we_refresh = v.refresher != 's';
        }
        ATA_LOG(INFO, "call %d answered (%s)", c->id, media_codec(c->media));
        attach_voice(c);
        lines_answered(c->id);
    }
}

void on_close(int err, const sip_msg* msg, void* arg) {
    framework_turn turn;
    const int id = id_of(arg);
    call_rec* c = find(id);
    if (c == nullptr) return;
    const int scode = msg != nullptr && !msg->req ? msg->scode : 0;
    ATA_LOG(INFO, "call %d closed: %s%s%u", id, err != 0 ? std::strerror(err) : "",
            err != 0 ? " " : "", scode);
    const bool failed = c->outgoing && !c->answered;
    drop(id);
    if (failed) lines_failed(id, scode);
    else lines_closed(id);
}

// Keys by SIP INFO, as some peers send them instead of RFC 4733 events.
void on_info(struct sip* stack, const sip_msg* msg, void* arg) {
    framework_turn turn;
    const std::string_view body(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
    char key = '\0';
    if (msg_ctype_cmp(&msg->ctyp, "application", "dtmf-relay")) key = info_key("dtmf-relay", body);
    else if (msg_ctype_cmp(&msg->ctyp, "application", "dtmf")) key = info_key("dtmf", body);
    sip_treply(nullptr, stack, msg, 200, "OK");
    if (key != '\0') lines_key(id_of(arg), key);
}

// One line per kRefusalLogMs at most, with the count since: a flood writes no more.
void log_refusal(const sip_msg* msg, uint16_t scode, const char* why) {
    ++S->refused_since;
    const int64_t now = now_ms();
    if (now - S->refused_log_at < kRefusalLogMs) return;
    char from[64] = "";
    sa_ntop(&msg->src, from, sizeof from);
    // The method as a token of at most 16 characters: a stranger's bytes stay out of the log.
    char method[17] = "";
    size_t n = 0;
    for (size_t i = 0; i < msg->met.l && n < 16; ++i) {
        const char ch = msg->met.p[i];
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-' || ch == '_') method[n++] = ch;
    }
    method[n] = '\0';
    if (scode == 0) ATA_LOG(FAILED, "FAILED: %s from %s discarded: %s (%u refused)", method, from, why, S->refused_since);
    else ATA_LOG(FAILED, "FAILED: %s from %s refused with %u: %s (%u refused)", method, from, scode, why, S->refused_since);
    S->refused_log_at = now;
    S->refused_since = 0;
}

// A refusal that keeps nothing behind: no transaction, so no retransmitted answer and no state
// for a sender that may never have sent it (a forged source).
void refuse(const sip_msg* msg, uint16_t scode, const char* reason, const char* why) {
    log_refusal(msg, scode, why);
    sip_reply(S->stack, msg, scode, reason);
}

// Judges by the IPv4 address the packet came from, not by what its headers say. All addresses
// compared are in host byte order. A server_ip of 0 means that the server did not resolve, and it
// must match nobody.
bool from_allowed(const sip_msg* msg) {
    if (sa_af(&msg->src) != AF_INET) return false;
    const uint32_t ip = sa_in(&msg->src);
    if (S->cfg.server_ip != 0 && ip == S->cfg.server_ip) return true;
    return allowed(S->cfg.allowed, ip);
}

// A registered account over UDP takes requests only at the Contact it registered.
bool token_required() { return S->cfg.do_register && S->cfg.transport == SIP_TRANSP_UDP; }

// The user of our Contact: the token for a registered account over UDP, so that the registrar's
// requests name it; else the account's user.
const char* contact_user() {
    if (token_required()) return contact_token().c_str();
    return S->cfg.user.empty() ? "atamg" : S->cfg.user.c_str();
}

bool collect_require(const sip_hdr* hdr, const sip_msg*, void* arg) {
    std::string& all = *static_cast<std::string*>(arg);
    if (!all.empty()) all += ',';
    all += text_of(hdr->val);
    return false;
}

// Whether a request out of any dialogue may go on: false when it was answered or dropped here.
// token: the request must name the Contact token (calls and messages, not pings).
bool screen(const sip_msg* msg, bool token) {
    if (msg->tp == SIP_TRANSP_UDP && !content_length_matches(text_of(msg->clen), mbuf_get_left(msg->mb))) {
        log_refusal(msg, 0, "Content-Length is not the body's");
        return false;
    }
    if (!from_allowed(msg)) {
        refuse(msg, 403, "Forbidden", "not SIP_SERVER or SIP_ALLOWED");
        return false;
    }
    if (token && token_required() && pl_strcmp(&msg->uri.user, contact_token().c_str()) != 0) {
        refuse(msg, 403, "Forbidden", "not at the registered Contact");
        return false;
    }
    std::string require;
    sip_msg_hdr_apply(msg, true, SIP_HDR_REQUIRE, collect_require, &require);
    const std::string unknown = unsupported_options(require);
    if (!unknown.empty()) {
        sip_treplyf(nullptr, nullptr, S->stack, msg, false, 420, "Bad Extension",
                    "Unsupported: %s\r\n%sContent-Length: 0\r\n\r\n", unknown.c_str(), kSupportedHeader);
        return false;
    }
    return true;
}

// SIP_INBOUND_AUTH: a trunk's request carries the answer to a challenge of ours, for SIP_USER and
// SIP_PASSWORD; without one it is challenged (statelessly: a sender that never sees the challenge
// cannot answer it).
constexpr char kRealm[] = "atamg";

bool authenticated(const sip_msg* msg) {
    if (!S->cfg.inbound_auth) return true;
    char peer[64] = "";
    sa_ntop(&msg->src, peer, sizeof peer);
    const int64_t now_s = now_ms() / 1000;
    const sip_hdr* h = sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION);
    httpauth_digest_resp r{};
    if (h != nullptr && httpauth_digest_response_decode(&r, &h->val) == 0) {
        auto v = [](const pl& p) { return std::string_view(p.p != nullptr ? p.p : "", p.l); };
        const digest_answer a{v(r.username), v(r.realm), v(r.nonce), v(r.uri), v(r.response), v(r.qop), v(r.nc), v(r.cnonce)};
        if (a.realm == kRealm && nonce_fresh(a.nonce, now_s, peer) &&
            digest_matches(a, v(msg->met), S->cfg.user, S->cfg.password))
            return true;
        log_refusal(msg, 401, "the digest answer is wrong or stale");
    }
    const std::string nonce = make_nonce(now_s, peer);
    sip_replyf(S->stack, msg, 401, "Unauthorized",
               "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n",
               kRealm, nonce.c_str());
    return false;
}

void on_connect(const sip_msg* msg, void*) {
    framework_turn turn;
    if (!screen(msg, true) || !authenticated(msg)) return;
    const std::string user = text_of(msg->uri.user);
    std::string number;
    // The account's own user (or the Contact token the registrar routes it by) rings a line for
    // two-stage dialling; any other user is the number to dial.
    if (user != S->cfg.user && !(token_required() && user == contact_token())) {
        number = number_of_user(user);
        if (number.empty()) {
            sip_treply(nullptr, S->stack, msg, 404, "Not Found");
            return;
        }
        if (!dial_allowed(S->cfg.dial_allowed, number)) {
            log_refusal(msg, 403, "the number is not in SIP_DIAL_ALLOWED");
            sip_treply(nullptr, S->stack, msg, 403, "Forbidden");
            return;
        }
    }
    session_expires se;
    if (const sip_hdr* h = sip_msg_hdr(msg, SIP_HDR_SESSION_EXPIRES); h != nullptr) {
        se = parse_session_expires(text_of(h->val));
        if (se.seconds != 0 && se.seconds < kMinSessionExpiresS) {
            sip_treplyf(nullptr, nullptr, S->stack, msg, false, 422, "Session Interval Too Small",
                        "Min-SE: %u\r\nContent-Length: 0\r\n\r\n", kMinSessionExpiresS);
            return;
        }
    }
    call_rec* c = new_call(false);
    if (c == nullptr) {
        sip_treply(nullptr, S->stack, msg, 503, "Service Unavailable");
        return;
    }
    if (se.seconds != 0) {
        // A peer that supports timers refreshes unless it asks us to; one that does not leaves
        // it to us (the proxy that asked expects someone to).
        const bool peer_can = sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "timer");
        c->se_s = se.seconds;
        c->we_refresh = !peer_can || se.refresher == 's';
        c->se_headers = "Session-Expires: " + std::to_string(se.seconds) + (c->we_refresh ? ";refresher=uas\r\n" : ";refresher=uac\r\n");
        if (peer_can) c->se_headers += "Require: timer\r\n";
    }
    mbuf* answer = nullptr;
    if (has_sdp(msg)) {
        c->have_offer = true;
        if (!media_take_offer(c->media, msg->mb, &answer)) {
            drop(c->id);
            sip_treply(nullptr, S->stack, msg, 488, "Not Acceptable Here");
            return;
        }
        mem_deref(answer);
    }
    const int line = lines_offer(c->id, number);
    if (line < 0) {
        drop(c->id);
        sip_treply(nullptr, S->stack, msg, 486, "Busy Here");
        return;
    }
    c->line = line;
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(c->id));
    const int err = sipsess_accept(&c->sess, S->sock, msg, 180, "Ringing", contact_user(),
                                   "application/sdp", nullptr, auth, nullptr, false, on_offer,
                                   on_answer, on_established, on_info, nullptr, on_close, arg, nullptr);
    if (err != 0) {
        ATA_LOG(FAILED, "FAILED: incoming call not accepted: %s", std::strerror(err));
        const int id = c->id;
        drop(id);
        lines_closed(id);
        return;
    }
    ATA_LOG(INFO, "call %d from %s to line %d%s%s", c->id, text_of(msg->from.auri).c_str(), line,
            number.empty() ? "" : ", number ", number.c_str());
}

// A proxy's or a peer's ping: 200 while an incoming call could be taken, 503 while none could,
// so that a proxy routes around this gateway. Within a call the call is there: 200.
void answer_options(const sip_msg* msg) {
    const bool ready = pl_isset(&msg->to.tag) || lines_can_take_call();
    sip_treplyf(nullptr, nullptr, S->stack, msg, false, ready ? 200 : 503, ready ? "OK" : "Service Unavailable",
                "%s%s%sContent-Length: 0\r\n\r\n", kAllowHeader, kAcceptHeader, kSupportedHeader);
}

// Requests other than those of a call: OPTIONS, and MESSAGE (RFC 3428), a short message from
// the VoIP side for the daemon to send as an SMS.
bool on_request(const sip_msg* msg, void*) {
    const bool options = pl_strcmp(&msg->met, "OPTIONS") == 0;
    if (!options && pl_strcmp(&msg->met, "MESSAGE") != 0) {
        if (from_allowed(msg)) return false;  // libre's own answer (501)
        framework_turn turn;
        refuse(msg, 403, "Forbidden", "not SIP_SERVER or SIP_ALLOWED");
        return true;
    }
    framework_turn turn;
    if (!screen(msg, !options) || (!options && !authenticated(msg))) return true;
    if (options) {
        answer_options(msg);
        return true;
    }
    pl charset{};
    const bool plain = msg_ctype_cmp(&msg->ctyp, "text", "plain") &&
                       (msg_param_decode(&msg->ctyp.params, "charset", &charset) != 0 ||
                        pl_strcasecmp(&charset, "utf-8") == 0 || pl_strcasecmp(&charset, "us-ascii") == 0);
    if (!plain) {
        sip_treplyf(nullptr, nullptr, S->stack, msg, false, 415, "Unsupported Media Type",
                    "Accept: text/plain;charset=UTF-8\r\nContent-Length: 0\r\n\r\n");
        return true;
    }
    const std::string_view text(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
    const sip_answer a = lines_message(number_of_user(text_of(msg->uri.user)), text_of(msg->from.uri.user), text);
    sip_treply(nullptr, S->stack, msg, a.code, a.reason);
    return true;
}

// Declared ahead because the reply handler sends the request again, and the request names the
// reply handler.
int send_message_request(message_out* m);

void on_message_reply(int err, const sip_msg* msg, void* arg) {
    framework_turn turn;
    auto it = S->messages.find(id_of(arg));
    if (it == S->messages.end()) return;
    message_out* m = it->second.get();
    if (err == 0 && msg->scode < 200) return;
    if (err == 0 && (msg->scode == 401 || msg->scode == 407) && !sip_request_loops(&m->loops, msg->scode) &&
        sip_auth_authenticate(m->auth, msg) == 0 && send_message_request(m) == 0)
        return;
    if (err != 0) ATA_LOG(FAILED, "FAILED: message to %s: %s", m->to.c_str(), std::strerror(err));
    else if (msg->scode >= 300)
        ATA_LOG(FAILED, "FAILED: message to %s: %u %s", m->to.c_str(), msg->scode, text_of(msg->reason).c_str());
    else ATA_LOG(INFO, "message to %s delivered: %u", m->to.c_str(), msg->scode);
    S->messages.erase(it);
}

// The body goes out by pointer and length, and Content-Length counts bytes, not characters:
// "Grüße" is 7. The extra headers bring their own line ends, so an empty string adds nothing.
int send_message_request(message_out* m) {
    // The request lives in libre until its final answer, which finds the message by its id.
    return sip_drequestf(nullptr, S->stack, true, "MESSAGE", m->dlg, 0, m->auth, nullptr, on_message_reply,
                         reinterpret_cast<void*>(static_cast<intptr_t>(m->id)),
                         "%sContent-Type: text/plain;charset=UTF-8\r\nContent-Length: %zu\r\n\r\n%b",
                         m->headers.c_str(), m->body.size(), m->body.data(), m->body.size());
}

int start_register();

// A new registration in place of the one that failed, in two steps outside its handler: the
// old one goes first (it takes its binding back from the registrar), the new one follows once
// that is done, so that the two never cross at the registrar.
int retry_register(void*) {
    stop_timer(S->reg_retry);
    // The first pass finds the failed registration, drops it and sets the timer again. The second
    // finds S->reg null and registers anew.
    if (S->reg != nullptr) {
        S->reg = static_cast<sipreg*>(mem_deref(S->reg));
        set_timer_interval(S->reg_retry, kRegisterHandOverMs);
        start_timer(S->reg_retry, 1);
        return 0;
    }
    start_register();
    return 0;
}

void on_register(int err, const sip_msg* msg, void*) {
    framework_turn turn;
    const bool ok = err == 0 && msg != nullptr && msg->scode >= 200 && msg->scode < 300;
    if (ok != S->registered) {
        if (ok) ATA_LOG(INFO, "registered with %s", S->cfg.server.host.c_str());
        else if (err != 0) ATA_LOG(FAILED, "FAILED: registration with %s: %s", S->cfg.server.host.c_str(), std::strerror(err));
        else ATA_LOG(FAILED, "FAILED: registration with %s: %u %s", S->cfg.server.host.c_str(),
                     msg != nullptr ? msg->scode : 0, msg != nullptr ? text_of(msg->reason).c_str() : "");
    }
    S->registered = ok;
    lines_set_login(ok);
    if (ok) {
        S->reg_wait_ms = kRegisterRetryFirstMs;
        return;
    }
    if (timer_is_running(S->reg_retry)) return;
    ATA_LOG(INFO, "registration tried again in %d s", S->reg_wait_ms / 1000);
    set_timer_interval(S->reg_retry, S->reg_wait_ms);
    start_timer(S->reg_retry, 1);
    S->reg_wait_ms = std::min(2 * S->reg_wait_ms, kRegisterRetryMaxMs);
}

int start_register() {
    const std::string reg_uri = server_uri() + transport_param();
    const std::string aor = uri_for(S->cfg.user);
    const int err = sipreg_register(&S->reg, S->stack, reg_uri.c_str(), aor.c_str(), nullptr, aor.c_str(),
                                    kRegisterExpires, contact_user(), nullptr, 0, 0, auth, nullptr,
                                    false, on_register, nullptr, nullptr, nullptr);
    if (err != 0) ATA_LOG(FAILED, "FAILED: registration: %s", std::strerror(err));
    return err;
}

// Nothing waits for the stack to finish, as sip_stop closes it by force after the loop has ended.
void on_exit(void*) {}

// The local address toward the server: what the routing table picks for it.
bool local_address(uint32_t toward, sa* out) {
    if (toward == 0) return net_default_source_addr_get(AF_INET, out) == 0;
    // Connecting a datagram socket sends nothing. It only makes the kernel choose a route, and
    // getsockname then tells the source address that belongs to it.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(toward);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0;
    close(fd);
    if (ok) sa_set_in(out, ntohl(me.sin_addr.s_addr), 0);
    return ok;
}

// Gives the first IPv4 address in host byte order, or 0. A literal address needs no lookup.
// getaddrinfo blocks, which is acceptable while the settings are read, before the loop runs.
uint32_t resolve(const std::string& host) {
    uint32_t ip = 0;
    if (parse_ipv4(host, &ip)) return ip;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return 0;
    ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return ip;
}

class lines_port final : public sip_calls {
public:
    int dial(int line, std::string_view number, std::string_view caller) override {
        if (S == nullptr || !S->cfg.have_server) {
            ATA_LOG(FAILED, "FAILED: no SIP_SERVER: call to %.*s not placed", static_cast<int>(number.size()), number.data());
            return -1;
        }
        call_rec* c = new_call(true);
        if (c == nullptr) return -1;
        c->line = line;
        mbuf* offer = nullptr;
        if (!media_offer(c->media, &offer)) {
            drop(c->id);
            return -1;
        }
        const std::string to = uri_for(user_of_number(number)) + transport_param();
        const std::string me = S->cfg.user.empty() ? "gsm" : S->cfg.user;
        // A trunk names the GSM caller as the sender; a registered account keeps its own user
        // and names the caller in the identity headers.
        const std::string from_user = !S->cfg.do_register && !caller.empty() ? std::string(caller) : me;
        const std::string from = uri_for(from_user);
        std::string ident;
        if (!caller.empty()) {
            const std::string id = uri_for(std::string(caller));
            ident = "P-Asserted-Identity: <" + id + ">\r\nRemote-Party-ID: <" + id +
                    ">;party=calling;screen=yes;privacy=off\r\n";
        }
        const std::string name(caller);
        void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(c->id));
        const int err = sipsess_connect(&c->sess, S->sock, to.c_str(), name.empty() ? nullptr : name.c_str(),
                                        from.c_str(), contact_user(), nullptr, 0, "application/sdp", offer,
                                        auth, nullptr, false, on_offer, on_answer, on_progress,
                                        on_established, on_info, nullptr, on_close, arg, "%s%s%s",
                                        kAllowHeader, kSupportedHeader, ident.c_str());
        mem_deref(offer);
        if (err != 0) {
            ATA_LOG(FAILED, "FAILED: INVITE to %s: %s", to.c_str(), std::strerror(err));
            drop(c->id);
            return -1;
        }
        ATA_LOG(INFO, "call %d: line %d dials %s", c->id, line, to.c_str());
        return c->id;
    }
    void answer(int id) override {
        call_rec* c = find(id);
        if (c == nullptr || c->sess == nullptr) return;
        mbuf* desc = nullptr;
        // Our answer to the INVITE's offer, or our offer when it came without one.
        const int err = sdp_encode_for(c, &desc);
        if (err == 0)
            sipsess_answer(c->sess, 200, "OK", desc, "%s%s%s", kAllowHeader, kSupportedHeader, c->se_headers.c_str());
        mem_deref(desc);
        c->answered = true;
        c->refreshed_at = now_ms();
        attach_voice(c);
    }
    void reject(int id, int scode) override {
        call_rec* c = find(id);
        if (c == nullptr) return;
        if (c->sess != nullptr)
            sipsess_reject(c->sess, static_cast<uint16_t>(scode),
                           scode == 486 ? "Busy Here" : scode == 480 ? "Temporarily Unavailable" : "Service Unavailable",
                           nullptr);
        drop(id);
    }
    void hang_up(int id) override { drop(id); }
    void send_message(std::string_view to_number, std::string_view sender, std::string_view text) override {
        if (S == nullptr || !S->cfg.have_server) {
            ATA_LOG(FAILED, "FAILED: no SIP_SERVER: message to %.*s not sent", static_cast<int>(to_number.size()), to_number.data());
            return;
        }
        const std::string to = uri_for(user_of_number(to_number)) + transport_param();
        auto m = std::make_unique<message_out>();
        m->id = S->next_message++;
        m->to = to;
        m->body = std::string(text);
        // As for calls: a trunk names the sender as the From user, a registered account keeps
        // its own and names the sender in the identity.
        const std::string me = S->cfg.user.empty() ? "gsm" : S->cfg.user;
        const std::string sender_user = uri_user_of(sender);
        const std::string from = uri_for(!S->cfg.do_register && !sender_user.empty() ? sender_user : me);
        if (!sender_user.empty()) m->headers = "P-Asserted-Identity: <" + uri_for(sender_user) + ">\r\n";
        const std::string name = display_name_of(sender);
        int err = sip_dialog_alloc(&m->dlg, to.c_str(), to.c_str(), name.empty() ? nullptr : name.c_str(),
                                   from.c_str(), nullptr, 0);
        if (err == 0) err = sip_auth_alloc(&m->auth, auth, nullptr, false);
        if (err == 0) err = send_message_request(m.get());
        if (err != 0) {
            ATA_LOG(FAILED, "FAILED: message to %s: %s", to.c_str(), std::strerror(err));
            return;
        }
        ATA_LOG(INFO, "message %d to %s sent", m->id, to.c_str());
        S->messages[m->id] = std::move(m);
    }
    void send_key(int id, char key) override {
        call_rec* c = find(id);
        if (c != nullptr) media_send_key(c->media, key);
    }

private:
    static int sdp_encode_for(call_rec* c, mbuf** desc) {
        if (c->have_offer) {
            // The answer to the INVITE's offer, encoded again from the negotiated session.
            return media_answer_again(c->media, desc) ? 0 : EPROTO;
        }
        return media_offer(c->media, desc) ? 0 : EPROTO;
    }
};

lines_port the_port;

}  // namespace

sip_settings sip_read_settings() {
    sip_settings s;
    auto get = [](const char* key) {
        const char* v = getsyscfg(key);
        return std::string(v != nullptr ? v : "");
    };
    const std::string server = get("SIP_SERVER");
    if (!server.empty()) {
        if (parse_host_port(server, &s.server)) {
            s.have_server = true;
            s.server_ip = resolve(s.server.host);
            if (s.server_ip == 0) ATA_LOG(FAILED, "FAILED: SIP_SERVER %s does not resolve", s.server.host.c_str());
        } else {
            ATA_LOG(FAILED, "FAILED: SIP_SERVER \"%s\" is not host[:port]", server.c_str());
        }
    }
    s.user = get("SIP_USER");
    s.password = get("SIP_PASSWORD");
    const int32_t port = syscfg_number("SIP_PORT");
    s.port = getsyscfg("SIP_PORT") == nullptr ? 5060 : static_cast<uint16_t>(port > 0 && port < 65536 ? port : 5060);
    s.do_register = get("SIP_REGISTER") != "0";
    s.allowed = parse_allowed(get("SIP_ALLOWED"));
    s.inbound_auth = get("SIP_INBOUND_AUTH") == "1";
    s.dial_allowed = get("SIP_DIAL_ALLOWED");
    const std::string transport = get("SIP_TRANSPORT");
    if (transport == "tcp") s.transport = SIP_TRANSP_TCP;
    else if (transport == "tls") s.transport = SIP_TRANSP_TLS;
    else if (!transport.empty() && transport != "udp")
        ATA_LOG(FAILED,
            "FAILED: SIP_TRANSPORT \"%s\" is none of udp, tcp, tls: udp", transport.c_str());
    s.cafile = get("SIP_CAFILE");
    s.certfile = get("SIP_CERTFILE");
    if (!s.certfile.empty() && s.transport != SIP_TRANSP_TLS)
        ATA_LOG(TRACE, "WARNING: SIP_CERTFILE is for SIP_TRANSPORT tls: not used");
    if (s.inbound_auth && (s.user.empty() || s.password.empty()))
        ATA_LOG(FAILED, "FAILED: SIP_INBOUND_AUTH needs SIP_USER and SIP_PASSWORD: every INVITE is challenged in vain");
    if (!s.do_register && s.transport == SIP_TRANSP_UDP && !s.inbound_auth)
        ATA_LOG(TRACE, "WARNING: a trunk over UDP without SIP_INBOUND_AUTH trusts the source addresses of its packets");
    if (getsyscfg("SIP_RTP_TIMEOUT") != nullptr) {
        const int32_t t = syscfg_number("SIP_RTP_TIMEOUT");
        s.rtp_timeout_s = t >= 0 && t <= 3600 ? t : 30;
    }
    for (const std::string& w : s.allowed.bad) ATA_LOG(FAILED, "FAILED: SIP_ALLOWED: \"%s\" is no IPv4 address or range", w.c_str());
    if (s.do_register && (!s.have_server || s.user.empty()))
        ATA_LOG(FAILED,
            "FAILED: registering needs SIP_SERVER and SIP_USER: the lines stay logged out");
    if (!s.have_server && s.allowed.ranges.empty())
        ATA_LOG(INFO, "neither SIP_SERVER nor SIP_ALLOWED: every incoming call is refused");
    return s;
}

// The one transport of SIP_TRANSPORT; TLS on the context of mg/sip_tls.
int add_transport() {
    const auto tp = static_cast<sip_transp>(S->cfg.transport);
    if (tp != SIP_TRANSP_TLS) return sip_transp_add(S->stack, tp, &S->laddr);
    const tls_settings t{S->cfg.cafile, S->cfg.certfile, S->cfg.server.host};
    const int err = sip_tls_alloc(&S->tls_ctx, t, &S->tls_serving);
    return err != 0 ? err : sip_transp_add(S->stack, SIP_TRANSP_TLS, &S->laddr, S->tls_ctx);
}

int sip_start(const sip_settings& cfg, const voice_hooks& voice) {
    S = new sip_state{};
    S->cfg = cfg;
    S->voice = voice;
    if (!local_address(cfg.server_ip, &S->laddr)) {
        ATA_LOG(FAILED, "FAILED: no local address for SIP");
        return -1;
    }
    sa_set_port(&S->laddr, cfg.port);
    sa nsv[4];
    uint32_t nsn = 4;
    char domain[64] = "";
    if (dns_srv_get(domain, sizeof domain, nsv, &nsn) != 0) nsn = 0;
    int err = dnsc_alloc(&S->dns, nullptr, nsv, nsn);
    if (err == 0) err = sip_alloc(&S->stack, S->dns, 32, 32, 32, "atamg " ATA_VERSION, on_exit, nullptr);
    if (err == 0) err = add_transport();
    if (err == 0) err = sipsess_listen(&S->sock, S->stack, 32, on_connect, nullptr);
    if (err == 0) err = sip_listen(&S->requests, S->stack, true, on_request, nullptr);
    if (err != 0) {
        char where[64] = "";
        sa_ntop(&S->laddr, where, sizeof where);
        ATA_LOG(FAILED, "FAILED: SIP on %s:%u: %s", where, cfg.port, std::strerror(err));
        return -1;
    }
    char where[64] = "";
    sa_ntop(&S->laddr, where, sizeof where);
    S->call_watch = create_timer(kCallWatchMs, nullptr, watch_calls);
    start_timer(S->call_watch, 1);
    ATA_LOG(INFO, "SIP on %s:%u over %s, server %s, %s", where, cfg.port,
            sip_transp_name(static_cast<sip_transp>(cfg.transport)),
            cfg.have_server ? cfg.server.host.c_str() : "(none)",
            cfg.do_register ? "registering" : "a trunk");
    if (S->tls_serving)
        ATA_LOG(INFO, "TLS connections taken on port %u with the certificate of SIP_CERTFILE %s", cfg.port,
                cfg.certfile.c_str());
    if (!cfg.do_register) {
        lines_set_login(true);
        return 0;
    }
    if (!cfg.have_server || cfg.user.empty()) return 0;
    S->reg_retry = create_timer(kRegisterRetryFirstMs, nullptr, retry_register);
    start_register();
    return 0;
}

void sip_stop() {
    if (S == nullptr) return;
    while (!S->calls.empty()) drop(S->calls.begin()->first);
    S->reg = static_cast<sipreg*>(mem_deref(S->reg));
    destroy_timer(S->reg_retry);
    destroy_timer(S->call_watch);
    sipsess_close_all(S->sock);
    S->sock = static_cast<sipsess_sock*>(mem_deref(S->sock));
    S->requests = static_cast<sip_lsnr*>(mem_deref(S->requests));
    sip_close(S->stack, true);
    S->stack = static_cast<sip*>(mem_deref(S->stack));
    S->dns = static_cast<dnsc*>(mem_deref(S->dns));
    S->tls_ctx = static_cast<struct tls*>(mem_deref(S->tls_ctx));
    delete S;
    S = nullptr;
}

sip_calls* sip_lines_port() { return &the_port; }

}  // namespace ata::mg
