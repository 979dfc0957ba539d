/*
 * Keeps a small state machine per line between the daemon's link and the SIP side. The daemon's
 * messages enter through lines_link_hook and SIP events through the functions that take a call
 * number; both move the line with to_state and tell the other side. lines_init must come first, as
 * it sets the SIP interface and the timers. A line that is idle again holds no call, so a late
 * event for an ended call finds no line and does nothing. The state is shared without a lock and
 * belongs to one thread.
 */
#include "mg/line.hpp"

#include <cstring>
#include <string>

#include "mg/daemon_msg.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ata::mg {
namespace {

// call is above 0 while calling, ringing in or connected, and 0 while idle or off hook; to_state
// keeps it so.
struct line_rec {
    int index = 0;
    line_state state = line_state::idle;
    int call = 0;                // the SIP side's call, 0 none
    text<kNumberMax + 1> caller; // the identity of the next dial ("RPID", "PNUM")
    bool ringback = false;       // "wt" sent for the call: "ss" before "CONNECTED"
    timer_handle ring_timer = nullptr;
};

line_rec lines[kMaxLines];
int count = 0;
sip_calls* sip = nullptr;
bool login = false;

void send(line_rec& l, std::string_view text) { link_send(l.index, text); }

// A live line changes state only through here, so that timer, call and ringback follow. The timer
// runs just in the two states that wait for an answer.
void to_state(line_rec& l, line_state s) {
    // Entering the same state again must not restart the ring timer.
    if (l.state == s) return;
    ATA_LOG(INFO, "line %d: %s -> %s", l.index, line_state_name(l.state), line_state_name(s));
    l.state = s;
    if (s == line_state::calling || s == line_state::ringing_in) start_timer(l.ring_timer, 1);
    else stop_timer(l.ring_timer);
    // The call number is lost here, so hang_up or reject has to be called before a line is moved
    // to idle.
    if (s == line_state::idle || s == line_state::off_hook) {
        l.call = 0;
        l.ringback = false;
    }
}

// Lines without a call hold 0, so without the first test a call of 0 would match one of them.
line_rec* by_call(int call) {
    if (call <= 0) return nullptr;
    for (int i = 0; i < count; ++i)
        if (lines[i].call == call) return &lines[i];
    return nullptr;
}

// Ends a call nobody answered: our own call is hung up, an offered one rejected with 480. The
// daemon is then told "idle", since it did not ask for the release.
int ring_limit(void* arg) {
    auto* l = static_cast<line_rec*>(arg);
    stop_timer(l->ring_timer);
    if (l->call == 0) return 0;
    ATA_LOG(INFO, "line %d: no answer within %d s, call given up", l->index, kRingLimitMs / 1000);
    if (l->state == line_state::calling) sip->hang_up(l->call);
    else sip->reject(l->call, 480);
    to_state(*l, line_state::idle);
    send(*l, "idle");
    return 0;
}

void dial(line_rec& l, std::string_view number) {
    const int call = sip->dial(l.index, number, l.caller.view());
    // Cleared before the result is looked at: an announced identity serves one dial, even one that
    // fails.
    l.caller.clear();
    if (call <= 0) {
        // Nothing went out: the line is released as after a failed call.
        to_state(l, line_state::idle);
        send(l, "idle");
        return;
    }
    l.call = call;
    to_state(l, line_state::calling);
}

// The same message is a number or a row of keys depending on the state. Off hook, the whole text
// is dialled at once; digits are not collected over several messages.
void on_digits(line_rec& l, std::string_view digits) {
    switch (l.state) {
        case line_state::off_hook:
            dial(l, digits);
            return;
        // A '+' may be part of a digits message but is no key, so the loop passes over it.
        case line_state::calling:
        case line_state::connected:
            // Keys of the GSM caller, relayed out of band one by one.
            for (char c : digits)
                if (is_key(c)) sip->send_key(l.call, c);
            return;
        case line_state::idle:
        case line_state::ringing_in:
            ATA_LOG(INFO, "line %d: digits while %s ignored", l.index, line_state_name(l.state));
            return;
    }
}

void on_off_hook(line_rec& l) {
    switch (l.state) {
        case line_state::idle:
            // Off hook without a call: the dial tone, as a line's phone would hear it.
            to_state(l, line_state::off_hook);
            send(l, "dl");
            return;
        // Going off hook is how the daemon accepts the call that lines_offer announced with "rg".
        case line_state::ringing_in:
            sip->answer(l.call);
            to_state(l, line_state::connected);
            return;
        case line_state::off_hook:
        case line_state::calling:
        case line_state::connected:
            return;  // the line is taken already ("hd" comes again at the answer)
    }
}

// The SIP side is told first, while l.call is still set. Nothing goes back to the daemon, which
// released the line itself.
void on_on_hook(line_rec& l) {
    switch (l.state) {
        case line_state::idle:
            return;
        case line_state::off_hook:
            break;
        case line_state::calling:
        case line_state::connected:
            sip->hang_up(l.call);
            break;
        case line_state::ringing_in:
            // Refused by the daemon: the GSM side is busy, barred or not registered.
            sip->reject(l.call, 486);
            break;
    }
    to_state(l, line_state::idle);
}

void tell_login(line_rec& l) { send(l, login ? "SVRD" : "RSIP"); }

}  // namespace

