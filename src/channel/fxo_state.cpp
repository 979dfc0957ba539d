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
#include "platform/log.hpp"
#include "platform/syscfg.hpp"
#include "util/secret.hpp"

#define ROW(name, fn) ATA_ROW(fxo_channel, name, fn)

const state_entry fxo_idle_state[] = {
    ROW("GSMIncoming", incoming_gsm_call),
    ROW("USERDIAL", fxo_user_dial),
    ROW("IPPINFO_RG", voip_ring_in_idle),
    ROW("GateWayFW", gateway_fw_in_idle),
    ROW("GSMDropCall", release_call),
    ROW("HookDown", hook_down_in_idle),
    ATA_END,
};

const state_entry fxo_waiting_answer_state[] = {
    ROW("GSMIncoming", gsm_incoming_in_waiting_answer),
    ROW("GSMDropCall", release_call),
    ROW("OnTimedOut", release_call),
    ROW("IPPINFO_BZ_TONE", ipp_busy_tone_in_waiting_answer),
    ROW("IPPINFO_IDLE", release_call),
    ROW("IPPINFO_CNT", ipp_connected),
    ATA_END,
};

const state_entry prepare_outgoing_call_state[] = {
    ROW("GSMIdle", gsm_idle_in_prepare_outgoing_call),
    ROW("GSMInUsed", gsm_busy_in_prepare_outgoing_call),
    ROW("GSMInCalling", gsm_busy_in_prepare_outgoing_call),
    ROW("OnTimedOut", gsm_busy_in_prepare_outgoing_call),
    ROW("IPPINFO_IDLE", release_call),
    ATA_END,
};

const state_entry voip_auth_state[] = {
    ROW("DTMFKeyPress", dtmf_key_press_in_voip_auth),
    ROW("StarKeyPress", dtmf_key_press_in_voip_auth),
    ROW("PoundKeyPress", pound_key_press_in_voip_auth),
    ROW("IPPINFO_BZ_TONE", ipp_busy_tone),
    ROW("IPPINFO_IDLE", release_call),
    ROW("VoIPAuthToneStart", auth_tone_start_in_voip_auth),
    ROW("VoIPAuthToneStop", auth_tone_stop_in_voip_auth),
    ROW("OnTimedOut", timeout_in_voip_auth),
    ROW("GSMDropCall", release_call),
    ROW("PDIAL", fxo_handle_protocal_dial),
    ATA_END,
};

const state_entry voip_user_dialing_state[] = {
    ROW("DTMFKeyPress", dtmf_key_press_in_user_dialing),
    ROW("StarKeyPress", dtmf_key_press_in_user_dialing),
    ROW("PoundKeyPress", gsm_call_out),
    ROW("IPPINFO_BZ_TONE", ipp_busy_tone),
    ROW("AutoDialOut", gsm_call_out),
    ROW("OnTimedOut", release_call),
    ROW("IPPINFO_IDLE", release_call),
    ROW("IPPINFO_CNT", ipp_connected),
    ROW("GSMInCalling", gsm_calling_in_call_setup),
    ROW("DIAL_TONE", dial_tone_in_user_dialing),
    ATA_END,
};

const state_entry voip_user_dialing2_state[] = {
    ROW("DTMFKeyPress", dtmf_key_press_in_user_dialing2),
    ROW("StarKeyPress", dtmf_key_press_in_user_dialing2),
    ROW("PoundKeyPress", gsm_call_out),
    ROW("IPPINFO_BZ_TONE", ipp_busy_tone),
    ROW("AutoDialOut", gsm_call_out),
    ROW("OnTimedOut", release_call),
    ROW("IPPINFO_IDLE", release_call),
    ROW("IPPINFO_CNT", ipp_connected),
    ROW("GSMInCalling", gsm_calling_in_call_setup),
    ROW("DIAL_TONE", dial_tone_in_user_dialing2),
    ATA_END,
};

const state_entry fxo_calling_state[] = {
    ROW("GSMIncoming", gsm_incoming_in_calling),
    ROW("DTMFKeyPress", dtmf_key_press_in_calling),
    ROW("StarKeyPress", dtmf_key_press_in_calling),
    ROW("PoundKeyPress", dtmf_key_press_in_calling),
    ROW("OnTimedOut", release_call),
    ROW("IPPINFO_BZ_TONE", ipp_busy_tone),
    ROW("IPPINFO_IDLE", release_call),
    ROW("IPPINFO_SS", ipp_stop_sound),
    ROW("IPPINFO_WT_TONE", ipp_wait_tone),
    ROW("GSMDropCall", release_call),
    ROW("IPPINFO_CNT", ipp_connected),
    ROW("PSTNReleaseCall", pstn_release_call_in_fxo_calling_state),
    ROW("PDIAL", fxo_handle_protocal_dial),
    ROW("IPPINFO_MUSIC", ipp_music),
    ROW("GSMInCalling", gsm_calling_in_call_setup),
    ATA_END,
};

