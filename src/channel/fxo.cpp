#include "channel/fxo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/fxo_state.hpp"
#include "channel/fxo_utils.hpp"
#include "core/coordinator.hpp"
#include "device/gpio.hpp"
#include "device/led.hpp"
#include "device/star.hpp"
#include "dialplan/dial_plan.hpp"
#include "group/cli.hpp"
#include "gsm/gsm.hpp"
#include "link/callback.hpp"
#include "media/dtmf_detect.hpp"
#include "platform/device.hpp"
#include "platform/log.hpp"
#include "platform/syscfg.hpp"

namespace {

int read_failures = 0;  // consecutive, over all channels

}  // namespace

int fxo_key_of_report(const uint8_t* record, std::size_t len) {
    // A record too short to hold the key code is no key report.
    if (len < offsetof(dsp_key_report, code_hi) + 1) return -1;
    if (record[0] != DSP_KEY_REPORT || (record[1] & DSP_KEY_RELEASE) != 0) return -1;
    return record[offsetof(dsp_key_report, code_lo)];
}

int fxo_read_failures() { return read_failures; }

fxo_channel* fxo_create(int32_t id) {
    ATA_LOG(4, "!!! FXO create: %d!!!!", id);
    // The registry and the audio table hold eight lines; nothing is touched for others.
    if (id < 0 || id >= ATA_MAX_CHANNELS) {
        ATA_LOG(2, "FAILED");
        return nullptr;
    }
    auto* channel = new (std::nothrow) fxo_channel{};
    if (channel == nullptr) {
        ATA_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    channel->audio.ctl_fd = -1;
    channel->audio.play_fd = -1;

    ata::text<64> path;
    path.format("/dev/vpdspctl%d", id);
    int fd = ata::dev_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        ATA_LOG(4, "%s:%m", path.c_str());
        delete channel;
        return nullptr;
    }
    channel->id = id;
    get_fxo_io_params(channel);

    // The link comes before the control device is watched: a failure here can still release
    // the channel, since no callback knows it yet.
    path.format("/tmp/.ippui%d", id);
    if (callback_create(channel, path.c_str()) == nullptr) {
        ATA_LOG(4, "FXO callback create unsuccessfully!");
        ata::dev_close(fd);
        delete channel;
        return nullptr;
    }
    register_sock(fd, 1, channel, fxo_callback);

    channel->audio.ctl_fd = fd;
    vpdsp_gpio_config(fd);
    register_audio(&channel->audio, id);
    register_channel(id, 1, channel);
    channel->led = create_led(channel->led_gpio);
    fxo_hook_down(channel);

    dtmf_detect_init(channel);
    gsm_init(channel);
    channel->cli = cli_create(channel);

    ata_state_machine_init(channel);
    _ata_load_state(channel, FXO_IDLE, fxo_idle_state, -1, 1, nullptr);
    return channel;
}

void fxo_callback(void* arg, int events, int fd) {
    auto* channel = static_cast<fxo_channel*>(arg);
    uint8_t record[sizeof(dsp_key_report)] = {};
    ssize_t n = ata::dev_read(fd, record, sizeof record);
    // A node that closed (end of data) counts as a failure too: it would report readable
    // forever.
    if (n <= 0) {
        if (read_failures++ > FXO_READ_FAILURES_MAX) std::exit(-1);
        return;
    }
    read_failures = 0;
    if ((events & 1) == 0) return;
    int key = fxo_key_of_report(record, static_cast<std::size_t>(n));
    if (key < 0) return;
    if (fxo_keys_secret(channel))
        ATA_LOG(4, "dtmf detected: %c", FXO_KEY_MASK);
    else
        ATA_LOG(4, "dtmf detected: %d", ata::le::get16(record + offsetof(dsp_key_report, code_lo)));
    fxo_channel_processKey(channel, static_cast<uint32_t>(key));
}

