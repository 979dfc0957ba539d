// The GSM module: its machine (power-up, idle, ringing, in a call) with the port it owns, the
// command queue that every AT command of the daemon goes through (gsm/queue), the module's
// own timers, and the identity of the latest call. A module record holds all of it; the
// start-up makes it for the GSM line and gives it to those who use it (the lines, the control
// pipe, the group server); it lives until the process ends. Every call below acts on the
// module it is given. The module's services above it (received messages, the SIM, USSD) take
// their own lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state_doc.hpp"
#include "core/state_machine.hpp"
#include "gsm/console.hpp"
#include "gsm/gsm_events.hpp"
#include "gsm/queue.hpp"
#include "platform/framework.hpp"

// The states, each name written once.
inline constexpr char GSM_INIT[] = "GSM INIT STATE";
inline constexpr char GSM_IDLE[] = "GSM IDLE STATE";
inline constexpr char GSM_PRE_IN_CALL[] = "GSM PRE IN CALL STATE";
inline constexpr char GSM_IN_CALL[] = "GSM IN CALL STATE";

// A service of the module above the machine (received messages, the SIM, USSD): it takes the
// unsolicited lines that are its own before the machine reads them, and hears when the model
// is known, at each power pulse and when the message set-up is queued. Its reply is offered
// only the lines that begin with one of its prefixes (case ignored, blanks before them
// passed; none given: every line), and every line while it holds the next one or claims
// lines; it still takes only those it reads.
// Each is told the module it serves.
struct gsm_module;
struct gsm_service {
    bool (*reply)(gsm_module& module, std::string_view line);
    void (*model_known)(gsm_module& module);
    void (*power_pulse)(gsm_module& module);
    void (*sms_setup)(gsm_module& module) = nullptr;
    // True while a header of its own waits for the next line, which is its own whatever it
    // says: it goes to the service before any reader of a command out.
    bool (*holds_next)() = nullptr;
    std::span<const std::string_view> prefixes = {};
    // True while lines of its own need not begin with one of its prefixes (the rest of an
    // answer over several lines): offered every line then, in its turn.
    bool (*claims)() = nullptr;
};

// The module is its machine and holds its command queue (cmd_queue, call_queue, ...).
struct gsm_module : ata_state_machine, gsm_queue {
    ata_state_machine* channel = nullptr;  // the GSM line; not owned
    int32_t mic_fd = -1;                   // the line's DSP control device (microphone gain)
    gsm_port port;                         // the serial port to the module
    std::vector<gsm_service> services;     // given at creation, each asked in that order
    int32_t gsm_login = 0;                 // 1 while the module is taken to be registered
    // The ringing caller's number from the latest "+CLIP" (cleared by each ring), handed to
    // the line with "GSMIncoming"; none while unknown.
    std::optional<std::string> caller;
    timer_handle info_timer = nullptr;
    timer_handle cmd_timer = nullptr;
    timer_handle gsm_state_timer = nullptr;     // the call's state poll, 1.5 s
    timer_handle bps_timer = nullptr;           // speed retry until echoed
    timer_handle band_timer = nullptr;          // band retry until echoed (SIMCOM)
    timer_handle heart_b_timer = nullptr;       // 1 s heartbeat without a status pin
    timer_handle dial_refused_timer = nullptr;  // tells the line of a refused dial afterwards
    timer_handle call_in_timer = nullptr;       // the ring announcement, 200 ms after a ring
    timer_handle tty_timer = nullptr;           // the silence watch, from the first line on
    bool pulse_on = false;           // the power pin is held high for the pulse
    int32_t sms_mode_set = 0;        // 1 once the short-message set-up is queued
    bool brought_up = false;         // the family's bring-up is queued (once per power-up)
    bool sms_pdu = false;            // that set-up chose PDU mode ("SMS_UNICODE" 1)
    int32_t info_toggle = 0;         // registration and signal polls in turn
    int64_t pump_due = 0;            // when cmd_timer expires next
    // The latest GSM call, incoming or outgoing. It has ended once the module reported its end,
    // its "ATH" was written or the line gave it up while it rang.
    uint32_t call_id = 0;            // 0 before the first call
    bool call_live = false;
    bool call_incoming = false;
    uint32_t answered_call = 0;      // the incoming call whose "ATA" was queued
    bool call_releasing = false;     // its "ATH" is queued and not written yet
    bool hangup_out = false;         // that "ATH" is written, the module's final result not in
    bool ring_crossed = false;       // the latest ring came while that hang-up was pending
    std::string call_caller;         // the number of the latest incoming call ("" unknown)
    bool call_up = false;            // that call is answered ("ATA" done) or connected
    bool call_listed = false;        // it stood in a "+CLCC" list (families that list)
    // A ring, "+CRING" or "+CCWA" while a call is up: a second caller waits.
    bool waiting_pending = false;    // a ring came, its "+CLIP" may follow
    bool waiting_reported = false;   // the waiting caller below was logged and told
    std::string waiting_caller;
    timer_handle waiting_timer = nullptr;   // the wait for a waiting caller's "+CLIP"
    timer_handle ring_watch_timer = nullptr;  // a call offered that stopped ringing
    // Registration status of each domain ("+CREG", "+CGREG", "+CEREG", "+C5GREG"); -1 unknown.
    int32_t reg[ata::gsm::AT_DOMAINS] = {-1, -1, -1, -1};
    // Being freed (tests): the readers of the commands its queue drops only let go, and
    // nothing more is queued.
    bool gone = false;
};

