/*
 * Simulates a cellular modem that answers AT commands on a pseudo-terminal linked as
 * ROOT/dev/ttyS0. Bytes read from the master go through on_read into modem_core::input, which
 * gathers commands and message bodies, lets command() change the state, and returns the answer
 * bytes for emit to write. An idle hook feeds the same monotonic clock into tick, which releases
 * held answers, repeats rings and lets a dialled call be answered. Far-end actions such as ring,
 * hangup and sms return their bytes instead of writing them. Commands and timers share call_, with
 * next_ring_ and answer_at_ at -1 while they are off.
 */
#include "modem.hpp"
#include "voice.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace sim {

const char* call_state_name(call_state s) {
    switch (s) {
    case call_state::idle:
        return "idle";
    case call_state::ringing:
        return "ringing";
    case call_state::dialing:
        return "dialing";
    case call_state::active:
        return "active";
    }
    return "?";
}

namespace {

std::string upper(std::string s) {
    // The cast to unsigned char matters: toupper is undefined for negative values, which plain
    // char can hold for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// rfind with position 0 can match only at the start, so this is a prefix test that does not search
// the rest of the string.
bool starts(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Strips one enclosing pair of quotes; a quote on one side only is left in place, and a lone quote
// character is returned as it is.
std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

}  // namespace

bool known_family(const std::string& name) {
    return name == "2g" || name == "simcom-lte" || name == "quectel-lte" || name == "generic";
}

// Any other name, "2g" included, gets the last model, so an unknown family has to be caught by
// known_family.
std::string family_model(const std::string& name) {
    if (name == "simcom-lte") return "A7670E-LASE";
    if (name == "quectel-lte") return "EC25";
    if (name == "generic") return "Modem-X 5000";
    return "SIMCOM";
}

// The first key of slow that is a prefix of the command wins, ignoring case, so with overlapping
// keys the iteration order of slow decides. No match means no delay.
int modem_core::slow_ms(const std::string& cmd) const {
    const std::string u = upper(cmd);
    for (const auto& [key, ms] : slow)
        if (starts(u, upper(key))) return ms;
    return 0;
}

// An answer that takes time waits behind the ones before it.
std::string modem_core::held(std::string reply, const std::string& cmd, int64_t now_ms) {
    // With a 500 ms delay at time 1000 the answer is due at 1500. A fast answer produced at 1100
    // is then queued for 1500 too, because overtaking would pair answers with the wrong commands.
    // An empty reply is never queued.
    const int ms = slow_ms(cmd);
    if ((ms <= 0 && delayed_.empty()) || reply.empty()) return reply;
    int64_t at = now_ms + ms;
    // Keeps the due times in delayed_ ascending, which tick relies on when it looks at the front
    // entry only.
    if (!delayed_.empty()) at = std::max(at, delayed_.back().first);
    delayed_.emplace_back(at, std::move(reply));
    return "";
}

// Given once per power-up, when the first command arrives; power_off clears booted_ so that the
// lines come again after a replug.
std::string modem_core::boot_lines() {
    if (booted_ || !lte()) return "";
    booted_ = true;
    return lines({"RDY", "+CPIN: READY", "SMS DONE", "PB DONE"});
}

// An LTE-only network: registered in EPS, not in CS or PS; the read forms follow each
// "AT+C?REG=<n>" given.
std::string modem_core::registration(const std::string& u) {
    // Only the EPS answer carries stat. With cereg_n_ 2 and stat 1 it reads +CEREG:
    // 2,1,"1A2B","01A2B3C",7; with cereg_n_ 0 it stops after the stat.
    const int stat = creg_now();
    if (u == "AT+CREG?") return lines({"+CREG: " + std::to_string(creg_n_) + ",0", "OK"});
    if (u == "AT+CGREG?") return lines({"+CGREG: " + std::to_string(cgreg_n_) + ",0", "OK"});
    std::string l = "+CEREG: " + std::to_string(cereg_n_) + "," + std::to_string(stat);
    if (cereg_n_ >= 2 && (stat == 1 || stat == 5)) l += ",\"1A2B\",\"01A2B3C\",7";
    return lines({l, "OK"});
}

// A ringing call from 555 is listed as +CLCC: 1,1,4,0,0,"555",129: index, direction (1 incoming),
// state, then the number. The waiting caller is always entry 2 with state 5, and an idle modem
// answers just OK.
std::string modem_core::call_list() {
    std::string out;
    if (call_ != call_state::idle) {
        const int stat = call_ == call_state::active    ? 0
                         : call_ == call_state::dialing ? 3
                                                        : 4;
        const std::string& number = dialled_out_ ? dialled_ : caller_;
        out += line("+CLCC: 1," + std::string(dialled_out_ ? "0" : "1") + "," +
                    std::to_string(stat) + ",0,0,\"" + number + "\",129");
    }
    if (!waiting_.empty()) out += line("+CLCC: 2,1,5,0,0,\"" + waiting_ + "\",129");
    return out + line("OK");
}

// A second caller can wait only behind an active call. The number is stored before the family is
// looked at, so AT+CLCC shows the caller even when an LTE module with ccwa_ off announces nothing.
std::string modem_core::waiting(const std::string& number) {
    if (call_ != call_state::active) {
        event("note", "no call up: " + number + " would ring as a call of its own");
        return "";
    }
    waiting_ = number;
    event("note", "call from " + number + " waits");
    if (!lte()) return lines({"RING", "+CLIP: \"" + number + "\",129"});
    if (!ccwa_) return "";
    return line("+CCWA: \"" + number + "\",129,1");
}

int modem_core::cpas() const {
    switch (call_) {
    case call_state::idle:
        return 0;
    case call_state::ringing:
    case call_state::dialing:
        return 3;
    case call_state::active:
        return 4;
    }
    return 0;
}

// The event is raised when the text is built, not when it is sent, so a held answer is reported
// before its delay has passed. A silent modem yields neither event nor bytes.
std::string modem_core::line(const std::string& text) {
    if (silent) return "";
    event("reply", text);
    return "\r\n" + text + "\r\n";
}

std::string modem_core::lines(std::initializer_list<std::string> texts) {
    std::string out;
    for (const auto& t : texts) out += line(t);
    return out;
}

// Works byte by byte, with pending_, body_ and skip_lf_ kept between calls, so a command or
// message may arrive split over several reads.
std::string modem_core::input(std::string_view bytes, int64_t now_ms) {
    std::string out;
    for (char c : bytes) {
        // CR ends a command; the LF that the gateway sends after it is not the body's start.
        bool skip = skip_lf_ && c == '\n';
        // Cleared on every byte, so only an LF directly after the CR is dropped; a later LF inside
        // a message body is kept.
        skip_lf_ = false;
        if (skip) continue;
        if (body_mode_) {
            // Ctrl-Z (26) sends the message and ESC (27) cancels it; any other byte, line ends
            // included, belongs to the body.
            if (c == 26 || c == 27) {
                body_mode_ = false;
                std::string body = body_;
                body_.clear();
                event("at", body + (c == 26 ? "\x1a" : "\x1b"));
                commands_.push_back(body + (c == 26 ? "\x1a" : "\x1b"));
                if (c == 27) {
                    event("note", "message to " + cmgs_to_ + " cancelled");
                    out += line("OK");
                    continue;
                }
                if (pdu_mode_) {
                    out += pdu_body(body);
                    continue;
                }
                sent_.emplace_back(cmgs_to_, body);
                event("note", "message to " + cmgs_to_ + ": " + body);
                // The bare "AT+CMGS" stands in for the command here, since the original line is
                // gone by now; a slow entry with that key delays this confirmation as well as the
                // prompt.
                out += held(line("+CMGS: " + std::to_string(++sms_ref_)) + line("OK"), "AT+CMGS",
                            now_ms);
                continue;
            }
            body_ += c;
            if (echo && !silent) out += c;
            continue;
        }
        if (c == '\r' || c == '\n') {
            skip_lf_ = c == '\r';
            std::string cmd = pending_;
            pending_.clear();
            // Blank lines get no answer and are not recorded.
            if (cmd.empty()) continue;
            commands_.push_back(cmd);
            event("at", cmd);
            if (!silent) out += boot_lines();
            if (echo && !silent) {
                event("echo", cmd);
                out += cmd + "\r\n";
            }
            // The command takes effect at once; only its answer can be delayed.
            out += held(command(cmd, now_ms), cmd, now_ms);
            continue;
        }
        // Characters beyond 1024 are dropped until the line ends, which bounds memory; the command
        // then runs truncated.
        if (pending_.size() < 1024) pending_ += c;
    }
    return out;
}

// Matching uses the upper-case copy, while arguments are cut from cmd so that they keep their
// case. The tests run in order and the first match answers, so a narrower test has to stand before
// a broader one. A silent modem returns before any state changes.
std::string modem_core::command(const std::string& cmd, int64_t now_ms) {
    std::string u = upper(cmd);
    if (silent) return "";
    if (u == "AT+CMGF=0" || u == "AT+CMGF=1") {
        pdu_mode_ = u == "AT+CMGF=0";
        return line("OK");
    }
    if (starts(u, "AT+CPIN")) return cpin(cmd);
    // A negative result means that this is not a PCM command; 1 switches audio on and other values
    // from 0 up switch it off.
    if (const int pcm = pcm_command(u); pcm >= 0) {
        if (on_pcm) on_pcm(pcm == 1, cmd);
        return line("OK");
    }
    if (starts(u, "AT+CMEE")) return cmee(cmd);
    if (starts(u, "AT+CMGR=") || starts(u, "AT+CMGL") || starts(u, "AT+CMGD=")) return stored_cmd(cmd);
    if (starts(u, "AT+CUSD")) return cusd(cmd, now_ms);
    if (starts(u, "AT+CNMI=")) {
        // In "AT+CNMI=2,1" the second parameter is at index 10, provided the first is a single
        // digit. A 1 makes sms() store messages; anything else, a missing parameter included, has
        // them delivered directly.
        cnmi_mt_ = u.size() > 10 && u[10] == '1' ? 1 : 2;  // "AT+CNMI=2,<mt>..."
        return line("OK");
    }
    if (u == "AT" || starts(u, "AT+IPR=") || starts(u, "AT+CMGF=") || starts(u, "AT+CBAND=") ||
        starts(u, "AT%NFI")) {
        return line("OK");
    }
    if (starts(u, "AT+CPMS=")) return lines({"+CPMS: 0,30,0,30,0,30", "OK"});
    if (lte()) {
        // The LTE families' own commands.
        if (starts(u, "AT+CRC=")) {
            crc_ = u == "AT+CRC=1";
            return line("OK");
        }
        if (starts(u, "AT+CCWA=")) {
            ccwa_ = starts(u, "AT+CCWA=1");
            return line("OK");
        }
        if (starts(u, "AT+CREG=") || starts(u, "AT+CGREG=") || starts(u, "AT+CEREG=")) {
            // The letter after "AT+C" picks the counter: R for CREG, G for CGREG, E for CEREG.
            // atoi stops at a comma, so "2,1" sets 2.
            const int n = std::atoi(u.c_str() + u.find('=') + 1);
            (u[4] == 'R' ? creg_n_ : u[4] == 'G' ? cgreg_n_ : cereg_n_) = n;
            return line("OK");
        }
        // Has to come before the general AT+CREG? below, which reports creg_now() instead of the
        // fixed 0 of an LTE-only network.
        if (u == "AT+CREG?" || u == "AT+CGREG?" || u == "AT+CEREG?") return registration(u);
        if (u == "AT+COPS?") return lines({"+COPS: 0,0,\"ATASIM\",7", "OK"});
        if (u == "AT+CLCC") return call_list();
        if (starts(u, "AT+QCFG=") && family == "quectel-lte") return line("OK");
        // Refuses the waiting caller only; the call in progress and its state stay as they are.
        if (u == "AT+CHLD=0") {
            if (!waiting_.empty()) event("note", "waiting caller " + waiting_ + " refused (busy)");
            waiting_.clear();
            return line("OK");
        }
    } else if (u == "AT+CHLD=0") {
        if (!waiting_.empty()) event("note", "waiting caller " + waiting_ + " refused (busy)");
        waiting_.clear();
        return line("OK");
    }
    if (u == "ATE0" || u == "ATE1") {
        echo = u == "ATE1";
        return line("OK");
    }
    if (starts(u, "AT+CLIP=")) {
        clip_on_ = u == "AT+CLIP=1";
        return line("OK");
    }
    if (u == "AT+CGMM") return lines({model, "OK"});
    if (u == "AT+CGSN") return lines({"356938035643809", "OK"});  // the serial number (IMEI)
    if (u == "AT+CREG?") return lines({"+CREG: 0," + std::to_string(creg_now()), "OK"});
    if (u == "AT+CSQ") return lines({"+CSQ: " + std::to_string(csq) + ",99", "OK"});
    if (u == "AT+CPAS") return lines({"+CPAS: " + std::to_string(cpas()), "OK"});
    if (starts(u, "ATD")) {
        std::string number = cmd.substr(3);
        // A configured refusal comes before every other check, so it answers even without a number
        // or during a call.
        if (!dial_refusal.empty()) {
            event("note", "dial refused: " + dial_refusal);
            return line(dial_refusal);
        }
        bool voice = !number.empty() && number.back() == ';';
        if (voice) number.pop_back();
        // A dial needs an idle line, a number and registration 1 (home) or 5 (roaming). Without
        // service an LTE module gives the equipment error and the others NO CARRIER; during a call
        // the answer is ERROR.
        if (call_ != call_state::idle || number.empty() || (creg_now() != 1 && creg_now() != 5)) {
            // An LTE module refuses a dial without service as an equipment error.
            if (lte() && call_ == call_state::idle) return cme(30);
            return line(call_ == call_state::idle ? "NO CARRIER" : "ERROR");
        }
        call_ = call_state::dialing;
        dialled_ = number;
        dialled_out_ = true;
        event("note", "dialling " + number + (voice ? "" : " (no ';': data call)"));
        // With autoanswer_ms 2000 at time 5000 the far end answers at 7000. Otherwise -1 keeps the
        // call dialing until answer, busy, no_answer or a hang-up from either side.
        answer_at_ = autoanswer_ms > 0 ? now_ms + autoanswer_ms : -1;
        return line("OK");
    }
    if (u == "ATA") {
        if (call_ != call_state::ringing) return line("NO CARRIER");
        call_ = call_state::active;
        dialled_out_ = false;
        next_ring_ = -1;
        event("note", "call from " + caller_ + " answered");
        return line("OK");
    }
    // Answers OK even with no call up. Both timers are stopped, so a later tick can neither ring
    // nor answer a call that is over.
    if (u == "ATH" || u == "ATH0") {
        if (call_ != call_state::idle) event("note", "call ended by the gateway");
        call_ = call_state::idle;
        waiting_.clear();
        next_ring_ = -1;
        answer_at_ = -1;
        return line("OK");
    }
    if (starts(u, "AT+VTS=")) {
        if (call_ != call_state::active) return line("ERROR");
        vts_.push_back(cmd.substr(7));
        event("note", "DTMF " + cmd.substr(7) + " to the far end");
        return line("OK");
    }
    if (starts(u, "AT+CCFC=")) {
        // reason,mode[,"number"]: mode 3 registers, 4 erases, 2 queries.
        std::string args = cmd.substr(8);
        std::vector<std::string> f;
        size_t pos = 0;
        // The "<=" lets a trailing comma yield an empty last field: "0,3," splits into "0", "3"
        // and "".
        while (pos <= args.size()) {
            size_t comma = args.find(',', pos);
            f.push_back(args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        std::string mode = f.size() > 1 ? f[1] : "";
        if (mode == "2")
            return lines({forwarding_.empty() ? "+CCFC: 0,7"
                                              : "+CCFC: 1,1,\"" + forwarding_ + "\",129",
                          "OK"});
        if (mode == "4") {
            forwarding_.clear();
            // Any mode other than 2 and 4 registers the number if a third field is present;
            // without one the forwarding stays as it was and the answer is still OK. The reason
            // field is not looked at.
            event("note", "call forwarding erased");
        } else if (f.size() > 2) {
            forwarding_ = unquote(f[2]);
            event("note", "call forwarding to " + forwarding_);
        }
        return line("OK");
    }
    if (starts(u, "AT+CMGS=")) {
        // The argument is a phone number in text mode and a length in PDU mode, so both readings
        // are kept: "AT+CMGS=23" gives cmgs_to_ "23" and cmgs_len_ 23.
        cmgs_to_ = unquote(cmd.substr(8));
        cmgs_len_ = std::atoi(cmgs_to_.c_str());
        body_mode_ = true;
        body_.clear();
        event("reply", "> ");
        // Built by hand because line() would add a line end, and the prompt has none.
        return "\r\n> ";
    }
    return line("ERROR");
}

std::string modem_core::tick(int64_t now_ms) {
    std::string out;
    while (!delayed_.empty() && now_ms >= delayed_.front().first) {
        out += delayed_.front().second;
        delayed_.erase(delayed_.begin());
    }
    if (call_ == call_state::ringing && next_ring_ >= 0 && now_ms >= next_ring_) {
        // One more interval passes after the last ring before the caller gives up: two rings every
        // 3000 ms from time 0 come at 0 and 3000, and NO CARRIER at 6000.
        if (rings_left_ <= 0) {
            event("note", "caller " + caller_ + " gave up");
            call_ = call_state::idle;
            next_ring_ = -1;
            out += line("NO CARRIER");
        } else {
            --rings_left_;
            // Counted from now and not from the time due, so a late tick shifts the following
            // rings instead of bunching them.
            next_ring_ = now_ms + ring_every_;
            out += line(crc_ ? "+CRING: VOICE" : "RING");
            if (clip_always || clip_on_) out += line("+CLIP: \"" + caller_ + "\",129");
        }
    }
    if (call_ == call_state::dialing && answer_at_ >= 0 && now_ms >= answer_at_) out += answer();
    out += ussd_tick(now_ms);
    return out;
}

// Zero or negative arguments fall back to 3000 ms and 10 rings. The closing tick returns the first
// ring at once, together with any held answers that are due.
std::string modem_core::ring(const std::string& number, int every_ms, int times, int64_t now_ms) {
    call_ = call_state::ringing;
    dialled_out_ = false;
    caller_ = number;
    ring_every_ = every_ms > 0 ? every_ms : 3000;
    rings_left_ = times > 0 ? times : 10;
    next_ring_ = now_ms;
    event("note", "call from " + number);
    return tick(now_ms);
}

std::string modem_core::hangup() {
    call_state was = call_;
    call_ = call_state::idle;
    next_ring_ = -1;
    answer_at_ = -1;
    event("note", std::string("far end hangs up (") + call_state_name(was) + ")");
    waiting_.clear();
    // Each family in its own words; the generic module says nothing, its list tells.
    if (family == "simcom-lte") return line("VOICE CALL: END: 000012");
    if (family == "generic") return "";
    return line("NO CARRIER");
}

// Reached from tick when answer_at_ is due or called directly; clearing the timer first keeps an
// early answer from being followed by an automatic one. Without a dialing call it does nothing.
std::string modem_core::answer() {
    answer_at_ = -1;
    if (call_ != call_state::dialing) return "";
    call_ = call_state::active;
    event("note", "far end " + dialled_ + " answers");
    if (family == "simcom-lte") return line("VOICE CALL: BEGIN");
    return "";
}

std::string modem_core::busy() {
    call_ = call_state::idle;
    answer_at_ = -1;
    return line("BUSY");
}

std::string modem_core::no_answer() {
    call_ = call_state::idle;
    answer_at_ = -1;
    return line("NO ANSWER");
}

std::string modem_core::sms(const std::string& number, const std::string& text) {
    if (silent) return "";
    // Told to store new messages ("AT+CNMI=2,1"): on the SIM, with a notice.
    if (cnmi_mt_ == 1) return store_sms(number, text, true);
    if (pdu_mode_) return sms_as_pdu(number, text);
    // The text follows the header line directly.
    std::string out = line("+CMT: \"" + number + "\",,\"26/01/01,00:00:00+00\"");
    // line() starts with CR LF, and substr(2) cuts it because the header already ended its own
    // line. A silent modem would give an empty string here, on which substr(2) throws; the early
    // return above prevents that.
    return out + line(text).substr(2);
}

std::string modem_core::say(const std::string& text) { return line(text); }

// Puts the session settings back to their start values and drops half-typed input and held
// answers, so nothing from before leaks into the next session. Call forwarding and the records of
// commands and sent messages survive.
void modem_core::power_off() {
    if (call_ != call_state::idle) event("note", std::string("call lost (") + call_state_name(call_) + ")");
    call_ = call_state::idle;
    next_ring_ = -1;
    answer_at_ = -1;
    body_mode_ = false;
    skip_lf_ = false;
    body_.clear();
    pending_.clear();
    clip_on_ = false;
    echo = true;
    cmee_ = 0;
    booted_ = false;
    delayed_.clear();
    crc_ = ccwa_ = false;
    cnmi_mt_ = 2;
    creg_n_ = cgreg_n_ = cereg_n_ = 0;
    waiting_.clear();
}

modem_pty::modem_pty(loop& l, journal& j, const std::string& root)
    : loop_(l), journal_(j), root_(root) {
    // The callback captures this, so the object must stay at its address for as long as core can
    // raise events.
    core.on_event = [this](const std::string& kind, const std::string& value) {
        if (kind == "at") {
            journal_.add("modem", dir::to_sim, "at", value, printable(value));
        } else if (kind == "echo") {
            journal_.add("modem", dir::to_ata, "echo", value, "(echo) " + printable(value), false);
        } else if (kind == "reply") {
            // A plain OK says little in a picture; it stays in the transcript.
            journal_.add("modem", dir::to_ata, "reply", value, printable(value), value != "OK");
        } else {
            journal_.add("modem", dir::note, kind, value, printable(value));
        }
    };
}

modem_pty::~modem_pty() {
    if (master_ >= 0) {
        // Unwatched before the close, so that the loop never polls a descriptor number that may
        // since have been reused.
        loop_.unwatch(master_);
        ::close(master_);
    }
    if (slave_fd_ >= 0) ::close(slave_fd_);
    ::unlink((root_ + "/dev/ttyS0").c_str());
}

bool modem_pty::start(std::string* error) {
    if (!open_pty(error)) return false;
    // Installed here and not in open_pty, since replug calls that again and would add a second
    // hook. The loop cannot remove hooks and this one captures this, so the loop must not run
    // after the object is gone.
    loop_.on_idle([this] {
        if (master_ >= 0) emit(core.tick(mono_ms()));
    });
    return true;
}

bool modem_pty::unplug(std::string* error) {
    if (master_ < 0) {
        *error = "the modem is unplugged already";
        return false;
    }
    loop_.unwatch(master_);
    ::close(master_);
    master_ = -1;
    if (slave_fd_ >= 0) ::close(slave_fd_);
    slave_fd_ = -1;
    ::unlink((root_ + "/dev/ttyS0").c_str());
    // Losing the port counts as losing power, so after a replug an LTE module sends its boot lines
    // again.
    core.power_off();
    journal_.add("modem", dir::note, "unplug", slave_, "unplugged (" + slave_ + " closed)");
    return true;
}

bool modem_pty::replug(std::string* error) {
    if (master_ >= 0) {
        *error = "the modem is plugged in";
        return false;
    }
    // This is a new pty whose name may differ from the last one; the link is made anew, so the
    // daemon finds it under the same path.
    if (!open_pty(error)) return false;
    journal_.add("modem", dir::note, "replug", slave_, "plugged in again (" + slave_ + ")");
    return true;
}

bool modem_pty::open_pty(std::string* error) {
    // The message is made before the close, which could overwrite errno.
    auto failed = [this, error](const std::string& why) {
        *error = why + ": " + std::strerror(errno);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        return false;
    };
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened until grantpt and unlockpt have succeeded on the master.
    if (master_ < 0 || ::grantpt(master_) < 0 || ::unlockpt(master_) < 0)
        return failed("cannot make a pty");
    const char* name = ::ptsname(master_);
    if (name == nullptr) return failed("ptsname");
    // Copied because ptsname returns a static buffer that a later call may overwrite.
    slave_ = name;
    // Holding the slave open keeps the master readable before and between the daemon's opens;
    // raw mode keeps the line discipline from echoing our own replies back to us.
    slave_fd_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ >= 0) {
        termios t{};
        if (::tcgetattr(slave_fd_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave_fd_, TCSANOW, &t);
        }
    }
    // Non-blocking, so that a daemon that does not read cannot stall the whole event loop in emit.
    int fl = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, fl | O_NONBLOCK);
    std::string link = root_ + "/dev/ttyS0";
    ::unlink(link.c_str());
    if (::symlink(slave_.c_str(), link.c_str()) < 0) return failed("cannot link " + link);
    // Watching starts as the last step, so a failure above leaves no watch to undo.
    loop_.watch(master_, [this](int, short) { on_read(); });
    return true;
}

void modem_pty::on_read() {
    char buf[512];
    // Input beyond 512 bytes stays in the pty; poll reports it again and the next iteration reads
    // on.
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    emit(core.input(std::string_view(buf, static_cast<size_t>(n)), mono_ms()));
}

void modem_pty::emit(const std::string& bytes) {
    if (master_ < 0) return;  // unplugged: nobody hears it
    size_t off = 0;
    // A write may take only part of the bytes, so it goes on from off until all are out or the pty
    // accepts no more.
    while (off < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return;  // full: a module at 9600 baud would have lost it too
        off += static_cast<size_t>(n);
    }
}

}  // namespace sim
