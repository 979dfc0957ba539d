// The GSM module machine (power-up, idle, ringing, in a call) and the command queue that every
// AT command of the daemon goes through: one command per pump expiry, each followed by its own
// pause. Call control (answer, hang up, dial, the call's state queries and key tones) is kept
// apart from housekeeping (set-up, polls, messages, pipe lines, call forwarding) and written
// ahead of it, so a long housekeeping pause never holds a call up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/state_machine.hpp"
#include "gsm/at_parse.hpp"
#include "gsm/queue.hpp"
#include "platform/framework.hpp"

// The module is its machine and holds its command queue (cmd_queue, call_queue, ...).
struct gsm_module : ata_state_machine, gsm_queue {
    ata_state_machine* channel;  // the GSM line; not owned
    int32_t mic_fd;              // the line's DSP control device, for the microphone gain
    timer_handle info_timer;
    timer_handle cmd_timer;
    timer_handle gsm_state_timer;    // the call's state poll, 1.5 s
    timer_handle bps_timer;          // speed retry until echoed
    timer_handle band_timer;         // band retry until echoed (SIMCOM)
    timer_handle heart_b_timer;      // 1 s heartbeat without a status pin; null with one
    timer_handle dial_refused_timer; // tells the line of a refused dial after its handler
    int32_t sms_mode_set;            // 1 once the short-message set-up is queued
    bool sms_pdu;                    // that set-up chose PDU mode ("SMS_UNICODE" 1)
    int32_t info_toggle;             // registration and signal polls in turn
    int64_t pump_due;        // when cmd_timer expires next
    // The latest GSM call, incoming or outgoing. It has ended once the module reported its end,
    // its "ATH" was written or the line gave it up while it rang.
    uint32_t call_id;        // 0 before the first call
    bool call_live;
    bool call_incoming;
    bool call_releasing;     // its "ATH" is queued and not written yet
    bool hangup_out;         // that "ATH" is written and the module's final result not in yet
    bool ring_crossed;       // the latest ring came while that hang-up was pending
    std::string call_caller; // the number of the latest incoming call ("" while unknown)
};

constexpr int GSM_INFO_MS = 5000;
constexpr int GSM_HEARTBEAT_MS = 1000;
constexpr int GSM_STATE_POLL_MS = 1500;
constexpr int GSM_RETRY_MS = 10000;      // speed and band retries
constexpr int GSM_IDLE_WATCH_S = 20;
constexpr int GSM_PW_DEFAULT = 5;
constexpr int GSM_RESET_DEFAULT = 6;
constexpr uint32_t GSM_MIC_VOL_REQ = 0x4004563D;
constexpr int32_t GSM_MIC_VOL = 287;
constexpr char GSM_CTRL_Z = 26;  // ends a message body in text mode
constexpr const char* GSM_BAND_DEFAULT = "EGSM_DCS_MODE";  // when "GSM_BAND" is missing or empty
extern gsm_module* gsm;  // null until created, and when creation failed
// The ring announcement and the silence watch, made at the first ring and the first line; they
// run whether or not the module could be created.
extern timer_handle gsm_call_in_timer;
extern timer_handle tty_timer;

extern const state_entry gsm_init_state[];
extern const state_entry gsm_idle_state[];
extern const state_entry gsm_pre_incall_state[];
extern const state_entry gsm_incall_state[];

