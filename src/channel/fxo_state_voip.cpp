// VoIP-originated calls: the media process rings the line or asks for a forward; the call is
// placed on GSM to a number it names, a configured number, or one the caller keys after a
// dial tone, optionally after the line password.
#include <cctype>
#include <cstring>

#include "channel/call_rec.hpp"
#include "channel/fxo.hpp"
#include "channel/fxo_state.hpp"
#include "channel/fxo_utils.hpp"
#include "dialplan/dial_plan.hpp"
#include "gsm/gsm.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "media/audio.hpp"
#include "platform/syscfg.hpp"
#include "channel/line_events.hpp"
#include "util/log.hpp"

namespace {

// A plain timeout is in seconds, while ATA_MS | 500 means 500 ms. Key handlers pass clear 0, since
// the digits gathered so far must survive the reload until the pound key.
void load_voip_auth(fxo_channel* channel, int32_t timeout, int clear, const char* event) {
    _ata_load_state(channel, FXO_VOIP_AUTH, voip_auth_state, timeout, clear, event);
}

// The VoIP call is refused or given up before it reached GSM. A forward number is dropped
// with it: it belongs to this request, and a later plain ring must not dial it.
void refuse(fxo_channel* channel, ata::call_end end) {
    fxo_call_end(channel, end);
    fxo_send_text(channel, "hu");
    channel->gw_fw_num.clear();
    fxo_load_idle(channel);
}

void dial_gsm(fxo_channel* channel, const char* number) {
    fxo_call_called(channel, number);
    emit_event_to_gsm(channel->gsm, gsm_event::DIAL, const_cast<char*>(number));
}



// Rewrites number with the whole PSTN plan; the match fields end up clear.
void rewrite_pstn(fxo_channel* channel, ata::text<128>& number) {
    channel->clear_match();
    // One buffer serves all channels, so it is filled anew with this line's plan on each call, and
    // two calls must not overlap.
    static dial_plan_text plan;  // 8 KiB: kept off the stack
    line_dial_plan(channel->id, 0, plan);
    dial_plan_matching(number, plan.view(), channel->match_plan.view());
    channel->match_plan.clear();
    channel->match_exact = 0;
}

// Returns a pointer into s, valid only as long as s is; a string of blanks gives its empty end.
// The cast is needed because isspace is undefined for negative char values.
const char* skip_blanks(const char* s) {
    while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s)) != 0) ++s;
    return s;
}

// Password check ended without a result: keys come from the DSP again, as reported.
void end_auth(fxo_channel* channel) {
    dtmf_decode_detect(channel->audio.ctl_fd, 0);
    channel->voip_auth = 0;
    channel->ipp_keys = 0;
}

// Both tables load under the same state name, so the name cannot tell which one is active. Each
// table has its own handlers, which pass second on so that a reload stays in the same table.
void load_user_dialing(fxo_channel* channel, bool second, int32_t timeout, int clear,
                       const char* event) {
    _ata_load_state(channel, FXO_USER_DIALING,
                    second ? voip_user_dialing2_state : voip_user_dialing_state, timeout, clear,
                    event);
}

// start_gsm_call_out plays the first tone and sets the counter to 1. Each 2 s expiry adds one, so
// the fifteenth makes it 16 and releases the call.
int32_t dial_tone_again(fxo_channel* channel, bool second) {
    gen_tone(&channel->audio, TONE_OFF);
    gen_tone(&channel->audio, TONE_VOIP_DIAL);
    channel->user_dialing += 1;
    // 15 repetitions of 2 s: the caller had 30 s to start keying.
    if (channel->user_dialing > 15) return release_call(channel);
    load_user_dialing(channel, second, 2, 1, line_event::DIAL_TONE);
    return 0;
}

int32_t user_key(fxo_channel* channel, bool second, void* arg) {
    gen_tone(&channel->audio, TONE_OFF);
    char key = fxo_key_of(arg);
    if (key != '\0') channel->digit_buf.push_back(key);
    if (match_dial_rule(channel, channel->id, channel->digit_buf.view(), 0) == 0) {
        load_user_dialing(channel, second, 5, 0, line_event::AUTO_DIAL_OUT);
        return 0;
    }
    ATA_LOG(INFO, "GSM dial out: %s", channel->digit_buf.c_str());
    dtmf_decode_detect(channel->audio.ctl_fd, 0);
    channel->user_dialing = 0;
    dial_gsm(channel, channel->digit_buf.c_str());
    fxo_load_calling(channel, -1);
    return 0;
}

}  // namespace