void fxo_channel_processKey(fxo_channel* channel, uint32_t key) {
    uint32_t k = key & 0xFF;
    if (k > 11 || channel->ipp_keys != 0) return;
    char c = k == 10 ? '*' : k == 11 ? '#' : static_cast<char>('0' + k);
    char arg[2] = {c, '\0'};
    const char* event = k == 10 ? "StarKeyPress" : k == 11 ? "PoundKeyPress" : "DTMFKeyPress";
    // Decided before the key is handled: a password key may end the password entry.
    bool secret = fxo_keys_secret(channel);
    ata_emit_event(channel, event, arg);
    secret = secret || fxo_keys_secret(channel);
    ATA_LOG(4, "key=%d %c", secret ? -1 : static_cast<int>(k), secret ? FXO_KEY_MASK : c);
}

void fxo_hook_up(fxo_channel* channel, int send) {
    if (send != 0) fxo_send_text(channel, "hd");
    channel->in_use = 1;
    if (channel->led != nullptr) ata_emit_event(channel->led, "HookUp", nullptr);
    channel->forwarding = 0;
    keepAlive(channel->cli);
}

void fxo_hook_down(fxo_channel* channel) {
    fxo_send_text(channel, "hu");
    channel->in_use = 0;
    channel->caller_id.reset();
    if (channel->led != nullptr) ata_emit_event(channel->led, "HookDown", nullptr);
    channel->forwarding = 0;
    keepAlive(channel->cli);
}

void send_call_party_id(fxo_channel* channel) {
    if (!channel->caller_id) return;
    ata::text<128> rpid;
    rpid.format("RPID %s", channel->caller_id->c_str());
    channel->caller_id.reset();
    if (cid_fw_mode() == 1) unix_write(channel, rpid.c_str(), rpid.size());
}

int32_t fxo_mode_predefined_dial(fxo_channel* channel) {
    const char* number = get_syscfg("L%d_FW_NUM_TO_VOIP", channel->id + 1);
    if (number == nullptr || number[0] == '\0') return 0;
    std::size_t len = std::strlen(number);
    channel->in_use = 2;
    fxo_send_text(channel, "hd");
    send_call_party_id(channel);
    // Read again: the settings reads since have reused the first buffer.
    number = get_syscfg("L%d_FW_NUM_TO_VOIP", channel->id + 1);
    if (number != nullptr && std::strlen(number) >= len) unix_write(channel, number, len);
    channel->forwarding = 1;
    keepAlive(channel->cli);
    return 1;
}

int32_t fxo_dial_out(fxo_channel* channel, char* number) {
    if (number == nullptr || number[0] == '\0') return -1;
    send_call_party_id(channel);
    dial_plan_text plan;
    plan.clear();
    line_plan_text part;
    part.clear();
    get_voip_dial_plan(channel->id, part);
    if (use_load_digit_map() != 0) {
        get_digit_map(plan, part.view());
    } else {
        plan.assign(part.view());
    }
    int r = dial_plan_matching(number, 128, plan.view(), channel->match_plan.view());
    if (r > 1) r = handle_star_cmd(channel, number);
    channel->match_plan.clear();
    channel->match_exact = 0;
    ATA_LOG(4, "res=%d fxo dial out%s", r, number);
    if (r > 1) return 0;
    return unix_write(channel, number, std::strlen(number));
}

void fxo_reset_for_tests() { read_failures = 0; }

void fxo_destroy_for_tests(fxo_channel* channel) {
    if (channel == nullptr) return;
    if (get_channel_by_id(channel->id) == channel) unregister_channel(channel->id);
    if (channel->id >= 0 && channel->id < AUDIO_MAX_DEVICES &&
        audio_dev.dev[channel->id] == &channel->audio)
        audio_dev.dev[channel->id] = nullptr;
    std::free(channel->audio.prompt);
    if (channel->audio.play_fd >= 0) ata::dev_close(channel->audio.play_fd);
    if (channel->audio.ctl_fd >= 0) ata::dev_close(channel->audio.ctl_fd);
    if (channel->link != nullptr) {
        if (channel->link->sock >= 0) ::close(channel->link->sock);
        delete channel->link;
    }
    if (channel->led != nullptr) {
        destroy_timer(channel->led->timer);
        delete channel->led;
    }
    destroy_timer(channel->timer);
    delete channel;
}