const char* line_state_name(line_state s) {
    switch (s) {
        case line_state::idle: return "idle";
        case line_state::off_hook: return "off hook";
        case line_state::calling: return "calling";
        case line_state::ringing_in: return "ringing";
        case line_state::connected: return "connected";
    }
    return "?";
}

void lines_init(int n, sip_calls* s) {
    // Ends the calls and timers of an earlier init, which the loop below would overwrite. On the
    // first run count is 0 and it does nothing.
    lines_shutdown();
    // The records live in a fixed array, so surplus lines are cut off; the timers can keep
    // pointers into it.
    count = n > kMaxLines ? kMaxLines : n;
    sip = s;
    login = false;
    for (int i = 0; i < count; ++i) {
        lines[i] = line_rec{};
        lines[i].index = i;
        lines[i].ring_timer = create_timer(kRingLimitMs, &lines[i], ring_limit);
    }
}

void lines_shutdown() {
    for (int i = 0; i < count; ++i) {
        line_rec& l = lines[i];
        if (l.call != 0 && sip != nullptr) {
            // An offered call not yet answered is rejected with 503, any other is hung up, before
            // the reset below forgets the call.
            if (l.state == line_state::ringing_in) sip->reject(l.call, 503);
            else sip->hang_up(l.call);
        }
        // Has to come before the record is reset, which would lose the handle.
        destroy_timer(l.ring_timer);
        l = line_rec{};
    }
    count = 0;
}

int lines_count() { return count; }

// A line number out of range reads as idle, so this cannot tell a free line from one that does not
// exist.
line_state lines_state(int line) {
    return line >= 0 && line < count ? lines[line].state : line_state::idle;
}

