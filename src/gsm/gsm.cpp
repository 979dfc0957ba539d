#include "gsm/gsm.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "device/gpio.hpp"
#include "gsm/at_parse.hpp"
#include "gsm/at_reply.hpp"
#include "gsm/console.hpp"
#include "gsm/pdu.hpp"
#include "gsm/voice.hpp"
#include "link/events.hpp"
#include "platform/device.hpp"
#include "platform/log.hpp"
#include "platform/syscfg.hpp"
#include "util/datalist.hpp"
#include "util/text.hpp"

gsm_module* gsm = nullptr;
timer_handle gsm_call_in_timer = nullptr;
timer_handle tty_timer = nullptr;

namespace {

void (*forwarding_reset)() = nullptr;
uint32_t answered_call = 0;  // the incoming call whose "ATA" was queued
std::vector<gsm_service> services;

static_assert(GSM_PDU_BODY_MAX == ata::gsm::PDU_HEX_MAX + 1);
static_assert(ata::gsm::TTY_PDU_LINE_MAX == ata::gsm::PDU_HEX_MAX + 1);

void emit_to_line(ata_state_machine* channel, const char* event) {
    if (channel != nullptr) ata_emit_event(channel, event, nullptr);
}

void heartbeat() {
    gsm_module* m = gsm_get_module();
    if (m != nullptr) ata_emit_event(m, "GSMHeartBeat", nullptr);
}

// Keeps what may stand in a number handed on to the VoIP side: a leading '+', digits, * and #.
std::string dialable_only(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool keep = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && i == 0);
        if (keep) out.push_back(c);
    }
    return out;
}

// Tells the line that a call it asked for was refused, the way a failed call is told: the line
// emits "GSMDial" from inside its own handler and loads its calling state after, so the news
// must come once that handler has returned.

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
const state_entry gsm_init_state[] = {
    ATA_ROW(gsm_module, "ATCGMM", gsm_get_model),
    ATA_ROW(gsm_module, "GSMPWH", gsm_power_h),
    ATA_ROW(gsm_module, "GSMPWL", gsm_power_l),
    ATA_END,
};

const state_entry gsm_idle_state[] = {
    ATA_ROW(gsm_module, "OnTimedOut", gsm_module_disconnect),
    ATA_ROW(gsm_module, "GSMDiscnt", gsm_module_disconnect),
    ATA_ROW(gsm_module, "GSMHeartBeat", gsm_heart_beat),
    ATA_ROW(gsm_module, "GSMInCall", gsm_in_call),
    ATA_ROW(gsm_module, "GSMDial", gsm_dial_out),
    ATA_ROW(gsm_module, "ATCGMM", gsm_get_model),
    ATA_END,
};

const state_entry gsm_pre_incall_state[] = {
    ATA_ROW(gsm_module, "GSMDiscnt", gsm_module_disconnect),
    ATA_ROW(gsm_module, "GSMOutCall", gsm_out_call),
    ATA_ROW(gsm_module, "GSMAnswer", gsm_answer),
    ATA_ROW(gsm_module, "GSMReject", gsm_reject_call),
    ATA_END,
};

const state_entry gsm_incall_state[] = {
    ATA_ROW(gsm_module, "GSMDiscnt", gsm_module_disconnect),
    ATA_ROW(gsm_module, "GSMOutCall", gsm_drop_call),
    ATA_ROW(gsm_module, "GSMAnswer", gsm_answer),
    ATA_ROW(gsm_module, "GSMReject", gsm_reject_call),
    ATA_ROW(gsm_module, "GSMInCalling", gsm_in_calling),
    ATA_END,
};

gsm_module* gsm_get_module() { return gsm; }

ata_state_machine* gsm_line() { return gsm != nullptr ? gsm->channel : nullptr; }

