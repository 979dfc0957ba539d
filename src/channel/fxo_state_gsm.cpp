// GSM-originated calls: a ringing GSM call forwarded to a predefined VoIP number, or answered
// so that the caller keys a VoIP number, optionally after the line password.
#include <cstring>
#include <string>

#include "channel/call_rec.hpp"
#include "channel/fxo.hpp"
#include "channel/fxo_state.hpp"
#include "channel/fxo_utils.hpp"
#include "dialplan/dial_plan.hpp"
#include "gsm/gsm.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "media/audio.hpp"
#include "channel/line_events.hpp"
#include "util/log.hpp"

namespace {

void load_dial(fxo_channel* channel, int32_t timeout, int clear) {
    _ata_load_state(channel, FXO_DIAL, fxo_dial_state, timeout, clear, nullptr);
}

void load_pstn_auth(fxo_channel* channel, int32_t timeout, int clear, const char* event) {
    _ata_load_state(channel, FXO_PSTN_AUTH, pstn_auth_state, timeout, clear, event);
}

void quiet(fxo_channel* channel, int32_t tone) {
    gen_tone(&channel->audio, tone);
    dsp_stop_music(&channel->audio);
}

// A wrong password leaves the line waiting only for its release. Keys or a dial tone then
// would reload the state, cancel the release and give the caller a second attempt.
bool auth_failed(const fxo_channel* channel) {
    return channel->timeout_event.view() == line_event::AUTH_FAIL;
}

// "GSMIncoming" carries the caller's number as the module reported it (null while unknown).
void take_caller(fxo_channel* channel, const void* arg) {
    if (arg != nullptr) {
        channel->caller_id = std::string(static_cast<const char*>(arg));
        fxo_call_caller(channel, *channel->caller_id);
    } else {
        channel->caller_id.reset();
    }
}

}  // namespace

int32_t incoming_gsm_call(fxo_channel* channel, const char*, void* arg) {
    fxo_call_begin(channel, ata::call_direction::gsm_to_voip,
                   arg != nullptr ? static_cast<const char*>(arg) : "");
    take_caller(channel, arg);
    bool has_passwd = pstn_auth_passwd() != nullptr;
    if (channel->login == 0) {
        const unreg_call mode = unreg_call_mode(channel);
        if (mode == unreg_call::ring) {
            // Not taken: it rings on, and a ring once the line is registered is forwarded.
            ATA_LOG(INFO, "channel %d not registered: GSM call left to ring", channel->id);
            fxo_call_end(channel, ata::call_end::refused);
            return -1;
        }
        // Not registered: no VoIP call can be placed, but star commands still work. A call
        // answered without its prompt would be held in silence: it is refused instead.
        if (mode == unreg_call::prompt) gen_tone(&channel->audio, TONE_OFF);
        if (mode == unreg_call::refuse || ivr(&channel->audio, "/usr/au/login_fail", 0) < 0) {
            ATA_LOG(FAILED, "FAILED: channel %d not registered: GSM call refused", channel->id);
            emit_event_to_gsm(channel->gsm, gsm_event::REJECT, nullptr);
            fxo_call_end(channel, ata::call_end::refused);
            return -1;
        }
        emit_event_to_gsm(channel->gsm, gsm_event::ANSWER, nullptr);
        load_dial(channel, 30, 1);
        return -1;
    }
    channel->clear_match();
    if (has_passwd) {
        fxo_hook_up(channel, 1);
        emit_event_to_gsm(channel->gsm, gsm_event::ANSWER, nullptr);
        load_pstn_auth(channel, 15, 1, nullptr);
        return 0;
    }
    if (fxo_mode_predefined_dial(channel) == 1) {
        // The GSM call keeps ringing until the VoIP side answers.
        _ata_load_state(channel, FXO_WAITING_ANSWER, fxo_waiting_answer_state, 6, 1, nullptr);
        return 0;
    }
    fxo_user_dial(channel);
    return 0;
}

int32_t fxo_user_dial(fxo_channel* channel, const char*, void*) {
    fxo_hook_up(channel, 1);
    emit_event_to_gsm(channel->gsm, gsm_event::ANSWER, nullptr);
    load_dial(channel, 30, 1);
    return 0;
}

// The module rings on while a GSM call it serves is set up or up: that is no new call. Only
// while a VoIP call is placed on GSM can a ring be another call.
namespace {

// A ring announced again, now with the caller's number that the first announcement lacked:
// the number still reaches the VoIP side while it has not answered.
void late_caller(fxo_channel* channel, const void* arg) {
    const bool late = arg != nullptr && channel->call_open && channel->call.caller.empty() &&
                      channel->in_use != 0;
    take_caller(channel, arg);
    if (late) send_call_party_id(channel);
}

}  // namespace

int32_t gsm_incoming_in_calling(fxo_channel* channel, const char* event, void* arg) {
    if (gsm_incoming_call_live(channel->gsm)) {
        take_caller(channel, arg);
        ATA_LOG(INFO, "channel %d: ring of the call in progress", channel->id);
        return 0;
    }
    return incoming_gsm_call(channel, event, arg);
}

// Every ring re-arms the wait, so it ends 6 s after the last one.
int32_t gsm_incoming_in_waiting_answer(fxo_channel* channel, const char*, void* arg) {
    late_caller(channel, arg);
    _ata_load_state(channel, FXO_WAITING_ANSWER, fxo_waiting_answer_state, 6, 1, nullptr);
    return 0;
}