void lines_link_hook(void*, int line, std::string_view text, bool fresh) {
    if (line < 0 || line >= count) return;
    line_rec& l = lines[line];
    // A daemon that started afresh knows nothing of the registration.
    if (fresh) tell_login(l);
    // m holds views into text, so whatever must outlast this call is copied, as the caller's
    // number is below.
    const daemon_msg m = parse_daemon_msg(text);
    // A message's text stays out of the log, as the daemon keeps it out of its own.
    const std::string_view shown = m.kind == msg_kind::message ? std::string_view("(text)") : m.arg;
    ATA_LOG(INFO, "line %d from the daemon: %s %.*s", line, msg_kind_name(m.kind),
            static_cast<int>(shown.size() > 64 ? 64 : shown.size()), shown.data());
    switch (m.kind) {
        case msg_kind::off_hook:
            on_off_hook(l);
            return;
        case msg_kind::on_hook:
            on_on_hook(l);
            return;
        // The later of the two kinds replaces the earlier. It is kept until the next dial or until
        // the daemon goes away.
        case msg_kind::caller:
        case msg_kind::sender:
            l.caller.assign(m.arg);
            return;
        case msg_kind::digits:
            on_digits(l, m.arg);
            return;
        // Does not touch the line's state, so a short message can pass in the middle of a call.
        case msg_kind::message: {
            const sms_forward f = parse_sms_forward(m.arg);
            if (!f.ok) {
                ATA_LOG(FAILED,
                    "FAILED: line %d: short message without a number to send it to", line);
                return;
            }
            sip->send_message(f.to, f.sender, f.text);
            return;
        }
        case msg_kind::other:
            ATA_LOG(INFO, "line %d: message not understood (%zu bytes)", line, m.arg.size());
            return;
    }
}

// A daemon that appears learns the login state at once. When it goes, its call is ended, as nobody
// is left to take the line on hook, and no "idle" is sent.
void lines_presence_hook(void*, int line, bool present) {
    if (line < 0 || line >= count) return;
    line_rec& l = lines[line];
    if (present) {
        tell_login(l);
        return;
    }
    if (l.call != 0) {
        ATA_LOG(INFO, "line %d: call %d ended: the daemon is gone", l.index, l.call);
        if (l.state == line_state::ringing_in) sip->reject(l.call, 503);
        else sip->hang_up(l.call);
    }
    to_state(l, line_state::idle);
    // An identity announced by the daemon that left must not go out with a later dial.
    l.caller.clear();
}

void lines_set_login(bool in) {
    const bool changed = in != login;
    // Set before the lines are told, because tell_login reads it. A repeated report of the same
    // state sends nothing.
    login = in;
    if (!changed) return;
    for (int i = 0; i < count; ++i) tell_login(lines[i]);
}

bool lines_login() { return login; }

// Gives the call to the first idle line whose daemon is present and takes the "rg"; returns that
// line, or -1 when there is none.
int lines_offer(int call, std::string_view number) {
    for (int i = 0; i < count; ++i) {
        line_rec& l = lines[i];
        if (l.state != line_state::idle || !link_daemon_present(i)) continue;
        // Goes ahead of "rg" so that the number is there when the ringing starts. The buffer of 72
        // holds "PDIAL " (6) and a number of 64.
        if (!number.empty()) {
            text<kNumberMax + 8> pdial;
            pdial.format("PDIAL %.*s", static_cast<int>(number.size()), number.data());
            send(l, pdial.view());
        }
        // A line whose link refuses the message stays idle, and the next one is tried.
        if (!link_send(i, "rg")) continue;
        l.call = call;
        to_state(l, line_state::ringing_in);
        return i;
    }
    return -1;
}

void lines_progress(int call, bool early_media) {
    line_rec* l = by_call(call);
    if (l == nullptr || l->state != line_state::calling) return;
    if (early_media) {
        // The far end's own sound reaches the caller: no tone of ours over it.
        if (l->ringback) send(*l, "ss");
        l->ringback = false;
        return;
    }
    // Repeated ringing reports send "wt" only once. After early media has cleared the flag, a
    // later plain ringing report starts the tone again.
    if (l->ringback) return;
    l->ringback = true;
    send(*l, "wt");
}

void lines_answered(int call) {
    line_rec* l = by_call(call);
    if (l == nullptr || l->state != line_state::calling) return;
    // The ringing tone is stopped before "CONNECTED", and only if it was started.
    if (l->ringback) send(*l, "ss");
    to_state(*l, line_state::connected);
    send(*l, "CONNECTED");
}

