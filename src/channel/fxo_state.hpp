// The call states of a line channel: eleven state tables on the engine, the handlers of their
// rows, and the release, busy, tone, connection and key-relay handlers they share.
// GSM-originated calls live in fxo_state_gsm.cpp, VoIP-originated ones in fxo_state_voip.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "channel/fxo.hpp"
#include "core/state_doc.hpp"
#include "core/state_machine.hpp"

// Tone words of the DSP used by the call states.
inline constexpr int32_t TONE_OFF = static_cast<int32_t>(0x80000000u);
inline constexpr int32_t TONE_OFF_DIALING = 0;  // tone off where a GSM caller dials VoIP
inline constexpr int32_t TONE_DIAL = 1;         // "dl" from the media process
inline constexpr int32_t TONE_WAIT = 2;         // "wt" from the media process
inline constexpr int32_t TONE_VOIP_PASSWD = static_cast<int32_t>(0x80808004u);
inline constexpr int32_t TONE_VOIP_DIAL = static_cast<int32_t>(0x80808005u);

// The tables, shared by every line.
extern const state_entry fxo_idle_state[];
extern const state_entry fxo_waiting_answer_state[];
extern const state_entry prepare_outgoing_call_state[];
extern const state_entry voip_auth_state[];
extern const state_entry voip_user_dialing_state[];
extern const state_entry voip_user_dialing2_state[];
extern const state_entry fxo_calling_state[];
extern const state_entry fxo_dial_state[];
extern const state_entry fxo_dial2_state[];
extern const state_entry pstn_auth_state[];
extern const state_entry star_cmd_state[];

// Handlers: the engine's signature. The defaulted arguments let other units call the ones
// that are also plain operations, e.g. release_call(channel).

// Shared by several states.
int32_t release_call(fxo_channel* channel, const char* event = nullptr, void* arg = nullptr);
int32_t hook_down_in_idle(fxo_channel* channel, const char* event, void* arg);
int32_t ipp_busy_tone(fxo_channel* channel, const char* event, void* arg);
int32_t ipp_busy_tone_in_waiting_answer(fxo_channel* channel, const char* event, void* arg);
int32_t pstn_fw_fail(fxo_channel* channel);
int32_t ipp_stop_sound(fxo_channel* channel, const char* event, void* arg);
int32_t ipp_dial_tone(fxo_channel* channel, const char* event, void* arg);
int32_t ipp_wait_tone(fxo_channel* channel, const char* event, void* arg);
int32_t ipp_music(fxo_channel* channel, const char* event, void* arg);
int32_t ipp_connected(fxo_channel* channel, const char* event, void* arg);
int32_t gsm_calling_in_call_setup(fxo_channel* channel, const char* event, void* arg);
int32_t dtmf_key_press_in_calling(fxo_channel* channel, const char* event, void* arg);
int32_t pstn_release_call_in_fxo_calling_state(fxo_channel* channel, const char* event,
                                               void* arg);

// GSM-originated calls.
int32_t incoming_gsm_call(fxo_channel* channel, const char* event, void* arg);
int32_t fxo_user_dial(fxo_channel* channel, const char* event = nullptr, void* arg = nullptr);
int32_t gsm_incoming_in_waiting_answer(fxo_channel* channel, const char* event, void* arg);
int32_t gsm_incoming_in_calling(fxo_channel* channel, const char* event, void* arg);
int32_t ipp_dial_tone_in_pstn_auth(fxo_channel* channel, const char* event, void* arg);
int32_t pstn_auth_prompt(fxo_channel* channel, const char* event, void* arg);
int32_t dtmf_key_press_in_pstn_auth(fxo_channel* channel, const char* event, void* arg);
int32_t pound_key_press_in_pstn_auth(fxo_channel* channel, const char* event, void* arg);
int32_t timeout_in_pstn_auth(fxo_channel* channel, const char* event, void* arg);
int32_t dtmf_key_press(fxo_channel* channel, const char* event, void* arg);
int32_t star_key_press_in_fxo_dial(fxo_channel* channel, const char* event, void* arg);
int32_t pound_key_press_in_fxo_dial(fxo_channel* channel, const char* event, void* arg);
int32_t timeout_in_fxo_dial(fxo_channel* channel, const char* event, void* arg);

// VoIP-originated calls.
int32_t voip_ring_in_idle(fxo_channel* channel, const char* event, void* arg);
int32_t gateway_fw_in_idle(fxo_channel* channel, const char* event, void* arg);
int32_t gsm_idle_in_prepare_outgoing_call(fxo_channel* channel, const char* event, void* arg);
int32_t gsm_busy_in_prepare_outgoing_call(fxo_channel* channel, const char* event, void* arg);
int32_t auth_tone_start_in_voip_auth(fxo_channel* channel, const char* event, void* arg);
int32_t auth_tone_stop_in_voip_auth(fxo_channel* channel, const char* event, void* arg);
int32_t dtmf_key_press_in_voip_auth(fxo_channel* channel, const char* event, void* arg);
int32_t pound_key_press_in_voip_auth(fxo_channel* channel, const char* event, void* arg);
int32_t timeout_in_voip_auth(fxo_channel* channel, const char* event, void* arg);
int32_t fxo_handle_protocal_dial(fxo_channel* channel, const char* event, void* arg);
int32_t dial_tone_in_user_dialing(fxo_channel* channel, const char* event, void* arg);
int32_t dial_tone_in_user_dialing2(fxo_channel* channel, const char* event, void* arg);
int32_t dtmf_key_press_in_user_dialing(fxo_channel* channel, const char* event, void* arg);
int32_t dtmf_key_press_in_user_dialing2(fxo_channel* channel, const char* event, void* arg);
int32_t gsm_call_out(fxo_channel* channel, const char* event, void* arg);
// The outgoing-call setup once the VoIP caller may call out.
void start_gsm_call_out(fxo_channel* channel);

// Small operations the call states share.
void fxo_load_idle(fxo_channel* channel);                     // "FXO IDLE STATE", no time limit
void fxo_load_calling(fxo_channel* channel, int32_t timeout); // "FXO CALLING STATE", cleared
char fxo_key_of(const void* arg);                             // the key of a key event, or '\0'


// Equal texts, in time that depends only on the lengths; for passwords.
bool fxo_secret_equal(const char* keyed, const char* expected);

// The catalogue behind docs/call-states.md: every table with its state name, and for each
// handler the states it can lead to. The doc is generated from it and from the rows.
using fxo_state_info = state_doc_table;
using fxo_handler_info = state_doc_handler;
std::span<const fxo_state_info> fxo_state_catalogue();
std::span<const fxo_handler_info> fxo_handler_catalogue();
// The table of a name as loaded (the current state_table identifies the pair).
const fxo_state_info* fxo_state_of(const state_entry* rows);
// Markdown of docs/call-states.md, with the Mermaid diagram built from the tables.
std::string fxo_call_states_doc();