int32_t voip_ring_in_idle(fxo_channel* channel, const char*, void*) {
    fxo_call_begin(channel, ata::call_direction::voip_to_gsm);
    if (gsm_registered(channel->gsm)) {
        // The module's call state comes back as "GSMIdle", "GSMInUsed" or "GSMInCalling".
        gsm_push_call_cmd(channel->gsm, "AT+CPAS", -1);
        _ata_load_state(channel, FXO_PREPARE_OUTGOING, prepare_outgoing_call_state, 12, 1,
                        nullptr);
        return 0;
    }
    fxo_call_end(channel, ata::call_end::refused);
    fxo_send_text(channel, "hu");
    channel->gw_fw_num.clear();
    emit_event_to_gsm(channel->gsm, gsm_event::OUT_CALL, nullptr);
    fxo_load_idle(channel);
    return 0;
}

int32_t gateway_fw_in_idle(fxo_channel* channel, const char* event, void* arg) {
    // Cleared first, so a request without an argument cannot dial the number of an earlier one; it
    // then goes on as a plain ring.
    channel->gw_fw_num.clear();
    // "fw 555" arrives as " 555"; the blank would make the number match no plan rule and
    // fail the module's check of what it may dial.
    if (arg != nullptr) channel->gw_fw_num.assign(skip_blanks(static_cast<const char*>(arg)));
    return voip_ring_in_idle(channel, event, arg);
}

// Runs once the module has reported itself idle. The outgoing block is checked before the
// password, so a blocked line never asks for one; without a password the call is placed at once.
int32_t gsm_idle_in_prepare_outgoing_call(fxo_channel* channel, const char*, void*) {
    bool has_passwd = voip_auth_passwd() != nullptr;
    if (disable_out() != 0) {
        refuse(channel, ata::call_end::refused);
        return -1;
    }
    if (!has_passwd) {
        start_gsm_call_out(channel);
        return 0;
    }
    // Set before the first key can arrive, because fxo_keys_secret relies on it to mask VoIP
    // callers' keys in the log.
    channel->voip_auth = 1;
    channel->ipp_keys = 0;
    // Answered so that the caller hears the prompt tone.
    fxo_send_text(channel, "hd");
    load_voip_auth(channel, ATA_MS | 500, 1, line_event::VOIP_AUTH_TONE_START);
    return 0;
}

int32_t gsm_busy_in_prepare_outgoing_call(fxo_channel* channel, const char*, void*) {
    refuse(channel, ata::call_end::busy);
    return 0;
}

int32_t auth_tone_start_in_voip_auth(fxo_channel* channel, const char*, void*) {
    gen_tone(&channel->audio, TONE_OFF);
    gen_tone(&channel->audio, TONE_VOIP_PASSWD);
    dtmf_decode_detect(channel->audio.ctl_fd, 1);
    // Starts the 15 s for the first key with an empty digit buffer; dtmf_key_press_in_voip_auth
    // then grants another 15 s after each key.
    load_voip_auth(channel, 15, 1, nullptr);
    return 0;
}

int32_t auth_tone_stop_in_voip_auth(fxo_channel* channel, const char*, void*) {
    gen_tone(&channel->audio, TONE_OFF);
    dtmf_decode_detect(channel->audio.ctl_fd, 1);
    load_voip_auth(channel, 15, 1, nullptr);
    return 0;
}

int32_t dtmf_key_press_in_voip_auth(fxo_channel* channel, const char*, void* arg) {
    bool has_passwd = voip_auth_passwd() != nullptr;
    gen_tone(&channel->audio, TONE_OFF);
    if (!has_passwd) {
        // The password was removed meanwhile: nothing left to check.
        end_auth(channel);
        start_gsm_call_out(channel);
        return -1;
    }
    char key = fxo_key_of(arg);
    ATA_LOG(INFO, "key=%c", fxo_shown_key(channel, key));
    if (key != '\0') channel->digit_buf.push_back(key);
    load_voip_auth(channel, 15, 0, nullptr);
    return 0;
}

int32_t pound_key_press_in_voip_auth(fxo_channel* channel, const char*, void* arg) {
    ata::text<32> passwd;
    const char* p = voip_auth_passwd();
    passwd.assign(p != nullptr ? p : "");
    gen_tone(&channel->audio, TONE_OFF);
    if (p == nullptr) {
        end_auth(channel);
        start_gsm_call_out(channel);
        return -1;
    }
    ATA_LOG(INFO, "key=%c", fxo_shown_key(channel, fxo_key_of(arg)));
    end_auth(channel);
    bool right = fxo_secret_equal(channel->digit_buf.c_str(), passwd.c_str());
    passwd.clear();
    if (right) {
        start_gsm_call_out(channel);
    } else {
        // One attempt, no prompt.
        refuse(channel, ata::call_end::password_failed);
    }
    return 0;
}