gsm_module* gsm_init(ata_state_machine* channel, int32_t mic_fd) {
    if (gsm != nullptr) return gsm;
    tty_set_hooks(gsm_reply, gsm_port);
    tty_init(channel);

    auto* m = new (std::nothrow) gsm_module{};
    if (m == nullptr) {
        ATA_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    // The queue comes first: once timers and the status pin carry the module as their context,
    // a failed creation could no longer free it.
    if (!gsm_queue_init(*m)) {
        delete m;
        return nullptr;
    }
    gsm = m;
    m->channel = channel;
    m->mic_fd = mic_fd;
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
        gsm->heart_b_timer = create_timer(GSM_HEARTBEAT_MS, m, heart_beating);
        start_timer(gsm->heart_b_timer, 1);
    }

    write_gpio(pin_setting("GSM_PW", GSM_PW_DEFAULT), 0);

    m->info_timer = create_timer(GSM_INFO_MS, m, get_gsm_info);
    start_timer(m->info_timer, 1);

    m->cmd_timer = create_timer(GSM_PUMP_MS, m, gsm_send_cmd);
    start_timer(m->cmd_timer, -1);
    m->pump_due = ata::now_ms() + GSM_PUMP_MS;

    gsm_push_cmd("AT+IPR=9600", 1500);
    gsm_push_cmd("AT+CGMM", -1);
    const char* left = getsyscfg("GSM_CALL");
    if (left != nullptr && std::strcmp(left, "1") == 0) {
        ATA_LOG(2, "a call left by the previous run is ended");
        gsm_push_call_cmd("ATH", -1);
        setsyscfg("GSM_CALL", "0");
    }

    gsm->gsm_state_timer = create_timer(GSM_STATE_POLL_MS, nullptr, gsm_state_checking);
    gsm->bps_timer = create_timer(GSM_RETRY_MS, nullptr, bps_setting);
    gsm->band_timer = create_timer(GSM_RETRY_MS, nullptr, gsm_band_setting);
    if (gsm->dial_refused_timer == nullptr) gsm->dial_refused_timer = create_timer(1, nullptr, dial_refused);
    start_timer(gsm->bps_timer, -1);
    start_timer(gsm->band_timer, -1);

    _ata_load_state(m, "GSM INIT STATE", gsm_init_state, 3, 1, "GSMPWH");
    return m;
}

int emit_event_to_gsm(const char* event, void* arg) {
    if (gsm == nullptr) return -1;
    return ata_emit_event(gsm, event, arg);
}

