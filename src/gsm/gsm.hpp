// The GSM module machine (power-up, idle, ringing, in a call) and the one command queue that
// every AT command of the daemon goes through: one command per pump expiry, each followed by
// its own pause.
#pragma once

#include <cstdint>
#include <string>

#include "core/state_machine.hpp"
#include "platform/framework.hpp"

struct fxo_channel;
struct datalist;

struct gsm_cmd {
    std::string text;  // the command without its line end
    int32_t delay;     // ms to wait after writing it
};

struct gsm_module : ata_state_machine {
    fxo_channel* channel;  // the GSM line; not owned
    timer_handle info_timer;
    timer_handle cmd_timer;
    datalist* cmd_queue;   // gsm_cmd*, oldest first
};

constexpr int GSM_PUMP_MS = 1000;        // pump interval; also the pause of a negative delay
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
extern int32_t sms_mode_set;
extern timer_handle gsm_state_timer;
extern timer_handle bps_timer;
extern timer_handle band_timer;
extern timer_handle heart_b_timer;
extern int32_t info_toggle;

extern state_entry gsm_init_state[];
extern state_entry gsm_idle_state[];
extern state_entry gsm_pre_incall_state[];
extern state_entry gsm_incall_state[];

// Creates the module for the GSM line on the first call; later calls return it unchanged.
gsm_module* gsm_init(fxo_channel* channel);
// The module object (null when it could not be created) and the GSM line it serves.
gsm_module* gsm_get_module();
fxo_channel* gsm_line();
// ata_emit_event on the module; -1 when there is no module or the state has no row for it.
int emit_event_to_gsm(const char* event, void* arg);
// Queues a copy of text; a null text, or no module, queues nothing. delay < 0 means 1000 ms.
// A text with CR or LF is refused unless it is a message body (ends in Ctrl-Z).
void gsm_push_cmd(const char* text, int32_t delay_ms);

gsm_cmd* cmd_create(const char* text, int32_t delay_ms);
void cmd_destory(gsm_cmd* cmd);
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