// Creates the module for the GSM line on the first call; later calls return it unchanged.
// mic_fd is the line's DSP control device (microphone gain of SIMCOM modules).
gsm_module* gsm_init(ata_state_machine* channel, int32_t mic_fd);
// The module object (null when it could not be created) and the GSM line it serves.
gsm_module* gsm_get_module();
ata_state_machine* gsm_line();
// What another unit does for the module's lines: clear the group's forwarding marks (at each
// ring and at the message set-up). Wired once at start-up.
void gsm_set_hooks(void (*on_forwarding_reset)());
// A service of the module above the machine (received messages, the SIM, USSD): it takes the
// unsolicited lines that are its own before the machine reads them, and hears when the model
// is known, at each power pulse and when the message set-up is queued.
struct gsm_service {
    bool (*reply)(std::string_view line);
    void (*model_known)();
    void (*power_pulse)();
    void (*sms_setup)() = nullptr;
};
// Wired once at start-up; each is asked in the order added.
void gsm_add_service(const gsm_service& service);
// Every line of the module with its reading (the console hands them over): events for the
// module and the GSM line, settings, the module's own timers.
void gsm_reply(ata_state_machine* line, std::string_view text, const ata::gsm::at_reply& reply);
// The port was lost (up false) or is back.
void gsm_port(ata_state_machine* line, bool up);
// The 200 ms ring announcement and the 15 s silence watch.
void create_gsm_call_in_timer(ata_state_machine* channel);
int emit_gsm_call_in_event(void* channel);
int gsm_no_response(void* channel);
// ata_emit_event on the module; -1 when there is no module or the state has no row for it.
int emit_event_to_gsm(const char* event, void* arg);
// Housekeeping: queues a copy of text; a null text, or no module, queues nothing. delay < 0
// means 1000 ms. A text with CR or LF is refused unless it is a message body (ends in Ctrl-Z).
// Beyond GSM_CHORES_MAX entries a command is refused (logged once per burst). A reader, when
// given, reads the command's answer.
void gsm_push_cmd(const char* text, int32_t delay_ms, const gsm_reader* reader = nullptr);
// Outside input (an AT line of the control pipe): as gsm_push_cmd, but it takes at most
// GSM_OUTSIDE_MAX places, and is what gives way when the daemon's own commands need room.
void gsm_push_input(const char* text, int32_t delay_ms);
// A periodic query: not queued while the same poll still waits in the queue.
void gsm_push_poll(const char* text, int32_t delay_ms);
// A wanted state where only the latest counts: replaces a queued entry of the same tag (a
// static string) in its place, or is queued as gsm_push_cmd does.
void gsm_push_latest(const char* tag, const char* text, int32_t delay_ms);
// True when the module was put in PDU mode for short messages.
bool gsm_sms_pdu();
// A message: its command and its body go out back to back, nothing written between them.
void gsm_push_sms(const char* command, int32_t command_delay_ms, const char* body,
                  int32_t body_delay_ms);
// Call control for the call in progress (or for none yet, such as the state query before
// dialling): written ahead of housekeeping, within a pump interval. Dropped unwritten only when
// the call it belongs to has ended.
void gsm_push_call_cmd(const char* text, int32_t delay_ms);

// The module reported the end of the call ("NO CARRIER", "BUSY", "NO ANSWER"): its answer, state
// queries and key tones still queued are dropped.
void gsm_call_ended();
// The module rings: a hang-up still queued for a call that has ended would end this one.
void gsm_ringing();
// True when the latest ring is that of the call being refused or hung up: it came while the
// call's "ATH" was queued or out at the module (before its final result), from the same
// caller. Any other ring is a new call.
bool gsm_ring_of_ending_call();
// True while an incoming GSM call is up or rings (answered or not, not ended).
bool gsm_incoming_call_live();
// True while the latest call, either way, has not ended.
bool gsm_call_live();
// Releases what the module holds before the daemon ends: "ATH" written at once when a call is
// in progress or being released.
void gsm_shutdown();
// Identity of the latest call (0 before the first).
uint32_t gsm_call_id();

int gsm_send_cmd(void* module);

int get_gsm_info(void* module);
int heart_beating(void* module);
int gsm_state_checking(void* unused);
int bps_setting(void* unused);
int gsm_band_setting(void* unused);
void gpio_callback(void* module, int events, int fd);

void gsm_set_sms_mode(gsm_module* module);
// SIMCOM only: microphone gain on the DSP control device fd.
void set_mic_vol(int fd);

// State handlers.
int gsm_get_model(gsm_module* m, const char* event, void* arg);
int gsm_power_h(gsm_module* m, const char* event, void* arg);
int gsm_power_l(gsm_module* m, const char* event, void* arg);
int gsm_module_disconnect(gsm_module* m, const char* event, void* arg);
int gsm_heart_beat(gsm_module* m, const char* event, void* arg);
int gsm_in_call(gsm_module* m, const char* event, void* arg);
int gsm_dial_out(gsm_module* m, const char* event, void* arg);
int gsm_out_call(gsm_module* m, const char* event, void* arg);
int gsm_answer(gsm_module* m, const char* event, void* arg);
int gsm_reject_call(gsm_module* m, const char* event, void* arg);
int gsm_drop_call(gsm_module* m, const char* event, void* arg);
int gsm_in_calling(gsm_module* m, const char* event, void* arg);

// For tests only: frees the module with its queues and destroys every timer of this unit, so
// that the next gsm_init in the same process starts from nothing.
void gsm_reset_for_tests();