namespace {

// A line break would reach the module as a second command; only a message body, which the
// module reads up to its Ctrl-Z, may hold one.
bool one_command(const char* text) {
    std::string_view v(text);
    bool body = !v.empty() && v.back() == GSM_CTRL_Z;
    if (!body && v.find_first_of("\r\n") != std::string_view::npos) {
        ATA_LOG(2, "FAILED: command with a line break not queued");
        return false;
    }
    return true;
}

bool have_queue() {
    if (gsm != nullptr && gsm->cmd_queue != nullptr) return true;
    ATA_LOG(4, "no GSM module: command dropped");
    return false;
}

gsm_cmd* make_cmd(const char* text, int32_t delay_ms, const gsm_reader* reader = nullptr) {
    gsm_cmd* cmd = cmd_create(text, delay_ms);
    if (cmd == nullptr) {
        ATA_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    cmd->queued_at = ata::now_ms();
    if (reader != nullptr) cmd->reader = *reader;
    return cmd;
}

void arm_pump(gsm_module* m, int64_t due) {
    int64_t now = ata::now_ms();
    if (due < now) due = now;
    m->pump_due = due;
    set_timer_interval(m->cmd_timer, static_cast<int>(due - now));
    start_timer(m->cmd_timer, 1);
}

// Call control goes as soon as nothing holds it: the pump is brought forward.
void call_waits(gsm_module* m) {
    if (m->cmd_timer == nullptr) return;
    int64_t now = ata::now_ms();
    if (now < m->pump_due) arm_pump(m, now);
}

void push_call(gsm_module* m, gsm_cmd* cmd, uint32_t call) {
    if (cmd == nullptr) return;
    cmd->call = call;
    if (gsm_queue_call(*m, cmd)) call_waits(m);
}

// Drops queued call control of a call. keep_hangup keeps its "ATH", which ends the call on the
// module whatever else happened.
void drop_call_cmds(gsm_module* m, uint32_t call, bool keep_hangup) {
    datalist* lane = m->call_queue;
    datalist_node* n = datalist_first(lane);
    while (n != nullptr) {
        auto* cmd = static_cast<gsm_cmd*>(datalist_itdata(n));
        n = datalist_next(n);
        if (cmd->call != call || (keep_hangup && cmd->text == "ATH")) continue;
        ATA_LOG(4, "pending %s of an ended call dropped", cmd->text.c_str());
        gsm_queue_drop(lane, cmd);
    }
}

// Call control of calls that have ended, still queued: it could only act on the next call.
void drop_stale(gsm_module* m) {
    datalist* lane = m->call_queue;
    datalist_node* n = datalist_first(lane);
    while (n != nullptr) {
        auto* cmd = static_cast<gsm_cmd*>(datalist_itdata(n));
        n = datalist_next(n);
        if (cmd->call == 0 || (m->call_live && cmd->call == m->call_id)) continue;
        ATA_LOG(4, "pending %s of the previous call dropped", cmd->text.c_str());
        gsm_queue_drop(lane, cmd);
    }
}

// "GSM_CALL" is "1" while the module holds a call, so that a daemon that ended without releasing
// it (killed, crashed) ends it at its next start.
void mark_call(bool up) { setsyscfg("GSM_CALL", up ? "1" : "0"); }

void start_call(gsm_module* m, bool incoming) {
    m->call_live = false;
    drop_stale(m);
    mark_call(true);
    ++m->call_id;
    if (m->call_id == 0) m->call_id = 1;
    m->call_live = true;
    m->call_incoming = incoming;
    m->call_releasing = false;
    m->hangup_out = false;
    m->ring_crossed = false;
    m->call_caller = incoming && gsm_caller ? *gsm_caller : std::string();
}

void end_call(gsm_module* m) {
    if (const char* off = gsm_voice_off()) push_call(m, make_cmd(off, -1), 0);
    if (m->call_live) mark_call(false);
    m->call_live = false;
    m->call_releasing = false;
}

// The module's final result to the hang-up (or its pause over): a ring from now on is a new
// call, whoever calls.
void hangup_done(void* module, ata::gsm::at_final, std::string_view) {
    static_cast<gsm_module*>(module)->hangup_out = false;
}

// The line releases the call: nothing still queued may answer it, and "ATH" ends it.
void hang_up(gsm_module* m) {
    drop_call_cmds(m, m->call_id, false);
    gsm_reader r;
    r.done = hangup_done;
    r.ctx = m;
    push_call(m, make_cmd("ATH", -1, &r), m->call_id);
    if (m->call_live) m->call_releasing = true;
}

bool hangup_pending(const gsm_module* m) {
    return (m->call_live && m->call_releasing) || m->hangup_out;
}

}  // namespace

void gsm_push_cmd(const char* text, int32_t delay_ms, const gsm_reader* reader) {
    if (text == nullptr || !one_command(text) || !have_queue()) return;
    gsm_queue_chore(*gsm, make_cmd(text, delay_ms, reader));
}

void gsm_push_input(const char* text, int32_t delay_ms) {
    if (text == nullptr || !one_command(text) || !have_queue()) return;
    gsm_cmd* cmd = make_cmd(text, delay_ms);
    if (cmd == nullptr) return;
    cmd->outside = true;
    gsm_queue_chore(*gsm, cmd);
}

void gsm_push_poll(const char* text, int32_t delay_ms) {
    if (text == nullptr || !one_command(text) || !have_queue()) return;
    std::string_view v(text);
    if (gsm_queue_find(gsm->cmd_queue, [&](const gsm_cmd& c) { return c.poll && c.text == v; }))
        return;
    gsm_cmd* cmd = make_cmd(text, delay_ms);
    if (cmd == nullptr) return;
    cmd->poll = true;
    gsm_queue_chore(*gsm, cmd);
}

void gsm_push_latest(const char* tag, const char* text, int32_t delay_ms) {
    if (text == nullptr || !one_command(text) || !have_queue()) return;
    gsm_cmd* cmd = make_cmd(text, delay_ms);
    if (cmd == nullptr) return;
    cmd->tag = tag;
    gsm_queue_latest(*gsm, cmd);
}

bool gsm_sms_pdu() { return gsm != nullptr && gsm->sms_pdu; }

void gsm_push_sms(const char* command, int32_t command_delay_ms, const char* body,
                  int32_t body_delay_ms) {
    if (command == nullptr || body == nullptr || !one_command(command) || !one_command(body) ||
        !have_queue())
        return;
    gsm_queue_pair(*gsm, make_cmd(command, command_delay_ms), make_cmd(body, body_delay_ms));
}

void gsm_push_call_cmd(const char* text, int32_t delay_ms) {
    if (text == nullptr || !one_command(text) || !have_queue()) return;
    // While the call's hang-up waits, what the line asks for is no longer that call's (the state
    // query of a VoIP call about to be placed): it must not go with it.
    uint32_t call = gsm->call_live && !gsm->call_releasing ? gsm->call_id : 0;
    push_call(gsm, make_cmd(text, delay_ms), call);
}

void gsm_call_ended() {
    if (gsm == nullptr || !gsm->call_live) return;
    end_call(gsm);
    drop_call_cmds(gsm, gsm->call_id, true);
}

void gsm_ringing() {
    if (gsm == nullptr || gsm->call_queue == nullptr) return;
    drop_stale(gsm);
    gsm->ring_crossed = gsm->call_incoming && hangup_pending(gsm);
}

bool gsm_ring_of_ending_call() {
    if (gsm == nullptr || !gsm->ring_crossed) return false;
    // Another number is another caller, ringing after the old call ended.
    std::string now = gsm_caller ? *gsm_caller : std::string();
    return now == gsm->call_caller;
}

bool gsm_incoming_call_live() { return gsm != nullptr && gsm->call_live && gsm->call_incoming; }

uint32_t gsm_call_id() { return gsm != nullptr ? gsm->call_id : 0; }

bool gsm_call_live() { return gsm != nullptr && gsm->call_live; }

void gsm_shutdown() {
    if (gsm == nullptr) return;
    bool hang_up_queued =
        gsm->call_queue != nullptr &&
        gsm_queue_find(gsm->call_queue, [](const gsm_cmd& c) { return c.text == "ATH"; }) !=
            nullptr;
    if (!gsm->call_live && !hang_up_queued) return;
    ATA_LOG(3, "call released before the daemon ends");
    gsm_write("ATH");
    end_call(gsm);
}

int gsm_send_cmd(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    stop_timer(m->cmd_timer);
    int64_t now = ata::now_ms();
    bool call = false;
    int64_t due = now + GSM_PUMP_MS;
    // While a port that hung up is reopened, commands wait rather than go nowhere.
    gsm_cmd* cmd = tty_down() ? nullptr : gsm_queue_next(*m, now, &call, &due);
    if (cmd == nullptr) {
        arm_pump(m, due);
        return 0;
    }
    gsm_write(cmd->text.c_str());
    if (call && cmd->text == "ATH" && cmd->call == m->call_id) {
        // A ring already on its way when the hang-up went out is still that call's, until the
        // module's final result to it.
        if (m->call_live) m->hangup_out = true;
        end_call(m);
    }
    gsm_queue_written(*m, cmd, call, now);
    // The next look: when something may go (at once, for a command out with no pause).
    if (gsm_queue_next(*m, now, &call, &due) != nullptr) due = now;
    arm_pump(m, due);
    return 0;
}

int get_gsm_info(void* module) {
    auto* m = static_cast<gsm_module*>(module);
    gsm->info_toggle = (gsm->info_toggle + 1) % 2;
    gsm_set_sms_mode(m);
    gsm_push_poll(gsm->info_toggle == 1 ? "AT+CREG?" : "AT+CSQ", -1);
    start_timer(m->info_timer, 1);
    return 0;
}

void gsm_set_sms_mode(gsm_module* module) {
    if (gsm->sms_mode_set != 0 || gsm_login == 0) return;
    gsm->sms_mode_set = 1;
    gsm->sms_pdu = syscfg_number("SMS_UNICODE") == 1;
    tty_set_pdu_lines(gsm->sms_pdu);
    gsm_push_cmd("AT+CSQ", 10000);
    gsm_push_cmd(gsm->sms_pdu ? "AT+CMGF=0" : "AT+CMGF=1", 3000);
    gsm_push_cmd("AT+CNMI=2,2,,1", 2000);
    gsm_push_cmd("AT+CSQ", 1000);
    gsm_push_cmd("AT%NFI=0,-12,1", 1000);
    gsm_push_cmd("AT+CLIP=1", 1000);
    gsm_push_cmd("AT+CCFC=0,4", 5000);
    gsm_push_cmd("AT+CSQ", 1000);
    for (const gsm_service& s : services)
        if (s.sms_setup != nullptr) s.sms_setup();
    if (forwarding_reset != nullptr) forwarding_reset();
    set_mic_vol(module != nullptr ? module->mic_fd : -1);
}

void set_mic_vol(int fd) {
    const char* model = getsyscfg("GSM_MODEL");
    if (model == nullptr || std::strncmp(model, "SIMCOM", 6) != 0) return;
    int32_t gain = GSM_MIC_VOL;
    if (ata::dev_ioctl(fd, GSM_MIC_VOL_REQ, &gain, sizeof gain) < 0) ATA_LOG(1, "SYS ERROR: %m");
}

int heart_beating(void* module) {
    ata_emit_event(static_cast<gsm_module*>(module), "GSMHeartBeat", nullptr);
    start_timer(gsm->heart_b_timer, 1);
    return 0;
}

void gpio_callback(void* module, int events, int fd) {
    uint32_t word = 0;
    ssize_t n = ata::dev_read(fd, &word, sizeof word);
    if (n == 0) {
        // The device went away: it would report readable for ever.
        ATA_LOG(1, "FAILED: status pin device closed, heartbeat from replies only");
        // It is the GPIO device itself: closed where it is kept, so no one writes to a reused
        // descriptor.
        if (fd == gpio_fd) {
            ata::dev_close(fd);
            gpio_fd = -1;
        } else {
            ata::dev_close(fd);
        }
        return;
    }
    if (n < 0) {  // nothing read is no sign of life
        ATA_LOG(1, "SYS ERROR: %m");
        return;
    }
    if ((events & ATA_EV_READ) != 0)
        ata_emit_event(static_cast<gsm_module*>(module), "GSMHeartBeat", nullptr);
}

void create_gsm_call_in_timer(ata_state_machine* channel) {
    if (gsm_call_in_timer != nullptr) return;
    gsm_call_in_timer = create_timer(GSM_CALL_IN_MS, channel, emit_gsm_call_in_event);
}

int emit_gsm_call_in_event(void* channel) {
    if (gsm_ring_of_ending_call()) {
        ATA_LOG(4, "ring of the call being released: not announced");
        return 0;
    }
    emit_event_to_gsm("GSMInCall", nullptr);
    if (channel != nullptr)
        ata_emit_event(static_cast<ata_state_machine*>(channel), "GSMIncoming",
                       gsm_caller ? gsm_caller->data() : nullptr);
    return 0;
}

int gsm_no_response(void* /*channel*/) {
    stop_timer(tty_timer);
    emit_event_to_gsm("GSMDiscnt", nullptr);
    return 0;
}

// The port went away: a call on it is over. It is back: whatever the module did meanwhile, it
// is brought up again as after a power pulse.
void gsm_port(ata_state_machine* line, bool up) {
    if (up) {
        emit_event_to_gsm("GSMDiscnt", nullptr);
        return;
    }
    if (tty_timer != nullptr) stop_timer(tty_timer);
    if (gsm_call_in_timer != nullptr) stop_timer(gsm_call_in_timer);
    // A message header whose line never came is forgotten, as at a power pulse.
    for (const gsm_service& s : services)
        if (s.power_pulse != nullptr) s.power_pulse();
    if (!gsm_call_live()) return;
    gsm_call_ended();
    if (line != nullptr) ata_emit_event(line, "GSMDropCall", nullptr);
    emit_event_to_gsm("GSMOutCall", nullptr);
}

void gsm_add_service(const gsm_service& service) { services.push_back(service); }

void gsm_set_hooks(void (*on_forwarding_reset)()) { forwarding_reset = on_forwarding_reset; }

void gsm_reply(ata_state_machine* channel, std::string_view line, const ata::gsm::at_reply& r) {
    using ata::gsm::at_kind;
    if (tty_timer == nullptr) tty_timer = create_timer(GSM_NO_RESPONSE_MS, channel, gsm_no_response);
    start_timer(tty_timer, -1);
    // The module's echo of a message body is our own text, whatever it says.
    if (gsm != nullptr && gsm_queue_echo(*gsm, line)) return;
    // The command out at the module reads its own answer.
    if (gsm != nullptr && gsm_queue_line(*gsm, line)) return;
    // The services (messages, the SIM, USSD) take the unsolicited lines that are theirs, the
    // line after a message header first of all.
    for (const gsm_service& s : services)
        if (s.reply != nullptr && s.reply(line)) return;
    const ata::gsm::at_final fin = ata::gsm::at_final_result(line);

    switch (r.kind) {
        case at_kind::ring:
            if (disable_in() != 0) return;
            gsm_ringing();
            gsm_caller.reset();
            if (gsm_call_in_timer == nullptr) create_gsm_call_in_timer(channel);
            start_timer(gsm_call_in_timer, 1);
            if (forwarding_reset != nullptr) forwarding_reset();
            gsm_login = 1;
            break;
        case at_kind::model: {
            std::string model(line);
            emit_event_to_gsm("ATCGMM", model.data());
            break;
        }
        case at_kind::call_end:
            // A call that ends before its announcement is never announced.
            if (gsm_call_in_timer != nullptr) stop_timer(gsm_call_in_timer);
            gsm_call_ended();
            emit_to_line(channel, "GSMDropCall");
            emit_event_to_gsm("GSMOutCall", nullptr);
            gsm_login = 1;
            break;
        case at_kind::creg:
            if (!r.has_value) break;
            gsm_login = 0;
            if (r.value == 1 || r.value == 5) {
                gsm_login = 1;
                setsyscfg("GSM_STATUS", "LOGIN");
            } else {
                setsyscfg("GSM_STATUS", "LOGOUT");
            }
            ata::events::registration(r.value, gsm_login == 1);
            break;
        case at_kind::csq:
            heartbeat();
            if (r.has_field) setsyscfg("GSM_SIGNAL", std::string(r.field).c_str());
            if (r.has_field) ata::events::signal(r.field);
            break;
        case at_kind::cpas:
            heartbeat();
            if (!r.has_value) break;
            if (r.value == 0) {
                emit_to_line(channel, "GSMIdle");
            } else if (r.value == 4) {
                if (gsm != nullptr && gsm->gsm_state_timer != nullptr) stop_timer(gsm->gsm_state_timer);
                if (const char* on = gsm_call_live() ? gsm_voice_on(gsm_call_id()) : nullptr) gsm_push_call_cmd(on, -1);
                emit_to_line(channel, "GSMInCalling");
            } else {
                emit_to_line(channel, "GSMInUsed");
            }
            break;
        case at_kind::cmt:
        case at_kind::cmti:
        case at_kind::cds:
            break;  // the message service's
        case at_kind::clip: {
            if (!r.has_field) break;
            // The number goes on to the VoIP side; nothing but a number may travel with it.
            std::string number = dialable_only(r.field);
            if (number.size() != r.field.size())
                ATA_LOG(4, "caller number: %zu characters that are not dialable dropped",
                        r.field.size() - number.size());
            gsm_caller = number;
            ATA_LOG(4, "CID=%s", number.c_str());
            break;
        }
        case at_kind::ipr_echo:
            if (gsm != nullptr && gsm->bps_timer != nullptr) stop_timer(gsm->bps_timer);
            break;
        case at_kind::cband_echo: {
            const char* band = getsyscfg("GSM_BAND");
            std::string name = band != nullptr && band[0] != '\0' ? band : GSM_BAND_DEFAULT;
            if (r.field.substr(0, name.size()) == name && gsm != nullptr && gsm->band_timer != nullptr)
                stop_timer(gsm->band_timer);
            break;
        }
        case at_kind::none:
            break;
    }
    // The command out is done; call control waiting for it goes now.
    if (fin != ata::gsm::at_final::none && gsm != nullptr &&
        gsm_queue_final(*gsm, fin, line, ata::now_ms()))
        call_waits(gsm);
}

int gsm_state_checking(void*) {
    stop_timer(gsm->gsm_state_timer);
    // The call's own state query: call control, and never twice in the queue.
    if (gsm != nullptr && gsm->call_queue != nullptr &&
        gsm_queue_find(gsm->call_queue, [](const gsm_cmd& c) { return c.text == "AT+CPAS"; }) ==
            nullptr)
        gsm_push_call_cmd("AT+CPAS", -1);
    start_timer(gsm->gsm_state_timer, -1);
    return 0;
}

int bps_setting(void*) {
    stop_timer(gsm->bps_timer);
    gsm_push_poll("AT+IPR=9600", 1500);
    start_timer(gsm->bps_timer, -1);
    return 0;
}

int gsm_band_setting(void*) {
    stop_timer(gsm->band_timer);
    const char* model = getsyscfg("GSM_MODEL");
    if (model == nullptr || ::strncasecmp(model, "SIMCOM", 6) != 0) return 0;
    const char* band = getsyscfg("GSM_BAND");
    ata::text<64> cmd;
    cmd.format("AT+CBAND=\"%s\"", band != nullptr && band[0] != '\0' ? band : GSM_BAND_DEFAULT);
    gsm_push_poll(cmd.c_str(), 1000);
    start_timer(gsm->band_timer, -1);
    return 0;
}

int gsm_get_model(gsm_module* m, const char*, void* arg) {
    const char* line = static_cast<const char*>(arg);
    if (line == nullptr) return 0;
    setsyscfg("GSM_MODEL", line);
    for (const gsm_service& s : services)
        if (s.model_known != nullptr) s.model_known();
    if (std::strncmp(line, "GTM900", 6) == 0 || std::strncmp(line, "SIMCOM", 6) == 0) load_idle(m);
    return 0;
}

int gsm_power_h(gsm_module* m, const char*, void*) {
    int pin = pin_setting("GSM_PW", GSM_PW_DEFAULT);
    ATA_LOG(4, "power h");
    ATA_LOG(4, "GSM_PW=%d", pin);
    write_gpio(pin, 1);
    gsm->sms_mode_set = 0;
    gsm_login = 0;
    for (const gsm_service& s : services)
        if (s.power_pulse != nullptr) s.power_pulse();
    _ata_load_state(m, "GSM INIT STATE", gsm_init_state, 2, 1, "GSMPWL");
    return 0;
}

int gsm_power_l(gsm_module* m, const char*, void*) {
    write_gpio(pin_setting("GSM_PW", GSM_PW_DEFAULT), 0);
    gsm_push_poll("AT+IPR=9600", 1500);
    start_timer(gsm->bps_timer, -1);
    start_timer(gsm->band_timer, -1);
    load_idle(m);
    return 0;
}

int gsm_module_disconnect(gsm_module* m, const char*, void*) {
    // The power pulse ends whatever call the module held.
    if (m->call_live) drop_call_cmds(m, m->call_id, false);
    end_call(m);
    setsyscfg("GSM_STATUS", "LOGOUT");
    gsm_login = 0;
    gsm->sms_mode_set = 0;
    _ata_load_state(m, "GSM INIT STATE", gsm_init_state, 1, 1, "GSMPWH");
    return 0;
}

int gsm_heart_beat(gsm_module* m, const char*, void*) {
    if (model_missing()) gsm_push_poll("AT+CGMM", -1);
    load_idle(m);
    return 0;
}

int gsm_in_call(gsm_module* m, const char*, void*) {
    start_call(m, true);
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
        start_timer(gsm->dial_refused_timer, 1);
        return 0;
    }
    start_call(m, false);
    start_timer(gsm->gsm_state_timer, -1);
    ata::text<128> cmd;
    cmd.format("ATD%s;", number);
    push_call(m, make_cmd(cmd.c_str(), -1), m->call_id);
    _ata_load_state(m, "GSM IN CALL STATE", gsm_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

// The line let the ringing call go without a command: it has stopped ringing.
int gsm_out_call(gsm_module* m, const char*, void*) {
    stop_timer(gsm->gsm_state_timer);
    drop_call_cmds(m, m->call_id, false);
    end_call(m);
    load_idle(m);
    return 0;
}

int gsm_answer(gsm_module* m, const char*, void*) {
    // An incoming call answered already (for dialling, or its VoIP side connected twice) is
    // not answered again: the module ends a call on a second "ATA" with "NO CARRIER".
    if (m->call_live && m->call_incoming && answered_call == m->call_id) return 0;
    answered_call = m->call_id;
    start_timer(gsm->gsm_state_timer, -1);
    push_call(m, make_cmd("ATA", -1), m->call_id);
    if (const char* on = gsm_voice_on(m->call_id)) push_call(m, make_cmd(on, -1), m->call_id);
    _ata_load_state(m, "GSM IN CALL STATE", gsm_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

int gsm_reject_call(gsm_module* m, const char*, void*) {
    stop_timer(gsm->gsm_state_timer);
    hang_up(m);
    load_idle(m);
    return 0;
}

// Ringing or up, the module ends a call the same way.
int gsm_drop_call(gsm_module* m, const char* event, void* arg) {
    return gsm_reject_call(m, event, arg);
}

int gsm_in_calling(gsm_module* m, const char*, void*) {
    _ata_load_state(m, "GSM IN CALL STATE", gsm_incall_state, GSM_NO_TIMEOUT, 1, nullptr);
    return 0;
}

void gsm_reset_for_tests() {
    for (timer_handle* t : {&gsm_call_in_timer, &tty_timer}) {
        destroy_timer(*t);
        *t = nullptr;
    }
    gsm_caller.reset();
    answered_call = 0;
    if (gsm == nullptr) return;
    for (timer_handle t : {gsm->gsm_state_timer, gsm->bps_timer, gsm->band_timer,
                           gsm->heart_b_timer, gsm->dial_refused_timer})
        destroy_timer(t);
    destroy_timer(gsm->info_timer);
    destroy_timer(gsm->cmd_timer);
    destroy_timer(gsm->timer);
    gsm_queue_free(*gsm);
    delete gsm;
    gsm = nullptr;
}