const state_entry fxo_dial_state[] = {
    ROW("OnTimedOut", timeout_in_fxo_dial),
    ROW("DTMFKeyPress", dtmf_key_press),
    ROW("StarKeyPress", star_key_press_in_fxo_dial),
    ROW("PoundKeyPress", pound_key_press_in_fxo_dial),
    ROW("IPPINFO_DL_TONE", ipp_dial_tone),
    ROW("IPPINFO_WT_TONE", ipp_wait_tone),
    ROW("IPPINFO_BZ_TONE", ipp_busy_tone),
    ROW("IPPINFO_IDLE", release_call),
    ROW("IPPINFO_SS", ipp_stop_sound),
    ROW("GSMDropCall", release_call),
    ATA_END,
};

// Entered after a failed forward with the "hu" of that failure still on its way back as
// "idle": that report must not end the call the caller is now dialling.
const state_entry fxo_dial2_state[] = {
    ROW("OnTimedOut", timeout_in_fxo_dial),
    ROW("DTMFKeyPress", dtmf_key_press),
    ROW("StarKeyPress", star_key_press_in_fxo_dial),
    ROW("PoundKeyPress", pound_key_press_in_fxo_dial),
    ROW("IPPINFO_DL_TONE", ipp_dial_tone),
    ROW("IPPINFO_WT_TONE", ipp_wait_tone),
    ROW("IPPINFO_BZ_TONE", ipp_busy_tone),
    ROW("IPPINFO_SS", ipp_stop_sound),
    ROW("GSMDropCall", release_call),
    ATA_END,
};

const state_entry pstn_auth_state[] = {
    ROW("OnTimedOut", timeout_in_pstn_auth),
    ROW("DTMFKeyPress", dtmf_key_press_in_pstn_auth),
    ROW("StarKeyPress", dtmf_key_press_in_pstn_auth),
    ROW("PoundKeyPress", pound_key_press_in_pstn_auth),
    ROW("IPPINFO_BZ_TONE", ipp_busy_tone),
    ROW("IPPINFO_DL_TONE", ipp_dial_tone_in_pstn_auth),
    ROW("IPPINFO_IDLE", release_call),
    ROW("GSMDropCall", release_call),
    ROW("PSTNAuth", pstn_auth_prompt),
    ROW("AuthFail", release_call),
    ATA_END,
};

const state_entry star_cmd_state[] = {
    ROW("IPPINFO_BZ_TONE", ipp_busy_tone),
    ROW("IPPINFO_IDLE", release_call),
    ROW("GSMDropCall", release_call),
    ATA_END,
};

// Handlers shared by several states -----------------------------------------------------------


void fxo_load_idle(fxo_channel* channel) {
    // Paths that end a call say how first; one that did not leaves it refused.
    fxo_call_end(channel, ata::call_end::refused);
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
    emit_event_to_gsm(gsm_event, nullptr);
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
    emit_event_to_gsm("GSMOutCall", nullptr);
    fxo_load_idle(channel);
    return 0;
}

int32_t hook_down_in_idle(fxo_channel* channel, const char*, void*) {
    gen_tone(&channel->audio, TONE_OFF);
    emit_event_to_gsm("GSMOutCall", nullptr);
    fxo_hook_down(channel);
    return 0;
}

int32_t ipp_busy_tone(fxo_channel* channel, const char*, void*) {
    return busy_release(channel, "GSMOutCall");
}

// The GSM call still rings here, so it is refused rather than hung up.
int32_t ipp_busy_tone_in_waiting_answer(fxo_channel* channel, const char*, void*) {
    return busy_release(channel, "GSMReject");
}

int32_t pstn_fw_fail(fxo_channel* channel) {
    fxo_send_text(channel, "hu");
    const char* v = getsyscfg("PSTN_FW_FAIL");
    long policy = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    // Policy 2 lets the caller dial on: the call goes on.
    if (policy == 0 || policy == 1) fxo_call_end(channel, ata::call_end::busy);
    if (policy == 0) {
        fxo_hook_down(channel);
        emit_event_to_gsm("GSMReject", nullptr);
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
        emit_event_to_gsm("GSMAnswer", nullptr);
        ivr(&channel->audio, channel->vacant == 1 ? "/usr/au/not_found" : "/usr/au/busy", 0);
        _ata_load_state(channel, FXO_IDLE, fxo_idle_state, ATA_MS | 3500, 1, "HookDown");
        return 0;
    }
    return 0;
}

int32_t ipp_stop_sound(fxo_channel* channel, const char*, void*) {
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
    emit_event_to_gsm("GSMAnswer", nullptr);
    fxo_load_calling(channel, -1);
    return 0;
}

int32_t gsm_calling_in_call_setup(fxo_channel* channel, const char*, void*) {
    fxo_call_answered(channel);
    fxo_send_text(channel, "hd");
    fxo_load_calling(channel, -1);
    return 0;
}

int32_t dtmf_key_press_in_calling(fxo_channel* channel, const char*, void* arg) {
    const char* key = static_cast<const char*>(arg);
    if (key == nullptr || key[0] == '\0') return -1;
    // With in-band DTMF the key already travels in the audio.
    if (inband_dtmf() != 0) return 0;
    ATA_LOG(4, "Key=%c", fxo_shown_key(channel, key[0]));
    unix_write(channel, key, 1);
    return 0;
}

int32_t pstn_release_call_in_fxo_calling_state(fxo_channel* channel, const char*, void*) {
    ATA_LOG(4, "in_use=%d", channel->in_use);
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
    if (keyed == nullptr || expected == nullptr) return false;
    return secret_equal(keyed, expected);
}

