// The lines of atamg: what a line's daemon messages ask of the SIP side and what the SIP side's
// news becomes on the line's link, call by call. The SIP stack is behind sip_calls (libre in the
// program, a double in tests); the line sends through link_send.
#pragma once

#include <cstdint>
#include <string_view>

#include "mg/link.hpp"

namespace ata::mg {

// What a line asks of the SIP side. Call ids are the SIP side's, > 0.
struct sip_calls {
    virtual ~sip_calls() = default;
    // An INVITE to number with caller as the calling identity (may be empty): the call's id, or
    // -1 when it could not be placed.
    virtual int dial(int line, std::string_view number, std::string_view caller) = 0;
    virtual void answer(int call) = 0;               // 200 to an incoming call
    virtual void reject(int call, int scode) = 0;    // a final answer to an unanswered one
    virtual void hang_up(int call) = 0;              // CANCEL or BYE, whichever fits
    virtual void send_key(int call, char key) = 0;   // an RFC 4733 event
    // A received short message the daemon relays: a SIP MESSAGE to the number to, sent by sender
    // (a number, a name, or empty).
    virtual void send_message(std::string_view to, std::string_view sender, std::string_view text) = 0;
};

// The final answer to a SIP request.
struct sip_answer {
    uint16_t code;
    const char* reason;
};

enum class line_state : uint8_t {
    idle,        // on hook, no call
    off_hook,    // the daemon took the line; the number to dial is awaited
    calling,     // an INVITE out, no final answer yet
    ringing_in,  // an incoming call offered to the daemon, not answered
    connected,   // a call up, either way
};
const char* line_state_name(line_state s);

// An outgoing call that rings this long is given up; so is an incoming one the daemon neither
// answers nor refuses.
constexpr int kRingLimitMs = 180000;

// Sets up count lines (at most kMaxLines) over sip; the links must be opened by the caller with
// lines_link_hook. Lines start logged out.
void lines_init(int count, sip_calls* sip);
void lines_shutdown();  // every call ended, timers gone
int lines_count();
line_state lines_state(int line);
// The link hook: the daemon's datagrams to the lines.
void lines_link_hook(void* ctx, int line, std::string_view text, bool fresh);

// The link's watch (link_watch): a daemon gone ends the line's call on the SIP side (BYE, or a
// 503 to one ringing) and leaves the line idle; one back is told the login again.
void lines_presence_hook(void* ctx, int line, bool present);

// News from the SIP side.
// Registration (or a trunk's start): every line reports "SVRD" or "RSIP" when it changes, and
// again to a daemon that started afresh.
void lines_set_login(bool in);
bool lines_login();
// An incoming call for number (empty: the lines' own user, two-stage dialling). Returns the line
// that took it, or -1 when none is free (the SIP side answers 486).
int lines_offer(int call, std::string_view number);
void lines_progress(int call, bool early_media);  // 180, or 183 (with media)
void lines_answered(int call);                     // 200 to our INVITE
// The call ended from the SIP side: a final failure (scode >= 300), or 0 for a time-out or a
// transport error, or the peer's BYE or CANCEL (closed true).
void lines_failed(int call, int scode);
void lines_closed(int call);
void lines_key(int call, char key);                // an RFC 4733 event from the peer
// The line of a call, or -1.
int lines_of_call(int call);
// Whether an incoming call could be taken now: a line idle with its daemon there, and the module
// registered with its network (the daemon's "GSM_STATUS"). What an OPTIONS ping is told.
bool lines_can_take_call();
// A short message from the VoIP side for number, from the SIP user from: handed to the daemon on
// line 0 to be sent as an SMS ("SMS_MODE" "RELAY"). 202 when the daemon took it; an error when
// it would drop it or could not be reached (mg/daemon_msg says which texts are refused).
sip_answer lines_message(std::string_view number, std::string_view from, std::string_view text);

}  // namespace ata::mg
