// The catalogue of the call-state tables and docs/call-states.md built from it.
#include <string_view>

#include "channel/fxo_state.hpp"
#include "channel/line_nodes.hpp"

// Catalogue ------------------------------------------------------------------------------------

namespace {

#define STATE(table, name) fxo_state_info{#table, name, table}
const fxo_state_info states[] = {
    STATE(fxo_idle_state, FXO_IDLE),
    STATE(fxo_waiting_answer_state, FXO_WAITING_ANSWER),
    STATE(prepare_outgoing_call_state, FXO_PREPARE_OUTGOING),
    STATE(voip_auth_state, FXO_VOIP_AUTH),
    STATE(voip_user_dialing_state, FXO_USER_DIALING),
    STATE(voip_user_dialing2_state, FXO_USER_DIALING),
    STATE(fxo_calling_state, FXO_CALLING),
    STATE(fxo_dial_state, FXO_DIAL),
    STATE(fxo_dial2_state, FXO_DIAL),
    STATE(pstn_auth_state, FXO_PSTN_AUTH),
    STATE(star_cmd_state, FXO_STAR_CMD),
    STATE(fxo_no_service_state, FXO_NO_SERVICE),
};
#undef STATE

// The outgoing-call setup may end in any of these.
#define SETUP "fxo_calling_state voip_user_dialing_state voip_user_dialing2_state"
#define H(fn, targets) fxo_handler_info{&ata_handler_thunk<fxo_channel, fn>, #fn, targets}
const fxo_handler_info handlers[] = {
    H(release_call, "fxo_idle_state"),
    H(hook_down_in_idle, ""),
    H(ipp_busy_tone, "fxo_idle_state fxo_dial2_state"),
    H(ipp_busy_tone_in_waiting_answer, "fxo_idle_state fxo_dial2_state"),
    H(ipp_stop_sound, ""),
    H(ipp_dial_tone, ""),
    H(ipp_wait_tone, ""),
    H(ipp_music, ""),
    H(ipp_connected, "fxo_calling_state"),
    H(gsm_calling_in_call_setup, "fxo_calling_state"),
    H(dtmf_key_press_in_calling, ""),
    H(pstn_release_call_in_fxo_calling_state, "fxo_idle_state"),
    H(incoming_gsm_call, "fxo_dial_state pstn_auth_state fxo_waiting_answer_state"),
    H(fxo_user_dial, "fxo_dial_state"),
    H(gsm_incoming_in_waiting_answer, "fxo_waiting_answer_state"),
    H(gsm_incoming_in_calling, "fxo_dial_state pstn_auth_state fxo_waiting_answer_state"),
    H(ipp_dial_tone_in_pstn_auth, "pstn_auth_state"),
    H(pstn_auth_prompt, "pstn_auth_state"),
    H(dtmf_key_press_in_pstn_auth, "pstn_auth_state"),
    H(pound_key_press_in_pstn_auth, "fxo_dial_state fxo_calling_state pstn_auth_state"),
    H(timeout_in_pstn_auth, "fxo_idle_state"),
    H(dtmf_key_press, "fxo_calling_state star_cmd_state fxo_dial_state"),
    H(star_key_press_in_fxo_dial, "fxo_dial_state"),
    H(pound_key_press_in_fxo_dial, "fxo_calling_state"),
    H(timeout_in_fxo_dial, "fxo_idle_state fxo_calling_state"),
    H(voip_ring_in_idle, "prepare_outgoing_call_state fxo_idle_state"),
    H(gateway_fw_in_idle, "prepare_outgoing_call_state fxo_idle_state"),
    H(gsm_idle_in_prepare_outgoing_call, "fxo_idle_state voip_auth_state " SETUP),
    H(gsm_busy_in_prepare_outgoing_call, "fxo_idle_state"),
    H(auth_tone_start_in_voip_auth, "voip_auth_state"),
    H(auth_tone_stop_in_voip_auth, "voip_auth_state"),
    H(dtmf_key_press_in_voip_auth, "voip_auth_state " SETUP),
    H(pound_key_press_in_voip_auth, "fxo_idle_state " SETUP),
    H(timeout_in_voip_auth, "fxo_idle_state"),
    H(fxo_handle_protocal_dial, "fxo_calling_state"),
    H(dial_tone_in_user_dialing, "voip_user_dialing_state fxo_idle_state"),
    H(dial_tone_in_user_dialing2, "voip_user_dialing2_state fxo_idle_state"),
    H(dtmf_key_press_in_user_dialing, "fxo_calling_state voip_user_dialing_state"),
    H(dtmf_key_press_in_user_dialing2, "fxo_calling_state voip_user_dialing2_state"),
    H(gsm_call_out, "fxo_calling_state fxo_idle_state"),
    H(gsm_incoming_no_service, ""),
};
#undef H
#undef SETUP

}  // namespace

// The spans view static arrays, so they stay valid for the life of the program and nothing is
// copied.
std::span<const fxo_state_info> fxo_state_catalogue() { return states; }
std::span<const fxo_handler_info> fxo_handler_catalogue() { return handlers; }

// Compares the table's address, not its state name: a search for "FXO DIAL STATE" would stop at
// fxo_dial_state even when fxo_dial2_state is loaded. The result points into the static array, and
// a table without a row gives null.
const fxo_state_info* fxo_state_of(const state_entry* rows) {
    for (const fxo_state_info& s : states) {
        if (s.rows == rows) return &s;
    }
    return nullptr;
}

std::string fxo_call_states_doc() {
    static constexpr std::string_view intro =
        "# Call states of a line\n"
        "\n"
        "Generated from the state tables in src/channel/fxo_state.cpp (`fxo_call_states_doc()`);\n"
        "a unit test fails when this file differs from them. Rewrite it with\n"
        "`ATA_UPDATE_DOCS=1 build/<dir>/tests/test_channel`.\n"
        "\n"
        "Each node is one table; two pairs of tables share a state name. An arrow is a row whose\n"
        "handler may load the table it points to; a row that keeps the state without reloading it\n"
        "has no arrow and is listed below. Events without a row in the current state are ignored.\n"
        "A busy report leads to the second dialling table only for a forwarded GSM call whose\n"
        "forward-failure policy (\"PSTN_FW_FAIL\") is 2.\n"
        "\n"
        "A line whose DSP control device or link socket does not answer (at start-up, or gone\n"
        "later) leaves whatever state it is in for \"FXO NO SERVICE STATE\": its call released,\n"
        "a ringing GSM call refused; it is idle again once its nodes answer\n"
        "(src/channel/line_nodes.hpp).\n"
        "\n";
    return state_tables_doc(intro, "fxo_idle_state", states, handlers);
}
