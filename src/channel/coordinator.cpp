/*
 * Holds the table of line channels, indexed by line number, and builds and takes apart the lines
 * in it. fxo_create obtains a control descriptor, makes the link, enters the line in the audio
 * table and the registry, and loads the idle state once the LED and the group client are there
 * too. Other units reach a line by its number or through the sweeps over the slots, which skip
 * empty ones. coordinator_init belongs before the first line is created, since it empties the
 * slots without freeing what they point to.
 */
#include "channel/coordinator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "channel/fxo.hpp"
#include "channel/fxo_state.hpp"
#include "channel/fxo_utils.hpp"
#include "channel/line_nodes.hpp"
#include "device/gpio.hpp"
#include "device/led.hpp"
#include "group/cli.hpp"
#include "link/callback.hpp"
#include "media/dtmf_detect.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

channel_slot channels[ATA_MAX_CHANNELS];

namespace {
bool valid_id(int32_t id) { return id >= 0 && id < ATA_MAX_CHANNELS; }
}  // namespace

void coordinator_init() {
    for (channel_slot& slot : channels) slot.channel = nullptr;
}

// A slot held by another channel is refused with -1; the same channel may register again, which
// only renews its kind.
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
    // The kind keeps its old value: a null channel alone marks the slot as free.
    channels[id].channel = nullptr;
    return 0;
}

fxo_channel* get_channel_by_id(int32_t id) {
    return valid_id(id) ? channels[id].channel : nullptr;
}

// The excluded line is known by its own id; a number that no line has, such as -1, lets the event
// reach every registered line.
void emit_event_to_all_channels(int32_t exclude_id, const char* event, void* arg) {
    for (channel_slot& slot : channels) {
        fxo_channel* ch = slot.channel;
        if (ch != nullptr && ch->id != exclude_id) ata_emit_event(ch, event, arg);
    }
}

// One line in use is enough for 0; with no lines registered the answer is 1.
int32_t all_lines_idle() {
    for (channel_slot& slot : channels)
        if (slot.channel != nullptr && slot.channel->in_use != 0) return 0;
    return 1;
}

int32_t has_login_line() {
    for (int i = 0; i < ATA_MAX_CHANNELS; ++i) {
        fxo_channel* ch = channels[i].channel;
        if (ch != nullptr && ch->login != 0) {
            ATA_LOG(INFO, "channel%d login", i);
            return 1;
        }
    }
    return 0;
}

// An unknown id gives 0, the same answer as a line that is logged out.
int32_t get_login_state_by_line(int32_t id) {
    for (channel_slot& slot : channels)
        if (slot.channel != nullptr && slot.channel->id == id) return slot.channel->login;
    return 0;
}

fxo_channel* fxo_create(int32_t id) {
    ATA_LOG(INFO, "!!! FXO create: %d!!!!", id);
    // The registry and the audio table hold eight lines; nothing is touched for others.
    if (id < 0 || id >= ATA_MAX_CHANNELS) {
        ATA_LOG(FAILED, "FAILED: no line %d: the lines are 0 to %d", id, ATA_MAX_CHANNELS - 1);
        return nullptr;
    }
    auto* channel = new (std::nothrow) fxo_channel{};
    if (channel == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return nullptr;
    }
    // 0 is a valid descriptor number, so "none open" has to be written as -1.
    channel->audio.ctl_fd = -1;
    channel->audio.play_fd = -1;

    ata::text<64> path;
    path.format("/dev/vpdspctl%d", id);
    ata::text<64> missing{};
    int fd = ata::dev_open(path.c_str(), O_RDWR | O_NONBLOCK);
    const bool ctl_ok = fd >= 0;
    if (!ctl_ok) {
        // The node's driver or its server is not there yet: the line waits for it under a
        // descriptor number of its own, which the module and the pin poll keep.
        ATA_LOG(INFO, "%s:%m", path.c_str());
        missing = path;
        fd = ata::dev_reserve();
        if (fd < 0) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            delete channel;
            return nullptr;
        }
    }
    channel->id = id;
    get_fxo_io_params(channel);

    // The link comes before the control device is watched: a failure here can still release
    // the channel, since no callback knows it yet.
    path.format("/tmp/.ippui%d", id);
    channel->link = callback_create(channel, id, path.c_str());
    if (channel->link == nullptr) {
        ATA_LOG(INFO, "FXO callback create unsuccessfully!");
        ata::dev_close(fd);
        delete channel;
        return nullptr;
    }
    if (channel->link->sock < 0 && missing.empty()) missing = path;
    channel->ctl_up = ctl_ok;
    // Only an opened node is watched and configured; a reserved number has no device behind it
    // yet.
    if (channel->ctl_up) register_sock(fd, 1, channel, fxo_callback);

    channel->audio.ctl_fd = fd;
    if (channel->ctl_up) vpdsp_gpio_config(fd);
    // The audio table keeps the address of this member, so the channel must not be freed while it
    // is listed there.
    register_audio(&channel->audio, id);
    register_channel(id, 1, channel);
    channel->led = create_led(channel->led_gpio);
    fxo_hook_down(channel);

    dtmf_detect_init(channel);
    channel->cli = cli_create(channel->id, &channel->in_use);

    ata_state_machine_init(channel);
    _ata_load_state(channel, FXO_IDLE, fxo_idle_state, -1, 1, nullptr);
    // Comes last, so that the loss is handled on a line that is registered and already has its
    // idle state.
    if (!missing.empty()) line_nodes_lost(channel, missing.c_str());
    return channel;
}

void fxo_destroy_for_tests(fxo_channel* channel) {
    if (channel == nullptr) return;
    // Both tables are cleared only where they still point to this channel, so another line that
    // has taken the number keeps its place.
    if (get_channel_by_id(channel->id) == channel) unregister_channel(channel->id);
    if (channel->id >= 0 && channel->id < AUDIO_MAX_DEVICES &&
        audio_dev.dev[channel->id] == &channel->audio)
        audio_dev.dev[channel->id] = nullptr;
    std::free(channel->audio.prompt);
    if (channel->audio.play_fd >= 0) ata::dev_close(channel->audio.play_fd);
    if (channel->audio.ctl_fd >= 0) ata::dev_close(channel->audio.ctl_fd);
    if (channel->link != nullptr) {
        // A link can exist without its socket, as fxo_create accepts one whose sock is negative.
        if (channel->link->sock >= 0) ::close(channel->link->sock);
        delete channel->link;
    }
    if (channel->led != nullptr) {
        // The LED is withdrawn from the LED unit before its timer and memory go, so that no later
        // sweep over the LEDs finds a freed one.
        forget_led(channel->led);
        destroy_timer(channel->led->timer);
        delete channel->led;
    }
    destroy_timer(channel->timer);
    destroy_timer(channel->nodes_timer);
    delete channel;
}
