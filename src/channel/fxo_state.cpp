// The eleven call-state tables, the handlers several states share (release, busy, tones,
// connection, key relay) and the password helpers.
#include "channel/fxo_state.hpp"

#include <cstdlib>
#include <cstring>

#include "channel/call_rec.hpp"
#include "channel/fxo.hpp"
#include "group/cli.hpp"
#include "gsm/gsm.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "media/audio.hpp"
#include "platform/syscfg.hpp"
#include "util/secret.hpp"
#include "channel/line_events.hpp"
#include "util/log.hpp"

// Binds an event name to a handler that takes an fxo_channel. An event without a row in the loaded
// table reaches no handler, so leaving a row out is how a state ignores an event. ATA_END must
// close each table.
#define ROW(name, fn) ATA_ROW(fxo_channel, name, fn)

// HOOK_DOWN has a row because pstn_fw_fail loads this table with a timer that emits it once the
// announcement has had its time.
const state_entry fxo_idle_state[] = {
    ROW(line_event::GSM_INCOMING, incoming_gsm_call),
    ROW(line_event::USER_DIAL, fxo_user_dial),
    ROW(line_event::IPP_RG, voip_ring_in_idle),
    ROW(line_event::GATEWAY_FW, gateway_fw_in_idle),
    ROW(line_event::GSM_DROP_CALL, release_call),
    ROW(line_event::HOOK_DOWN, hook_down_in_idle),
    ATA_END,
};

// The GSM call is still ringing here, which is why the busy tone has a handler of its own that
// refuses the call.
const state_entry fxo_waiting_answer_state[] = {
    ROW(line_event::GSM_INCOMING, gsm_incoming_in_waiting_answer),
    ROW(line_event::GSM_DROP_CALL, release_call),
    ROW(line_event::TIMED_OUT, release_call),
    ROW(line_event::IPP_BZ_TONE, ipp_busy_tone_in_waiting_answer),
    ROW(line_event::IPP_IDLE, release_call),
    ROW(line_event::IPP_CNT, ipp_connected),
    ATA_END,
};

// Holds the call until the GSM side reports its state: only GSM_IDLE goes on, while a module in
// use, one already calling and a timeout share the busy handler.
const state_entry prepare_outgoing_call_state[] = {
    ROW(line_event::GSM_IDLE, gsm_idle_in_prepare_outgoing_call),
    ROW(line_event::GSM_IN_USED, gsm_busy_in_prepare_outgoing_call),
    ROW(line_event::GSM_IN_CALLING, gsm_busy_in_prepare_outgoing_call),
    ROW(line_event::TIMED_OUT, gsm_busy_in_prepare_outgoing_call),
    ROW(line_event::IPP_IDLE, release_call),
    ATA_END,
};

// Star goes to the same handler as the digits, so it counts as a keyed character here; only pound
// has a separate one.
const state_entry voip_auth_state[] = {
    ROW(line_event::DTMF_KEY, dtmf_key_press_in_voip_auth),
    ROW(line_event::STAR_KEY, dtmf_key_press_in_voip_auth),
    ROW(line_event::POUND_KEY, pound_key_press_in_voip_auth),
    ROW(line_event::IPP_BZ_TONE, ipp_busy_tone),
    ROW(line_event::IPP_IDLE, release_call),
    ROW(line_event::VOIP_AUTH_TONE_START, auth_tone_start_in_voip_auth),
    ROW(line_event::VOIP_AUTH_TONE_STOP, auth_tone_stop_in_voip_auth),
    ROW(line_event::TIMED_OUT, timeout_in_voip_auth),
    ROW(line_event::GSM_DROP_CALL, release_call),
    ROW(line_event::PDIAL, fxo_handle_protocal_dial),
    ATA_END,
};

// Pound and AUTO_DIAL_OUT both start the GSM call, so the caller can end the number by key or let
// it be dialled automatically.
const state_entry voip_user_dialing_state[] = {
    ROW(line_event::DTMF_KEY, dtmf_key_press_in_user_dialing),
    ROW(line_event::STAR_KEY, dtmf_key_press_in_user_dialing),
    ROW(line_event::POUND_KEY, gsm_call_out),
    ROW(line_event::IPP_BZ_TONE, ipp_busy_tone),
    ROW(line_event::AUTO_DIAL_OUT, gsm_call_out),
    ROW(line_event::TIMED_OUT, release_call),
    ROW(line_event::IPP_IDLE, release_call),
    ROW(line_event::IPP_CNT, ipp_connected),
    ROW(line_event::GSM_IN_CALLING, gsm_calling_in_call_setup),
    ROW(line_event::DIAL_TONE, dial_tone_in_user_dialing),
    ATA_END,
};