constexpr int GSM_INFO_MS = 5000;
constexpr int GSM_HEARTBEAT_MS = 1000;
constexpr int GSM_STATE_POLL_MS = 1500;
constexpr int GSM_RETRY_MS = 10000;      // speed and band retries
constexpr int GSM_IDLE_WATCH_S = 20;
// Ring -> announcement without a "+CLIP" ("GSM_CLIP_WAIT" when set): the caller's number
// usually follows the ring at once, and the call is announced as soon as it comes.
constexpr int GSM_CALL_IN_MS = 200;
constexpr int GSM_CLIP_WAIT_MAX_MS = 10000;
// An offered call whose rings stopped this long ago without an end from the module: the
// commands it held back go again.
constexpr int GSM_RING_GAP_MS = 10000;
constexpr int GSM_NO_RESPONSE_MS = 15000;
constexpr int GSM_PW_DEFAULT = 5;
constexpr int GSM_RESET_DEFAULT = 6;
constexpr int32_t GSM_MIC_VOL = 287;
constexpr char GSM_CTRL_Z = 26;  // ends a message body in text mode
constexpr const char* GSM_BAND_DEFAULT = "EGSM_DCS_MODE";  // when "GSM_BAND" is missing or empty

// The state tables.
extern const state_entry gsm_init_state[];
extern const state_entry gsm_idle_state[];
extern const state_entry gsm_pre_incall_state[];
extern const state_entry gsm_incall_state[];

// Creates a module for the GSM line, with its services (asked in their order); null when it
// cannot be made. mic_fd is the line's DSP control device (microphone gain of SIMCOM modules).
// The start-up makes one, for the first line, hands it out, then starts its machine
// (ata::gsm::start), so that its first state is told to those who know it.
gsm_module* gsm_init(ata_state_machine* channel, int32_t mic_fd,
                     std::span<const gsm_service> services = {});
// Loads the module's first state ("GSM INIT STATE", the power high).
namespace ata::gsm {
void start(gsm_module& module);
}  // namespace ata::gsm
// The calls below take the module they act on; a null module (none could be made) is no
// module: nothing is queued ("no GSM module: command dropped"), nothing is live.
// True while the module is taken to be registered with the network.
bool gsm_registered(const gsm_module* module);
// Every line and command from now on logged ("GSM_DEBUG" of the control pipe).
void gsm_debug_on(gsm_module* module);
// What another unit does for the module's lines: clear the group's forwarding marks (at each
// ring and at the message set-up). Wired once at start-up.
void gsm_set_hooks(void (*on_forwarding_reset)());
// ata_emit_event on the module; -1 when there is no module or the state has no row for it.
int emit_event_to_gsm(gsm_module* module, const char* event, void* arg);

// Housekeeping: queues a copy of text; a null text, or no module, queues nothing. delay < 0
// means 1000 ms. A text with CR or LF is refused unless it is a message body (ends in Ctrl-Z).
// Beyond GSM_CHORES_MAX entries a command is refused (logged once per burst). A reader, when
// given, reads the command's answer.
void gsm_push_cmd(gsm_module* module, const char* text, int32_t delay_ms,
                  const gsm_reader* reader = nullptr);
// Outside input (an AT line of the control pipe): as gsm_push_cmd, but it takes at most
// GSM_OUTSIDE_MAX places, and is what gives way when the daemon's own commands need room.
void gsm_push_input(gsm_module* module, const char* text, int32_t delay_ms);
// A periodic query: not queued while the same poll still waits in the queue.
void gsm_push_poll(gsm_module* module, const char* text, int32_t delay_ms);
// A wanted state where only the latest counts: the queued entry of the same tag (a static
// string) gives way to it, queued where the newest request stands.
void gsm_push_latest(gsm_module* module, const char* tag, const char* text, int32_t delay_ms);
// A message: its command and its body go out back to back, nothing written between them.
void gsm_push_sms(gsm_module* module, const char* command, int32_t command_delay_ms,
                  const char* body, int32_t body_delay_ms);
// Call control for the call in progress (or for none yet, such as the state query before
// dialling): written ahead of housekeeping, as soon as the command before it is done. Dropped
// unwritten only when the call it belongs to has ended.
void gsm_push_call_cmd(gsm_module* module, const char* text, int32_t delay_ms);
// True when the module was put in PDU mode for short messages.
bool gsm_sms_pdu(const gsm_module* module);

// The short-message set-up sequence, queued once per registration (the registration poll
// queues it); the services hear of it.
void gsm_set_sms_mode(gsm_module* module);
// SIMCOM only: microphone gain on the DSP control device fd.
void set_mic_vol(int fd);

// True when the latest ring is that of the call being refused or hung up: it came while the
// call's "ATH" was queued or out at the module (before its final result), from the same
// caller. Any other ring is a new call.
bool gsm_ring_of_ending_call(const gsm_module* module);
// True while an incoming GSM call is up or rings (answered or not, not ended).
bool gsm_incoming_call_live(const gsm_module* module);
// True while the latest call, either way, has not ended.
bool gsm_call_live(const gsm_module* module);
// Identity of the latest call (0 before the first).
uint32_t gsm_call_id(const gsm_module* module);
// Releases what the module holds before the daemon ends: "ATH" written at once when a call is
// in progress or being released.
void gsm_shutdown(gsm_module* module);

// The catalogue behind docs/gsm-states.md: every table with its state name, and every handler
// of a row with the tables it may load.
using gsm_state_info = state_doc_table;
using gsm_handler_info = state_doc_handler;
std::span<const gsm_state_info> gsm_state_catalogue();
std::span<const gsm_handler_info> gsm_handler_catalogue();
// docs/gsm-states.md as the tables make it.
std::string gsm_states_doc();

// For tests only: frees the module with its queues, its port and every timer of this unit, so
// that the next gsm_init in the same process starts from nothing; null does nothing.
void gsm_reset_for_tests(gsm_module* module);
