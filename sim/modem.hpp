// The simulated GSM module: an AT command interpreter with echo and its own call state
// (modem_core, pure: bytes and the time in, bytes out), and its pty at ROOT/dev/ttyS0.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "gsm/pdu.hpp"
#include "journal.hpp"
#include "loop.hpp"

namespace sim {

enum class call_state { idle, ringing, dialing, active };
const char* call_state_name(call_state s);

// The SIM card as "AT+CPIN?" reports it.
enum class sim_card { ready, pin, puk, absent };
const char* sim_card_name(sim_card s);
// How the network's USSD answer is printed: as text (coding 15), as UCS-2 hex (72), as 7-bit
// packed hex (15, as some USB sticks do), or not at all.
enum class ussd_style { text, ucs2, packed, none };
const char* ussd_style_name(ussd_style s);

// The families atasim plays, by the names of the daemon's module table ("GSM_FAMILY"): the
// board's 2G module ("2g", today's dialect), "simcom-lte", "quectel-lte", "generic".
// An LTE family prints its boot lines, registers on LTE only, rings with "+CRING: VOICE"
// once asked to ("AT+CRC=1"), ends a call in its own words (SIMCOM "VOICE CALL: END: ...",
// Quectel "NO CARRIER", the generic module not at all: its "+CLCC" list just loses the call),
// lists calls ("AT+CLCC") and tells of a waiting call with "+CCWA".
bool known_family(const std::string& name);
// The model a family answers by default.
std::string family_model(const std::string& name);

class modem_core {
public:
    // Settings a test or the control commands change.
    std::string model = "SIMCOM";
    std::string family = "2g";
    int creg = 1;             // registration status of "+CREG" replies
    int csq = 20;             // signal of "+CSQ" replies
    bool silent = false;      // no echo, no replies, no unsolicited lines
    bool echo = true;
    bool clip_always = true;  // "+CLIP" with every ring, also before "AT+CLIP=1"
    int autoanswer_ms = 0;    // far end answers an "ATD" call after this (0: never)
    std::string dial_refusal;  // the final result of every "ATD" while set ("ERROR", ...)
    // Answers that take time, as a live network's do: the answer to a command beginning with
    // the key (a message body counts as "AT+CMGS") comes this many ms after it.
    std::vector<std::pair<std::string, int>> slow;
    // SIM card: PIN entry is checked; three wrong PINs lock it until the PUK is given. Until it
    // is ready the module does not register ("+CREG: 0,0").
    sim_card sim = sim_card::ready;
    std::string sim_pin = "1234", sim_puk = "12345678";
    int pin_tries = 3;
    // Errors: a plain "ERROR" until "AT+CMEE=1" or 2 asks for "+CME ERROR: <n>" or its text;
    // with plain_errors every error stays plain (and "AT+CMEE" itself is refused).
    bool plain_errors = false;
    // USSD: OK at once, then after ussd_delay_ms the line "+CUSD: <status>,..." (ussd_how).
    std::string ussd_answer = "Your balance is 12.34";
    ussd_style ussd_how = ussd_style::text;
    int ussd_status = 0;
    int ussd_delay_ms = 500;

    // What happened, for the journal: received commands, lines sent, notes.
    // kind: "at" (command received), "echo", "reply", "note".
    std::function<void(const std::string& kind, const std::string& value)> on_event;
    // The PCM voice commands ("AT+CPCMREG=1", ...): on or off, with the command.
    std::function<void(bool on, const std::string& command)> on_pcm;

    // Bytes from the daemon; returns the bytes the module sends back.
    std::string input(std::string_view bytes, int64_t now_ms);
    // Time-driven output (repeated rings, far-end answer); call often.
    std::string tick(int64_t now_ms);

    // Far-end and network actions; each returns what the module prints.
    std::string ring(const std::string& number, int every_ms, int times, int64_t now_ms);
    std::string hangup();             // "NO CARRIER"; the call ends
    std::string answer();             // a dialled call is answered (no line is printed)
    std::string busy();               // "BUSY"
    std::string no_answer();          // "NO ANSWER"
    // A second caller while a call is up: "RING" and "+CLIP" on the board, "+CCWA" on an LTE
    // family asked for it ("AT+CCWA=1,1"); "AT+CHLD=0" refuses it.
    std::string waiting(const std::string& number);
    const std::string& waiting_caller() const { return waiting_; }
    // In text mode "+CMT: \"NUMBER\",,\"time\"" and the text; after "AT+CMGF=0" "+CMT: ,<len>"
    // and the PDU, a long text as a concatenated message of up to 4 parts.
    std::string sms(const std::string& number, const std::string& text);
    // A PDU (hex, service centre field first) printed as PDU mode does, in either mode.
    std::string deliver_pdu(const std::string& hex);
    // The module stores a message on its SIM ("SM") instead of handing it over, as it does
    // for class 2 or when told to: notice true prints "+CMTI: \"SM\",<index>" for it (a long
    // text in PDU mode is stored as its parts, one index each). "AT+CMGR", "AT+CMGL" and
    // "AT+CMGD" read and delete the store.
    std::string store_sms(const std::string& number, const std::string& text, bool notice);
    std::size_t stored() const { return store_.size(); }
    std::string say(const std::string& line);