// Differs from voip_user_dialing_state only in the handlers for digits, star and the dial tone. A
// change to one of the other rows normally belongs in both tables.
const state_entry voip_user_dialing2_state[] = {
    ROW(line_event::DTMF_KEY, dtmf_key_press_in_user_dialing2),
    ROW(line_event::STAR_KEY, dtmf_key_press_in_user_dialing2),
    ROW(line_event::POUND_KEY, gsm_call_out),
    ROW(line_event::IPP_BZ_TONE, ipp_busy_tone),
    ROW(line_event::AUTO_DIAL_OUT, gsm_call_out),
    ROW(line_event::TIMED_OUT, release_call),
    ROW(line_event::IPP_IDLE, release_call),
    ROW(line_event::IPP_CNT, ipp_connected),
    ROW(line_event::GSM_IN_CALLING, gsm_calling_in_call_setup),
    ROW(line_event::DIAL_TONE, dial_tone_in_user_dialing2),
    ATA_END,
};

// Serves both the call being set up and the connected call: ipp_connected loads this table again
// without a time limit, so TIMED_OUT matters only before the answer. Pound is an ordinary key here
// and is relayed like the digits.
const state_entry fxo_calling_state[] = {
    ROW(line_event::GSM_INCOMING, gsm_incoming_in_calling),
    ROW(line_event::DTMF_KEY, dtmf_key_press_in_calling),
    ROW(line_event::STAR_KEY, dtmf_key_press_in_calling),
    ROW(line_event::POUND_KEY, dtmf_key_press_in_calling),
    ROW(line_event::TIMED_OUT, release_call),
    ROW(line_event::IPP_BZ_TONE, ipp_busy_tone),
    ROW(line_event::IPP_IDLE, release_call),
    ROW(line_event::IPP_SS, ipp_stop_sound),
    ROW(line_event::IPP_WT_TONE, ipp_wait_tone),
    ROW(line_event::GSM_DROP_CALL, release_call),
    ROW(line_event::IPP_CNT, ipp_connected),
    ROW(line_event::PSTN_RELEASE_CALL, pstn_release_call_in_fxo_calling_state),
    ROW(line_event::PDIAL, fxo_handle_protocal_dial),
    ROW(line_event::IPP_MUSIC, ipp_music),
    ROW(line_event::GSM_IN_CALLING, gsm_calling_in_call_setup),
    ATA_END,
};

// IPP_IDLE ends the call here; fxo_dial2_state has the same rows except that one.
const state_entry fxo_dial_state[] = {
    ROW(line_event::TIMED_OUT, timeout_in_fxo_dial),
    ROW(line_event::DTMF_KEY, dtmf_key_press),
    ROW(line_event::STAR_KEY, star_key_press_in_fxo_dial),
    ROW(line_event::POUND_KEY, pound_key_press_in_fxo_dial),
    ROW(line_event::IPP_DL_TONE, ipp_dial_tone),
    ROW(line_event::IPP_WT_TONE, ipp_wait_tone),
    ROW(line_event::IPP_BZ_TONE, ipp_busy_tone),
    ROW(line_event::IPP_IDLE, release_call),
    ROW(line_event::IPP_SS, ipp_stop_sound),
    ROW(line_event::GSM_DROP_CALL, release_call),
    ATA_END,
};

// Entered after a failed forward with the "hu" of that failure still on its way back as
// "idle": that report must not end the call the caller is now dialling.
const state_entry fxo_dial2_state[] = {
    ROW(line_event::TIMED_OUT, timeout_in_fxo_dial),
    ROW(line_event::DTMF_KEY, dtmf_key_press),
    ROW(line_event::STAR_KEY, star_key_press_in_fxo_dial),
    ROW(line_event::POUND_KEY, pound_key_press_in_fxo_dial),
    ROW(line_event::IPP_DL_TONE, ipp_dial_tone),
    ROW(line_event::IPP_WT_TONE, ipp_wait_tone),
    ROW(line_event::IPP_BZ_TONE, ipp_busy_tone),
    ROW(line_event::IPP_SS, ipp_stop_sound),
    ROW(line_event::GSM_DROP_CALL, release_call),
    ATA_END,
};