// The prompt waits until the VoIP side is ready to carry it.
int32_t ipp_dial_tone_in_pstn_auth(fxo_channel* channel, const char*, void*) {
    if (auth_failed(channel)) return 0;
    load_pstn_auth(channel, ATA_MS | 1500, 0, line_event::PSTN_AUTH);
    return 0;
}

int32_t pstn_auth_prompt(fxo_channel* channel, const char*, void*) {
    gen_tone(&channel->audio, TONE_OFF);
    ivr(&channel->audio, "/usr/au/passwd", 0);
    load_pstn_auth(channel, 15, 0, nullptr);
    return 0;
}

int32_t dtmf_key_press_in_pstn_auth(fxo_channel* channel, const char*, void* arg) {
    if (auth_failed(channel)) return -1;
    bool has_passwd = pstn_auth_passwd() != nullptr;
    quiet(channel, TONE_OFF);
    if (!has_passwd) return -1;
    char key = fxo_key_of(arg);
    ATA_LOG(INFO, "key=%c", fxo_shown_key(channel, key));
    if (key != '\0') channel->digit_buf.push_back(key);
    load_pstn_auth(channel, 15, 0, nullptr);
    return 0;
}

int32_t pound_key_press_in_pstn_auth(fxo_channel* channel, const char*, void* arg) {
    if (auth_failed(channel)) return -1;
    ata::text<32> passwd;
    const char* p = pstn_auth_passwd();
    passwd.assign(p != nullptr ? p : "");
    quiet(channel, TONE_OFF);
    if (p == nullptr) return -1;
    ATA_LOG(INFO, "key=%c", fxo_shown_key(channel, fxo_key_of(arg)));
    bool right = fxo_secret_equal(channel->digit_buf.c_str(), passwd.c_str());
    passwd.clear();
    if (!right) {
        // One attempt: the release follows the prompt.
        ivr(&channel->audio, "/usr/au/wrong_pw", 0);
        load_pstn_auth(channel, ATA_MS | 2000, 0, line_event::AUTH_FAIL);
        return 0;
    }
    ivr(&channel->audio, "/usr/au/enter", 0);
    if (fxo_mode_predefined_dial(channel) == 1) {
        // Forwarded: the call now runs like any other; the dialling state would drop it
        // after its 15 s, connected or not. Released if the VoIP side has not connected
        // within a minute, as after a dialled number.
        fxo_load_calling(channel, 60);
        return 0;
    }
    load_dial(channel, 15, 1);
    return 0;
}

int32_t timeout_in_pstn_auth(fxo_channel* channel, const char*, void*) {
    quiet(channel, TONE_OFF);
    // A partial password leaves the line waiting for the pound key or a release.
    if (!channel->digit_buf.empty()) return 0;
    fxo_call_end(channel, ata::call_end::password_failed);
    fxo_send_text(channel, "hu");
    fxo_hook_down(channel);
    fxo_load_idle(channel);
    return 0;
}

int32_t dtmf_key_press(fxo_channel* channel, const char*, void* arg) {
    char key = fxo_key_of(arg);
    ATA_LOG(INFO, "key=%c", key);
    quiet(channel, TONE_OFF_DIALING);
    if (key != '\0') channel->digit_buf.push_back(key);
    if (match_dial_rule(channel, channel->id, channel->digit_buf.view(), 1) == 0) {
        load_dial(channel, 5, 0);
        return 0;
    }
    ATA_LOG(INFO, "dial out: %s", channel->digit_buf.c_str());
    fxo_call_called(channel, channel->digit_buf.view());
    int32_t res = fxo_dial_out(channel, channel->digit_buf.data());
    if (res > 0) {
        fxo_load_calling(channel, -1);
        return 0;
    }
    // A star command is being read out, or nothing could be sent: wait for the hang-up.
    _ata_load_state(channel, FXO_STAR_CMD, star_cmd_state, -1, 1, nullptr);
    return 0;
}

int32_t star_key_press_in_fxo_dial(fxo_channel* channel, const char*, void*) {
    quiet(channel, TONE_OFF_DIALING);
    channel->digit_buf.push_back('*');
    load_dial(channel, 5, 0);
    return 0;
}

int32_t pound_key_press_in_fxo_dial(fxo_channel* channel, const char*, void*) {
    quiet(channel, TONE_OFF_DIALING);
    channel->digit_buf.push_back('#');
    fxo_call_called(channel, channel->digit_buf.view());
    fxo_dial_out(channel, channel->digit_buf.data());
    // Released if the VoIP side has not connected within a minute.
    fxo_load_calling(channel, 60);
    return 0;
}

int32_t timeout_in_fxo_dial(fxo_channel* channel, const char*, void*) {
    if (channel->digit_buf.empty()) {
        fxo_call_end(channel, ata::call_end::no_answer);
        gen_tone(&channel->audio, TONE_OFF_DIALING);
        fxo_hook_down(channel);
        emit_event_to_gsm(channel->gsm, gsm_event::OUT_CALL, nullptr);
        fxo_load_idle(channel);
        return 0;
    }
    fxo_call_called(channel, channel->digit_buf.view());
    fxo_dial_out(channel, channel->digit_buf.data());
    fxo_load_calling(channel, -1);
    return 0;
}
