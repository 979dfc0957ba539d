#include "gsm/gsm.hpp"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "channel/fxo.hpp"
#include "device/gpio.hpp"
#include "group/svr.hpp"
#include "gsm/at_parse.hpp"
#include "gsm/console.hpp"
#include "platform/device.hpp"
#include "platform/log.hpp"
#include "platform/syscfg.hpp"
#include "util/datalist.hpp"
#include "util/text.hpp"

gsm_module* gsm = nullptr;
int32_t sms_mode_set = 0;
timer_handle gsm_state_timer = nullptr;
timer_handle bps_timer = nullptr;
timer_handle band_timer = nullptr;
timer_handle heart_b_timer = nullptr;
int32_t info_toggle = 0;

namespace {

// Tells the line that a call it asked for was refused, the way a failed call is told: the line
// emits "GSMDial" from inside its own handler and loads its calling state after, so the news
// must come once that handler has returned.
timer_handle dial_refused_timer = nullptr;

int dial_refused(void*) {
    if (gsm != nullptr && gsm->channel != nullptr)
        ata_emit_event(gsm->channel, "GSMDropCall", nullptr);
    return 0;
}

constexpr int GSM_NO_TIMEOUT = 0;

// A pin number from the store; fallback when missing or empty.
int pin_setting(const char* key, int fallback) {
    const char* v = getsyscfg(key);
    if (v == nullptr || v[0] == '\0') return fallback;
    return std::atoi(v);
}

bool model_missing() {
    const char* model = getsyscfg("GSM_MODEL");
    return model == nullptr || model[0] == '\0';
}

void load_idle(gsm_module* m) {
    _ata_load_state(m, "GSM IDLE STATE", gsm_idle_state, GSM_IDLE_WATCH_S, 1, "OnTimedOut");
}

}  // namespace

// INIT --model reply, or GSMPWL after the 2 s power pulse--> IDLE
// IDLE --GSMInCall--> PRE IN CALL --GSMAnswer--> IN CALL
// IDLE --GSMDial--> IN CALL
// PRE IN CALL, IN CALL --GSMOutCall, GSMReject--> IDLE
// IDLE after 20 s without a heartbeat, any state on GSMDiscnt --> INIT (power pulse in 1 s)
state_entry gsm_init_state[] = {
    ATA_ROW(gsm_module, "ATCGMM", gsm_get_model),
    ATA_ROW(gsm_module, "GSMPWH", gsm_power_h),
    ATA_ROW(gsm_module, "GSMPWL", gsm_power_l),
    ATA_END,
};

state_entry gsm_idle_state[] = {
    ATA_ROW(gsm_module, "OnTimedOut", gsm_module_disconnect),
    ATA_ROW(gsm_module, "GSMDiscnt", gsm_module_disconnect),
    ATA_ROW(gsm_module, "GSMHeartBeat", gsm_heart_beat),
    ATA_ROW(gsm_module, "GSMInCall", gsm_in_call),
    ATA_ROW(gsm_module, "GSMDial", gsm_dial_out),
    ATA_ROW(gsm_module, "ATCGMM", gsm_get_model),
    ATA_END,
};

state_entry gsm_pre_incall_state[] = {
    ATA_ROW(gsm_module, "GSMDiscnt", gsm_module_disconnect),
    ATA_ROW(gsm_module, "GSMOutCall", gsm_out_call),
    ATA_ROW(gsm_module, "GSMAnswer", gsm_answer),
    ATA_ROW(gsm_module, "GSMReject", gsm_reject_call),
    ATA_END,
};

state_entry gsm_incall_state[] = {
    ATA_ROW(gsm_module, "GSMDiscnt", gsm_module_disconnect),
    ATA_ROW(gsm_module, "GSMOutCall", gsm_drop_call),
    ATA_ROW(gsm_module, "GSMAnswer", gsm_answer),
    ATA_ROW(gsm_module, "GSMReject", gsm_reject_call),
    ATA_ROW(gsm_module, "GSMInCalling", gsm_in_calling),
    ATA_END,
};

gsm_module* gsm_get_module() { return gsm; }

fxo_channel* gsm_line() { return gsm != nullptr ? gsm->channel : nullptr; }

