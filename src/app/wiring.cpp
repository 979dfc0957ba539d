/*
 * Joins the lower units to the line channels by installing callbacks, and holds the pointer by
 * which the event stream recognises the GSM module. The start-up calls app_wire_hooks before a
 * line or the module exists, so the callbacks look lines up when they run and accept a missing
 * one. give_module has to follow the creation of the lines, because it writes the module into
 * those it finds registered. From then on state changes pass through state_told to the event
 * stream, which gets its figures from stats_told.
 */
#include "app/wiring.hpp"

#include "channel/coordinator.hpp"
#include "channel/dispatch.hpp"
#include "channel/fxo.hpp"
#include "channel/line_nodes.hpp"
#include "channel/pipe_line.hpp"
#include "channel/sms_line.hpp"
#include "device/auto_reload.hpp"
#include "device/gpio.hpp"
#include "group/svr.hpp"
#include "gsm/gsm.hpp"
#include "gsm/sim.hpp"
#include "gsm/sms_in.hpp"
#include "gsm/ussd.hpp"
#include "gsm/sms.hpp"
#include "link/callback.hpp"
#include "events/events.hpp"
#include "gsm/imei.hpp"
#include "link/ipin.hpp"
#include "media/dtmf_detect.hpp"
#include "platform/call_log.hpp"
#include "platform/syscfg.hpp"
#include "util/datalist.hpp"

namespace {

// Null until give_module runs, and afterwards too when no module could be made, so readers test it
// first.
gsm_module* module = nullptr;  // the module the start-up made and gave out; not owned here

// The event stream hears the state changes of the lines and the module; LEDs are not told.
void state_told(ata_state_machine* machine, const char* state) {
    // A state entered while gsm_init is still making the module comes before give_module; it
    // matches neither this test nor a line and is not told.
    if (module != nullptr && machine == module) {
        ata::events::module_state(state);
        return;
    }
    // The slot index becomes the line number in the event.
    for (int32_t i = 0; i < ATA_MAX_CHANNELS; ++i) {
        if (get_channel_by_id(i) == machine) {
            ata::events::line_state(i, state);
            return;
        }
    }
}

void stats_told(ata::events::event& e) {
    const gsm_module* m = module;
    // Without a module both queue lengths are given as 0, so the event has the same four fields
    // either way.
    e.add("gsm_chores", m != nullptr ? datalist_size(m->cmd_queue) : 0);
    e.add("gsm_calls", m != nullptr ? datalist_size(m->call_queue) : 0);
    e.add("store_pending", static_cast<int64_t>(ata::syscfg_pending_writes()));
    e.add("records_pending", ata::call_log_pending());
}

}  // namespace

std::span<const gsm_service> app_gsm_services() {
    // Messages first: the line after a message header is the message, whatever it says.
    static const gsm_service services[] = {
        {.reply = sms_in_reply,
         .model_known = nullptr,
         .power_pulse = [](gsm_module&) { sms_in_power_pulse(); },
         .sms_setup = sms_in_setup,
         .holds_next = sms_in_holds_next,
         .prefixes = ata::gsm::SMS_IN_PREFIXES},
        {.reply = gsm_sim_reply,
         .model_known = gsm_sim_start,
         .power_pulse = [](gsm_module&) { gsm_sim_reset(); },
         .prefixes = ata::gsm::SIM_PREFIXES},
        {.reply = ussd_reply,
         .model_known = nullptr,
         .power_pulse = nullptr,
         .prefixes = ata::gsm::USSD_PREFIXES,
         .claims = ata::gsm::ussd_joining},
        {nullptr, imei_model_known, imei_power_pulse},
    };
    // The array is static, so the span stays valid after the return.
    return services;
}

void ata::app::give_module(gsm_module* m) {
    module = m;
    // Reaches only the lines registered now; one created later would not get the module here.
    for (int32_t i = 0; i < ATA_MAX_CHANNELS; ++i)
        if (fxo_channel* line = get_channel_by_id(i)) line->gsm = m;
    ata::ipin::set_module(m);
    ata::group::set_module(m);
}

void app_wire_hooks() {
    ata_auto_reboot_set_idle_check(all_lines_idle);
    dtmf_set_key_hook(fxo_detected_key);
    sms_set_other_hook(sms_line_action);
    ipin_set_line_hook(pipe_line_action);
    ata_set_state_hook(state_told);
    fxo_set_node_lost_hook(line_nodes_lost);
    ata::events::set_stats_source(stats_told);
    link_set_datagram_hook([](void* owner, char* buf, std::size_t n) {
        line_nodes_heard(static_cast<fxo_channel*>(owner));
        ipp_datagram(owner, buf, n);
    });
    gsm_set_hooks(reset_cli_cf);
    gpio_set_audio_fd_source([]() -> int {
        fxo_channel* line0 = get_channel_by_id(0);
        return line0 != nullptr ? line0->audio.ctl_fd : -1;
    });
}