// The media process's dial tone has its own handler here, unlike in the dial states, where it is
// simply played to the caller.
const state_entry pstn_auth_state[] = {
    ROW(line_event::TIMED_OUT, timeout_in_pstn_auth),
    ROW(line_event::DTMF_KEY, dtmf_key_press_in_pstn_auth),
    ROW(line_event::STAR_KEY, dtmf_key_press_in_pstn_auth),
    ROW(line_event::POUND_KEY, pound_key_press_in_pstn_auth),
    ROW(line_event::IPP_BZ_TONE, ipp_busy_tone),
    ROW(line_event::IPP_DL_TONE, ipp_dial_tone_in_pstn_auth),
    ROW(line_event::IPP_IDLE, release_call),
    ROW(line_event::GSM_DROP_CALL, release_call),
    ROW(line_event::PSTN_AUTH, pstn_auth_prompt),
    ROW(line_event::AUTH_FAIL, release_call),
    ATA_END,
};

// Keys and timeouts have no rows, so only a busy tone, an idle report or a dropped GSM call leads
// out of this state.
const state_entry star_cmd_state[] = {
    ROW(line_event::IPP_BZ_TONE, ipp_busy_tone),
    ROW(line_event::IPP_IDLE, release_call),
    ROW(line_event::GSM_DROP_CALL, release_call),
    ATA_END,
};

// Handlers shared by several states -----------------------------------------------------------


void fxo_load_idle(fxo_channel* channel) {
    // Paths that end a call say how first; one that did not leaves it refused.
    fxo_call_end(channel, ata::call_end::refused);
    // The -1 sets no time limit, so the line stays idle until an event arrives.
    _ata_load_state(channel, FXO_IDLE, fxo_idle_state, -1, 1, nullptr);
}

void fxo_load_calling(fxo_channel* channel, int32_t timeout) {
    _ata_load_state(channel, FXO_CALLING, fxo_calling_state, timeout, 1, nullptr);
}

char fxo_key_of(const void* arg) {
    const char* key = static_cast<const char*>(arg);
    return key != nullptr ? key[0] : '\0';
}

namespace {

// The password check and the dial tone switch the DSP's key detection to the daemon; a call
// that ends there must not leave it so for the next one.
void keys_back_to_normal(fxo_channel* channel) {
    // Reads both flags, so callers must run it before they clear them.
    if (channel->voip_auth != 0 || channel->user_dialing != 0)
        dtmf_decode_detect(channel->audio.ctl_fd, 0);
}

// The VoIP side is busy: a forwarded GSM call follows the failure policy, any other call
// ends on both legs.
int32_t busy_release(fxo_channel* channel, const char* gsm_event) {
    gen_tone(&channel->audio, TONE_OFF);
    if (channel->forwarding == 1) return pstn_fw_fail(channel);
    fxo_call_end(channel, ata::call_end::busy);
    fxo_hook_down(channel);
    keys_back_to_normal(channel);
    channel->voip_auth = 0;
    channel->ipp_keys = 0;
    channel->user_dialing = 0;
    emit_event_to_gsm(channel->gsm, gsm_event, nullptr);
    fxo_load_idle(channel);
    return 0;
}

}  // namespace

int32_t release_call(fxo_channel* channel, const char* event, void*) {
    fxo_call_end(channel, fxo_call_end_of_event(event));
    keys_back_to_normal(channel);
    channel->gw_fw_num.clear();
    channel->user_dialing = 0;
    channel->voip_auth = 0;
    channel->ipp_keys = 0;
    gen_tone(&channel->audio, TONE_OFF);
    dsp_stop_music(&channel->audio);
    fxo_hook_down(channel);
    emit_event_to_gsm(channel->gsm, gsm_event::OUT_CALL, nullptr);
    fxo_load_idle(channel);
    return 0;
}

int32_t hook_down_in_idle(fxo_channel* channel, const char*, void*) {
    gen_tone(&channel->audio, TONE_OFF);
    emit_event_to_gsm(channel->gsm, gsm_event::OUT_CALL, nullptr);
    fxo_hook_down(channel);
    return 0;
}