gsm_module* gsm_init(fxo_channel* channel) {
    if (gsm != nullptr) return gsm;
    tty_init(channel);

    auto* m = new (std::nothrow) gsm_module{};
    if (m == nullptr) {
        ATA_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    // The queue comes first: once timers and the status pin carry the module as their context,
    // a failed creation could no longer free it.
    m->cmd_queue = create_datalist();
    if (m->cmd_queue == nullptr) {
        ATA_LOG(1, "SYS ERROR: %m");
        delete m;
        return nullptr;
    }
    gsm = m;
    m->channel = channel;
    ata_state_machine_init(m);

    write_gpio(pin_setting("GSM_RESET", GSM_RESET_DEFAULT), 1);

    const char* st = getsyscfg("GSM_ST");
    if (st != nullptr && st[0] != '\0') {
        int pin = std::atoi(st);
        read_gpio(pin);
        if (pin >= 0 && pin < 32) {
            int fd = gpio_irq(static_cast<int32_t>(1u << pin), 1, 1, 10);
            if (fd >= 0) register_sock(fd, 1, m, gpio_callback);
        } else {
            ATA_LOG(2, "FAILED: GSM_ST=%d is no pin", pin);
        }
    } else {
        heart_b_timer = create_timer(GSM_HEARTBEAT_MS, m, heart_beating);
        start_timer(heart_b_timer, 1);
    }

    write_gpio(pin_setting("GSM_PW", GSM_PW_DEFAULT), 0);

    m->info_timer = create_timer(GSM_INFO_MS, m, get_gsm_info);
    start_timer(m->info_timer, 1);

    m->cmd_timer = create_timer(GSM_PUMP_MS, m, gsm_send_cmd);
    start_timer(m->cmd_timer, -1);

    gsm_push_cmd("AT+IPR=9600", 1500);
    gsm_push_cmd("AT+CGMM", -1);

    gsm_state_timer = create_timer(GSM_STATE_POLL_MS, nullptr, gsm_state_checking);
    bps_timer = create_timer(GSM_RETRY_MS, nullptr, bps_setting);
    band_timer = create_timer(GSM_RETRY_MS, nullptr, gsm_band_setting);
    if (dial_refused_timer == nullptr) dial_refused_timer = create_timer(1, nullptr, dial_refused);
    start_timer(bps_timer, -1);
    start_timer(band_timer, -1);

    _ata_load_state(m, "GSM INIT STATE", gsm_init_state, 3, 1, "GSMPWH");
    return m;
}

int emit_event_to_gsm(const char* event, void* arg) {
    if (gsm == nullptr) return -1;
    return ata_emit_event(gsm, event, arg);
}

gsm_cmd* cmd_create(const char* text, int32_t delay_ms) {
    if (text == nullptr) return nullptr;
    auto* cmd = new (std::nothrow) gsm_cmd{};
    if (cmd == nullptr) return nullptr;
    cmd->text = text;
    cmd->delay = delay_ms < 0 ? GSM_PUMP_MS : delay_ms;
    return cmd;
}

void cmd_destory(gsm_cmd* cmd) { delete cmd; }

void gsm_push_cmd(const char* text, int32_t delay_ms) {
    if (text == nullptr) return;
    // A line break would reach the module as a second command; only a message body, which the
    // module reads up to its Ctrl-Z, may hold one.
    std::string_view v(text);
    bool body = !v.empty() && v.back() == GSM_CTRL_Z;
    if (!body && v.find_first_of("\r\n") != std::string_view::npos) {
        ATA_LOG(2, "FAILED: command with a line break not queued");
        return;
    }
    if (gsm == nullptr || gsm->cmd_queue == nullptr) {
        ATA_LOG(4, "no GSM module: command dropped");
        return;
    }
    gsm_cmd* cmd = cmd_create(text, delay_ms);
    if (cmd == nullptr) {
        ATA_LOG(1, "SYS ERROR: %m");
        return;
    }
    if (datalist_append(gsm->cmd_queue, cmd) < 0) {
        ATA_LOG(1, "SYS ERROR: %m");
        cmd_destory(cmd);
    }
}

int gsm_send_cmd(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    stop_timer(m->cmd_timer);
    int pause = GSM_PUMP_MS;
    datalist_node* first = datalist_first(m->cmd_queue);
    if (first != nullptr) {
        auto* cmd = static_cast<gsm_cmd*>(datalist_itdata(first));
        gsm_write(cmd->text.c_str());
        pause = cmd->delay;
        datalist_remove_data(m->cmd_queue, cmd);
        cmd_destory(cmd);
    }
    set_timer_interval(m->cmd_timer, pause);
    start_timer(m->cmd_timer, 1);
    return 0;
}

int get_gsm_info(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    info_toggle = (info_toggle + 1) % 2;
    gsm_set_sms_mode(m);
    gsm_push_cmd(info_toggle == 1 ? "AT+CREG?" : "AT+CSQ", -1);
    start_timer(m->info_timer, 1);
    return 0;
}

void gsm_set_sms_mode(gsm_module* module) {
    if (sms_mode_set != 0 || gsm_login == 0) return;
    sms_mode_set = 1;
    gsm_push_cmd("AT+CSQ", 10000);
    gsm_push_cmd("AT+CMGF=1", 3000);
    gsm_push_cmd("AT+CNMI=2,2,,1", 2000);
    gsm_push_cmd("AT+CSQ", 1000);
    gsm_push_cmd("AT%NFI=0,-12,1", 1000);
    gsm_push_cmd("AT+CLIP=1", 1000);
    gsm_push_cmd("AT+CCFC=0,4", 5000);
    gsm_push_cmd("AT+CSQ", 1000);
    reset_cli_cf();
    set_mic_vol(module != nullptr && module->channel != nullptr ? module->channel->audio.ctl_fd
                                                                : -1);
}

void set_mic_vol(int fd) {
    const char* model = getsyscfg("GSM_MODEL");
    if (model == nullptr || std::strncmp(model, "SIMCOM", 6) != 0) return;
    int32_t gain = GSM_MIC_VOL;
    if (ata::dev_ioctl(fd, GSM_MIC_VOL_REQ, &gain, sizeof gain) < 0) ATA_LOG(1, "SYS ERROR: %m");
}

int heart_beating(void* module) {
    ata_emit_event(static_cast<gsm_module*>(module), "GSMHeartBeat", nullptr);
    start_timer(heart_b_timer, 1);
    return 0;
}

void gpio_callback(void* module, int events, int fd) {
    uint32_t word = 0;
    ssize_t n = ata::dev_read(fd, &word, sizeof word);
    if (n <= 0) {  // nothing read is no sign of life
        if (n < 0) ATA_LOG(1, "SYS ERROR: %m");
        return;
    }
    if ((events & ATA_EV_READ) != 0)
        ata_emit_event(static_cast<gsm_module*>(module), "GSMHeartBeat", nullptr);
}

int gsm_state_checking(void*) {
    stop_timer(gsm_state_timer);
    gsm_push_cmd("AT+CPAS", -1);
    start_timer(gsm_state_timer, -1);
    return 0;
}

int bps_setting(void*) {
    stop_timer(bps_timer);
    gsm_push_cmd("AT+IPR=9600", 1500);
    start_timer(bps_timer, -1);
    return 0;
}

int gsm_band_setting(void*) {
    stop_timer(band_timer);
    const char* model = getsyscfg("GSM_MODEL");
    if (model == nullptr || ::strncasecmp(model, "SIMCOM", 6) != 0) return 0;
    const char* band = getsyscfg("GSM_BAND");
    ata::text<64> cmd;
    cmd.format("AT+CBAND=\"%s\"", band != nullptr && band[0] != '\0' ? band : GSM_BAND_DEFAULT);
    gsm_push_cmd(cmd.c_str(), 1000);
    start_timer(band_timer, -1);
    return 0;
}

int gsm_get_model(gsm_module* m, const char*, void* arg) {
    const char* line = static_cast<const char*>(arg);
    if (line == nullptr) return 0;
    setsyscfg("GSM_MODEL", line);
    if (std::strncmp(line, "GTM900", 6) == 0 || std::strncmp(line, "SIMCOM", 6) == 0) load_idle(m);
    return 0;
}

int gsm_power_h(gsm_module* m, const char*, void*) {
    int pin = pin_setting("GSM_PW", GSM_PW_DEFAULT);
    ATA_LOG(4, "power h");
    ATA_LOG(4, "GSM_PW=%d", pin);
    write_gpio(pin, 1);
    sms_mode_set = 0;
    gsm_login = 0;
    _ata_load_state(m, "GSM INIT STATE", gsm_init_state, 2, 1, "GSMPWL");
    return 0;
}

int gsm_power_l(gsm_module* m, const char*, void*) {
    write_gpio(pin_setting("GSM_PW", GSM_PW_DEFAULT), 0);
    gsm_push_cmd("AT+IPR=9600", 1500);
    start_timer(bps_timer, -1);
    start_timer(band_timer, -1);
    load_idle(m);
    return 0;
}

int gsm_module_disconnect(gsm_module* m, const char*, void*) {
    setsyscfg("GSM_STATUS", "LOGOUT");
    gsm_login = 0;
    sms_mode_set = 0;
    _ata_load_state(m, "GSM INIT STATE", gsm_init_state, 1, 1, "GSMPWH");
    return 0;
}

int gsm_heart_beat(gsm_module* m, const char*, void*) {
    if (model_missing()) gsm_push_cmd("AT+CGMM", -1);
    load_idle(m);
    return 0;
}

// Call control still waiting in the queue belongs to a call that has ended: a late "ATH" would
// end the call that rings now, a late "ATA" would answer it before the line decided.
static void drop_pending(gsm_module* m, const char* command) {
    datalist_node* n = datalist_first(m->cmd_queue);
    while (n != nullptr) {
        auto* cmd = static_cast<gsm_cmd*>(datalist_itdata(n));
        n = datalist_next(n);
        if (cmd->text != command) continue;
        ATA_LOG(4, "pending %s of the previous call dropped", command);
        datalist_remove_data(m->cmd_queue, cmd);
        cmd_destory(cmd);
    }
}

int gsm_in_call(gsm_module* m, const char*, void*) {
    drop_pending(m, "ATH");
    _ata_load_state(m, "GSM PRE IN CALL STATE", gsm_pre_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

int gsm_dial_out(gsm_module* m, const char*, void* arg) {
    const char* number = static_cast<const char*>(arg);
    // The number comes from the VoIP side: it must not end the dial command and start another,
    // and it must fit whole, so that the ';' of a voice call is never cut off.
    constexpr std::size_t max_number = GSM_CMD_MAX - 4;  // "ATD" + ';'
    if (number == nullptr || !ata::gsm::at_dialable(number) ||
        std::strlen(number) > max_number) {
        ATA_LOG(2, "FAILED: number to dial is not dialable, call refused");
        start_timer(dial_refused_timer, 1);
        return 0;
    }
    start_timer(gsm_state_timer, -1);
    ata::text<128> cmd;
    cmd.format("ATD%s;", number);
    gsm_push_cmd(cmd.c_str(), -1);
    _ata_load_state(m, "GSM IN CALL STATE", gsm_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

int gsm_out_call(gsm_module* m, const char*, void*) {
    stop_timer(gsm_state_timer);
    drop_pending(m, "ATA");
    load_idle(m);
    return 0;
}

int gsm_answer(gsm_module* m, const char*, void*) {
    start_timer(gsm_state_timer, -1);
    gsm_push_cmd("ATA", -1);
    _ata_load_state(m, "GSM IN CALL STATE", gsm_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

int gsm_reject_call(gsm_module* m, const char*, void*) {
    stop_timer(gsm_state_timer);
    drop_pending(m, "ATA");
    gsm_push_cmd("ATH", -1);
    load_idle(m);
    return 0;
}

int gsm_drop_call(gsm_module* m, const char*, void*) {
    stop_timer(gsm_state_timer);
    drop_pending(m, "ATA");
    gsm_push_cmd("ATH", -1);
    load_idle(m);
    return 0;
}

int gsm_in_calling(gsm_module* m, const char*, void*) {
    _ata_load_state(m, "GSM IN CALL STATE", gsm_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}