    call_state call() const { return call_; }
    const std::string& caller() const { return caller_; }
    const std::string& dialled() const { return dialled_; }
    const std::string& forwarding() const { return forwarding_; }
    const std::vector<std::string>& commands() const { return commands_; }
    const std::vector<std::string>& tones_sent() const { return vts_; }
    const std::vector<std::pair<std::string, std::string>>& messages_sent() const { return sent_; }
    // The activity status that "+CPAS" reports now: 0 ready, 3 ringing or alerting, 4 in call.
    int cpas() const;
    // The module loses power (unplugged): calls, a message being typed and half-read commands
    // are gone; the settings above stay.
    void power_off();
    bool pdu_mode() const { return pdu_mode_; }
    const std::string& last_ussd() const { return ussd_code_; }

private:
    std::string command(const std::string& cmd, int64_t now_ms);
    std::string line(const std::string& text);  // "\r\nTEXT\r\n", journaled
    std::string lines(std::initializer_list<std::string> texts);  // in order
    void event(const std::string& kind, const std::string& value) {
        if (on_event) on_event(kind, value);
    }
    // SIM, USSD and PDU mode (modem_services.cpp).
    std::string cpin(const std::string& cmd);
    std::string cmee(const std::string& cmd);
    std::string cme(int code);  // an equipment error as "AT+CMEE" asked for it
    int cmee_ = 0;
    std::string cusd(const std::string& cmd, int64_t now_ms);
    std::string ussd_tick(int64_t now_ms);
    std::string pdu_body(const std::string& body);
    std::string sms_as_pdu(const std::string& number, const std::string& text);
    // The message as the network delivers it (a new reference, sent 2026-01-01); false, with a
    // note, when it has no PDU.
    bool deliver_pdu(const std::string& number, const std::string& text, ata::gsm::pdu_message* m);
    std::string stored_cmd(const std::string& cmd);  // "AT+CMGR", "AT+CMGL", "AT+CMGD"
    struct stored_msg {
        int index = 0;
        bool read = false;
        std::string number, text;  // text mode
        std::string hex;           // PDU mode: the DELIVER, service centre field first
        int tpdu_len = 0;
    };
    std::vector<stored_msg> store_;
    bool lte() const { return family != "2g"; }
    std::string boot_lines();        // once after power-up, before the first answer
    std::string registration(const std::string& u);  // "AT+CREG?" ... of an LTE family
    std::string call_list();         // "AT+CLCC"
    bool booted_ = false;
    bool crc_ = false, ccwa_ = false;
    int cnmi_mt_ = 2;                // 1: new messages stored, told with "+CMTI"
    int creg_n_ = 0, cgreg_n_ = 0, cereg_n_ = 0;
    bool dialled_out_ = false;       // the call in progress was dialled by the gateway
    std::string waiting_;
    int slow_ms(const std::string& cmd) const;
    std::string held(std::string reply, const std::string& cmd, int64_t now_ms);
    std::vector<std::pair<int64_t, std::string>> delayed_;  // answers due later, in order
    std::string stored_entry(const stored_msg& m, bool list);
    int creg_now() const { return sim == sim_card::ready ? creg : 0; }
    bool pdu_mode_ = false;
    int cmgs_len_ = 0;
    int64_t ussd_at_ = -1;
    int deliver_ref_ = 0;
    std::string ussd_code_;
    ata::gsm::sms_joiner joiner_;

    call_state call_ = call_state::idle;
    std::string caller_, dialled_, forwarding_;
    bool clip_on_ = false;
    int64_t next_ring_ = -1;
    int ring_every_ = 3000;
    int rings_left_ = 0;
    int64_t answer_at_ = -1;
    bool body_mode_ = false;
    bool skip_lf_ = false;
    std::string body_, cmgs_to_, pending_;
    int sms_ref_ = 0;
    std::vector<std::string> commands_, vts_;
    std::vector<std::pair<std::string, std::string>> sent_;
};

class modem_pty {
public:
    modem_pty(loop& l, journal& j, const std::string& root);
    ~modem_pty();
    bool start(std::string* error);
    modem_core core;
    const std::string& slave_path() const { return slave_; }
    // Writes what an action of the core returned.
    void emit(const std::string& bytes);
    // Unplugged, as a USB modem pulled out: the pty goes (the daemon's side hangs up) and so
    // does ROOT/dev/ttyS0. Replugged: a new pty behind the same ROOT/dev/ttyS0.
    bool unplug(std::string* error);
    bool replug(std::string* error);
    bool plugged() const { return master_ >= 0; }

private:
    bool open_pty(std::string* error);
    void on_read();
    loop& loop_;
    journal& journal_;
    std::string root_, slave_;
    int master_ = -1, slave_fd_ = -1;
};

}  // namespace sim