int32_t ipp_busy_tone(fxo_channel* channel, const char*, void*) {
    return busy_release(channel, gsm_event::OUT_CALL);
}

// The GSM call still rings here, so it is refused rather than hung up.
int32_t ipp_busy_tone_in_waiting_answer(fxo_channel* channel, const char*, void*) {
    return busy_release(channel, gsm_event::REJECT);
}

int32_t pstn_fw_fail(fxo_channel* channel) {
    fxo_send_text(channel, "hu");
    const char* v = getsyscfg("PSTN_FW_FAIL");
    long policy = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    // Policy 2 lets the caller dial on: the call goes on.
    if (policy == 0 || policy == 1) fxo_call_end(channel, ata::call_end::busy);
    if (policy == 0) {
        fxo_hook_down(channel);
        emit_event_to_gsm(channel->gsm, gsm_event::REJECT, nullptr);
        fxo_load_idle(channel);
        return 0;
    }
    if (policy == 2) {
        fxo_user_dial(channel);
        _ata_load_state(channel, FXO_DIAL, fxo_dial2_state, 15, 1, nullptr);
        return 0;
    }
    if (policy == 1) {
        fxo_hook_up(channel, 0);
        emit_event_to_gsm(channel->gsm, gsm_event::ANSWER, nullptr);
        ivr(&channel->audio, channel->vacant == 1 ? "/usr/au/not_found" : "/usr/au/busy", 0);
        _ata_load_state(channel, FXO_IDLE, fxo_idle_state, ATA_MS | 3500, 1, line_event::HOOK_DOWN);
        return 0;
    }
    return 0;
}

int32_t ipp_stop_sound(fxo_channel* channel, const char*, void*) {
    // Tone and music are both stopped, since the request does not say which of them is playing.
    gen_tone(&channel->audio, TONE_OFF_DIALING);
    dsp_stop_music(&channel->audio);
    return 0;
}

int32_t ipp_dial_tone(fxo_channel* channel, const char*, void*) {
    gen_tone(&channel->audio, TONE_DIAL);
    return 0;
}

int32_t ipp_wait_tone(fxo_channel* channel, const char*, void*) {
    gen_tone(&channel->audio, TONE_WAIT);
    return 0;
}

int32_t ipp_music(fxo_channel* channel, const char*, void*) {
    ivr(&channel->audio, "/usr/au/music", 1);
    return 0;
}

int32_t ipp_connected(fxo_channel* channel, const char*, void*) {
    fxo_call_answered(channel);
    fxo_hook_up(channel, 1);
    emit_event_to_gsm(channel->gsm, gsm_event::ANSWER, nullptr);
    fxo_load_calling(channel, -1);
    return 0;
}

int32_t gsm_calling_in_call_setup(fxo_channel* channel, const char*, void*) {
    fxo_call_answered(channel);
    // Sends "hd" directly instead of through fxo_hook_up, so in_use, the LED and forwarding stay
    // as they are, and the GSM side gets no ANSWER for a call it is placing itself.
    fxo_send_text(channel, "hd");
    fxo_load_calling(channel, -1);
    return 0;
}

int32_t dtmf_key_press_in_calling(fxo_channel* channel, const char*, void* arg) {
    const char* key = static_cast<const char*>(arg);
    if (key == nullptr || key[0] == '\0') return -1;
    // With in-band DTMF the key already travels in the audio.
    if (inband_dtmf() != 0) return 0;
    ATA_LOG(INFO, "Key=%c", fxo_shown_key(channel, key[0]));
    unix_write(channel, key, 1);
    return 0;
}

int32_t pstn_release_call_in_fxo_calling_state(fxo_channel* channel, const char*, void*) {
    ATA_LOG(INFO, "in_use=%d", channel->in_use);
    if (channel->in_use != 2) return 0;
    fxo_call_end(channel, ata::call_end::released_gsm);
    fxo_send_text(channel, "hu");
    channel->in_use = 0;
    keepAlive(channel->cli);
    fxo_load_idle(channel);
    return 0;
}

// Passwords ------------------------------------------------------------------------------------


bool fxo_secret_equal(const char* keyed, const char* expected) {
    // A missing text on either side never matches, so an unset password cannot be met by keying
    // nothing. This early exit depends on the pointers alone and tells nothing about the content.
    if (keyed == nullptr || expected == nullptr) return false;
    return secret_equal(keyed, expected);
}