void lines_failed(int call, int scode) {
    line_rec* l = by_call(call);
    if (l == nullptr) return;
    // Read before to_state overwrites the state. Only the failure of a call the GSM side dialled
    // earns a tone or a display text.
    const bool outgoing = l->state == line_state::calling;
    to_state(*l, line_state::idle);
    // 404 is an unknown number and 484 an incomplete one. Both show a text as well as the busy
    // tone, unlike the codes below.
    if (outgoing && (scode == 404 || scode == 484)) {
        send(*l, "display VACANT NUMBER");
        send(*l, "bz");
        return;
    }
    // Busy, or nothing the far end can take: the GSM caller is refused rather than left ringing.
    if (outgoing && (scode == 486 || scode == 600 || scode == 488)) {
        send(*l, "bz");
        return;
    }
    send(*l, "idle");
}

// The SIP side has already ended the call, so it is not told again. If the daemon hung up first,
// the line holds no call and no "idle" echoes back.
void lines_closed(int call) {
    line_rec* l = by_call(call);
    if (l == nullptr) return;
    to_state(*l, line_state::idle);
    send(*l, "idle");
}

void lines_key(int call, char key) {
    line_rec* l = by_call(call);
    if (l == nullptr || l->state != line_state::connected || !is_key(key)) return;
    // Key '5' gives "DTMF 5". The closing NUL is needed because the conversion to a string_view
    // measures up to it.
    const char text[] = {'D', 'T', 'M', 'F', ' ', key, '\0'};
    send(*l, text);
}

bool lines_can_take_call() {
    // No SIM, no network or the daemon's module not up: the daemon writes anything but LOGIN.
    const char* gsm = getsyscfg("GSM_STATUS");
    if (gsm == nullptr || std::strcmp(gsm, "LOGIN") != 0) return false;
    // The same two conditions as in lines_offer, but nothing is reserved: the offer can still
    // return -1 afterwards.
    for (int i = 0; i < count; ++i)
        if (lines[i].state == line_state::idle && link_daemon_present(i)) return true;
    return false;
}

int lines_of_call(int call) {
    line_rec* l = by_call(call);
    return l != nullptr ? l->index : -1;
}

// Checks the setting, then the content, then the link, and turns the first failure into a SIP
// status. An unset SMS_MODE refuses like any value other than RELAY.
sip_answer lines_message(std::string_view number, std::string_view from, std::string_view text) {
    // The number is not checked yet at this point, so what the log shows of it is cut to 64
    // characters.
    const int shown = static_cast<int>(number.size() > kNumberMax ? kNumberMax : number.size());
    const char* mode = getsyscfg("SMS_MODE");
    if (mode == nullptr || std::strcmp(mode, "RELAY") != 0) {
        ATA_LOG(INFO, "message to %.*s refused: SMS_MODE is not RELAY", shown, number.data());
        return {403, "Short Messages Not Relayed"};
    }
    const sms_relay r = sms_relay_datagram(number, from, text);
    if (r.refusal == sms_refusal::not_a_number) ATA_LOG(INFO, "message refused: no number to send it to");
    else if (r.refusal != sms_refusal::none)
        ATA_LOG(INFO, "message to %.*s refused: %s", shown, number.data(), sms_refusal_name(r.refusal));
    switch (r.refusal) {
        case sms_refusal::none: break;
        case sms_refusal::not_a_number: return {404, "Not Found"};
        case sms_refusal::empty: return {400, "Empty Message"};
        case sms_refusal::nul: return {400, "Bad Request"};
        case sms_refusal::control: return {488, "Not Acceptable Here"};
        case sms_refusal::too_long: return {413, "Request Entity Too Large"};
    }
    if (count < 1 || !link_daemon_present(0) || !link_send(0, r.datagram)) {
        ATA_LOG(FAILED, "FAILED: message to %.*s: the daemon is not reached", shown, number.data());
        return {480, "Temporarily Unavailable"};
    }
    ATA_LOG(INFO, "message to %.*s handed to the daemon", shown, number.data());
    // 202 rather than 200: the daemon's link took the text, but whether the SMS goes out is not
    // known here.
    return {202, "Accepted"};
}

}  // namespace ata::mg
