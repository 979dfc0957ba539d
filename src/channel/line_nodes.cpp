#include "channel/line_nodes.hpp"

#include <fcntl.h>

#include "channel/call_rec.hpp"
#include "channel/dispatch.hpp"
#include "channel/fxo.hpp"
#include "channel/fxo_state.hpp"
#include "device/gpio.hpp"
#include "gsm/gsm.hpp"
#include "gsm/gsm_events.hpp"
#include "link/callback.hpp"
#include "media/dtmf_detect.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

const state_entry fxo_no_service_state[] = {
    ATA_ROW(fxo_channel, gsm_line_event::INCOMING, gsm_incoming_no_service),
    ATA_END,
};

namespace {

int retry(void* arg);

void start_waiting(fxo_channel* channel) {
    if (channel->nodes_timer == nullptr)
        channel->nodes_timer = create_timer(LINE_NODES_RETRY_MS, channel, retry);
    start_timer(channel->nodes_timer, -1);
}

int retry(void* arg) {
    auto* channel = static_cast<fxo_channel*>(arg);
    if (!line_nodes_open(channel)) return 0;
    stop_timer(channel->nodes_timer);
    ATA_LOG(FAILED, "line %d: its nodes answer again, the line serves calls", channel->id);
    fxo_load_idle(channel);
    // As after a start: the media process hears the line on hook.
    fxo_hook_down(channel);
    return 0;
}

}  // namespace

void line_nodes_heard(fxo_channel* channel) {
    if (channel != nullptr && line_nodes_waiting(channel)) retry(channel);
}

bool line_nodes_waiting(const fxo_channel* channel) {
    return channel->state_table == fxo_no_service_state;
}

bool line_nodes_open(fxo_channel* channel) {
    ata::text<64> path;
    path.format("/dev/vpdspctl%d", channel->id);
    if (!channel->ctl_up) {
        int fd = ata::dev_reopen(channel->audio.ctl_fd, path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) return false;
        channel->audio.ctl_fd = fd;
        channel->ctl_up = true;
        register_sock(fd, 1, channel, fxo_callback);
        vpdsp_gpio_config(fd);
    }
    if (channel->link != nullptr && channel->link->sock < 0) {
        path.format("/tmp/.ippui%d", channel->id);
        if (ipp_callback_init(channel->link, path.c_str()) < 0) return false;
    }
    // The software detector's node went with the others; it is read again as well.
    dtmf_detect_reopen(channel);
    return true;
}

void line_nodes_lost(fxo_channel* channel, const char* what) {
    if (channel->ctl_up) {
        ata::dev_lost(channel->audio.ctl_fd);
        channel->ctl_up = false;
    }
    if (line_nodes_waiting(channel)) return;
    ATA_LOG(FAILED, "FAILED: line %d: %s does not answer: call released, the line waits for it",
            channel->id, what);
    const bool had_call = channel->in_use != 0 || channel->call_open ||
                          (channel->state_table != nullptr && channel->state_table != fxo_idle_state);
    fxo_call_end(channel, ata::call_end::released_voip);
    channel->gw_fw_num.clear();
    channel->user_dialing = 0;
    channel->voip_auth = 0;
    channel->ipp_keys = 0;
    dsp_stop_music(&channel->audio);
    fxo_hook_down(channel);
    // Nobody is left to end the GSM call: the module ends it now, ringing or up.
    if (had_call) emit_event_to_gsm(channel->gsm, gsm_event::REJECT, nullptr);
    handle_RSIP_info(channel);
    _ata_load_state(channel, FXO_NO_SERVICE, fxo_no_service_state, -1, 1, nullptr);
    start_waiting(channel);
}

int32_t gsm_incoming_no_service(fxo_channel* channel, const char*, void*) {
    ATA_LOG(FAILED, "FAILED: line %d waits for its nodes: GSM call refused", channel->id);
    emit_event_to_gsm(channel->gsm, gsm_event::REJECT, nullptr);
    return 0;
}
