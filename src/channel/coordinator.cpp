#include "channel/coordinator.hpp"

#include "channel/fxo.hpp"
#include "device/led.hpp"
#include "platform/log.hpp"

channel_slot channels[ATA_MAX_CHANNELS];

namespace {
bool valid_id(int32_t id) { return id >= 0 && id < ATA_MAX_CHANNELS; }
}  // namespace

void coordinator_init() {
    for (channel_slot& slot : channels) slot.channel = nullptr;
}

int32_t register_channel(int32_t id, int32_t kind, fxo_channel* channel) {
    if (!valid_id(id)) return -1;
    channel_slot& slot = channels[id];
    if (slot.channel != nullptr && slot.channel != channel) return -1;
    slot.kind = kind;
    slot.channel = channel;
    return id;
}

int32_t unregister_channel(int32_t id) {
    if (!valid_id(id) || channels[id].channel == nullptr) return -1;
    channels[id].channel = nullptr;
    return 0;
}

fxo_channel* get_channel_by_id(int32_t id) {
    return valid_id(id) ? channels[id].channel : nullptr;
}

void emit_event_to_all_channels(int32_t exclude_id, const char* event, void* arg) {
    for (channel_slot& slot : channels) {
        fxo_channel* ch = slot.channel;
        if (ch != nullptr && ch->id != exclude_id) ata_emit_event(ch, event, arg);
    }
}

int32_t all_lines_idle() {
    for (channel_slot& slot : channels)
        if (slot.channel != nullptr && slot.channel->in_use != 0) return 0;
    return 1;
}

int32_t has_login_line() {
    for (int i = 0; i < ATA_MAX_CHANNELS; ++i) {
        fxo_channel* ch = channels[i].channel;
        if (ch != nullptr && ch->login != 0) {
            ATA_LOG(4, "channel%d login", i);
            return 1;
        }
    }
    return 0;
}

int32_t get_login_state_by_line(int32_t id) {
    for (channel_slot& slot : channels)
        if (slot.channel != nullptr && slot.channel->id == id) return slot.channel->login;
    return 0;
}