// Unlike timeout_in_pstn_auth, a partly keyed password does not keep the line waiting: the call
// ends as password_failed whether or not digits came in.
int32_t timeout_in_voip_auth(fxo_channel* channel, const char*, void*) {
    gen_tone(&channel->audio, TONE_OFF);
    channel->voip_auth = 0;
    channel->ipp_keys = 0;
    dtmf_decode_detect(channel->audio.ctl_fd, 0);
    refuse(channel, ata::call_end::password_failed);
    return 0;
}

int32_t fxo_handle_protocal_dial(fxo_channel* channel, const char*, void* arg) {
    if (arg == nullptr) return 0;
    ata::text<128> number;
    number.assign(skip_blanks(static_cast<const char*>(arg)));
    rewrite_pstn(channel, number);
    if (number.empty()) return 0;
    ATA_LOG(INFO, "pstn dial out: %s", number.c_str());
    gen_tone(&channel->audio, TONE_OFF);
    dial_gsm(channel, number.c_str());
    fxo_load_calling(channel, -1);
    return 0;
}

// The first number found wins: pdial_num, then gw_fw_num, then the one-time setting, then the
// fixed one; with none, the caller hears a dial tone and keys it. Of these only gw_fw_num goes
// through the dial plan, the others are dialled as they stand.
void start_gsm_call_out(fxo_channel* channel) {
    int h = have_183();
    fxo_hook_up(channel, h);
    if (channel->pdial_num.has_value()) {
        dial_gsm(channel, channel->pdial_num->c_str());
        fxo_load_calling(channel, -1);
        // Reset only after dialling, since dial_gsm is given a pointer into this string.
        channel->pdial_num.reset();
        return;
    }
    if (!channel->gw_fw_num.empty()) {
        rewrite_pstn(channel, channel->gw_fw_num);
        dial_gsm(channel, channel->gw_fw_num.c_str());
        channel->gw_fw_num.clear();
        fxo_load_calling(channel, -1);
        return;
    }
    ata::text<128> number;
    number.clear();
    // Settings count lines from 1, so channel 0 reads "L1_T_FW_NUM_TO_PSTN".
    const char* once = get_syscfg("L%d_T_FW_NUM_TO_PSTN", channel->id + 1);
    if (once != nullptr && once[0] != '\0') {
        number.assign(once);
    } else {
        const char* fixed = get_syscfg("L%d_FW_NUM_TO_PSTN", channel->id + 1);
        if (fixed != nullptr) number.assign(fixed);
    }
    if (!number.empty()) {
        setsyscfg("L1_T_FW_NUM_TO_PSTN", "");
        dial_gsm(channel, number.c_str());
        fxo_load_calling(channel, -1);
        return;
    }
    gen_tone(&channel->audio, TONE_OFF);
    gen_tone(&channel->audio, TONE_VOIP_DIAL);
    channel->user_dialing = 1;
    dtmf_decode_detect(channel->audio.ctl_fd, 1);
    // Clear is 1 because digit_buf may still hold the password just keyed, which would otherwise
    // become the start of the dialled number.
    load_user_dialing(channel, h == 1, 2, 1, line_event::DIAL_TONE);
}

int32_t dial_tone_in_user_dialing(fxo_channel* channel, const char*, void*) {
    return dial_tone_again(channel, false);
}

int32_t dial_tone_in_user_dialing2(fxo_channel* channel, const char*, void*) {
    return dial_tone_again(channel, true);
}

int32_t dtmf_key_press_in_user_dialing(fxo_channel* channel, const char*, void* arg) {
    return user_key(channel, false, arg);
}

int32_t dtmf_key_press_in_user_dialing2(fxo_channel* channel, const char*, void* arg) {
    return user_key(channel, true, arg);
}

int32_t gsm_call_out(fxo_channel* channel, const char*, void*) {
    if (channel->digit_buf.empty()) return release_call(channel);
    dtmf_decode_detect(channel->audio.ctl_fd, 0);
    gen_tone(&channel->audio, TONE_OFF);
    channel->user_dialing = 0;
    ATA_LOG(INFO, "GSM dial out: %s", channel->digit_buf.c_str());
    dial_gsm(channel, channel->digit_buf.c_str());
    fxo_load_calling(channel, -1);
    return 0;
}
