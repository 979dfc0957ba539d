#include "channel/fxo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channel/call_rec.hpp"
#include "channel/dispatch.hpp"
#include "channel/fxo_utils.hpp"
#include "channel/star.hpp"
#include "device/gpio.hpp"
#include "device/led.hpp"
#include "dialplan/dial_plan.hpp"
#include "group/cli.hpp"
#include "media/dtmf_detect.hpp"
#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/syscfg.hpp"
#include "channel/line_events.hpp"
#include "device/led_events.hpp"
#include "util/log.hpp"

namespace {

int read_failures = 0;  // consecutive, over all channels
fxo_node_lost_hook node_lost = nullptr;

}  // namespace

int fxo_key_of_report(const uint8_t* record, std::size_t len) {
    // A record too short to hold the key code is no key report.
    if (len < offsetof(dsp_key_report, code_hi) + 1) return -1;
    // A press with 10 in byte 6 returns 10, the star key; the same record with flag 0x10 set
    // returns -1. Codes above 11 are passed on and dropped in fxo_channel_processKey.
    if (record[0] != DSP_KEY_REPORT || (record[1] & DSP_KEY_RELEASE) != 0) return -1;
    return record[offsetof(dsp_key_report, code_lo)];
}

int fxo_read_failures() { return read_failures; }

void fxo_set_node_lost_hook(fxo_node_lost_hook hook) { node_lost = hook; }


void fxo_callback(void* arg, int events, int fd) {
    auto* channel = static_cast<fxo_channel*>(arg);
    uint8_t record[sizeof(dsp_key_report)] = {};
    ssize_t n = ata::dev_read(fd, record, sizeof record);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        ++read_failures;  // a wake-up with nothing to read
        return;
    }
    // A node that closed or failed would report readable for ever: the line waits for it
    // to answer again, and the daemon goes on serving the others.
    if (n <= 0) {
        ++read_failures;
        ata::text<64> path;
        path.format("/dev/vpdspctl%d", channel->id);
        ATA_LOG(FAILED, "FAILED: read %s: %m", path.c_str());
        if (node_lost != nullptr) node_lost(channel, path.c_str());
        return;
    }
    read_failures = 0;
    if ((events & 1) == 0) return;
    int key = fxo_key_of_report(record, static_cast<std::size_t>(n));
    if (key < 0) return;
    if (fxo_keys_secret(channel))
        ATA_LOG(INFO, "dtmf detected: %c", FXO_KEY_MASK);
    else
        ATA_LOG(INFO,
            "dtmf detected: %d", ata::le::get16(record + offsetof(dsp_key_report, code_lo)));
    fxo_channel_processKey(channel, static_cast<uint32_t>(key));
}

void fxo_detected_key(void* line, char key, int32_t len) {
    auto* channel = static_cast<fxo_channel*>(line);
    // While a line password is keyed the digit itself stays out of the log.
    ATA_LOG(INFO, "key=%c len=%d", channel != nullptr ? fxo_shown_key(channel, key) : key, len);
    if (key != '?' && channel != nullptr) fxo_channel_processKey(channel, keycode_conver(key));
}

void fxo_channel_processKey(fxo_channel* channel, uint32_t key) {
    uint32_t k = key & 0xFF;
    if (k > 11 || channel->ipp_keys != 0) return;
    char c = k == 10 ? '*' : k == 11 ? '#' : static_cast<char>('0' + k);
    char arg[2] = {c, '\0'};
    const char* event = k == 10   ? line_event::STAR_KEY
                        : k == 11 ? line_event::POUND_KEY
                                  : line_event::DTMF_KEY;
    // Decided before the key is handled: a password key may end the password entry.
    bool secret = fxo_keys_secret(channel);
    ata_emit_event(channel, event, arg);
    secret = secret || fxo_keys_secret(channel);
    ATA_LOG(INFO, "key=%d %c", secret ? -1 : static_cast<int>(k), secret ? FXO_KEY_MASK : c);
}

void fxo_hook_up(fxo_channel* channel, int send) {
    if (send != 0) fxo_send_text(channel, "hd");
    channel->in_use = 1;
    if (channel->led != nullptr) ata_emit_event(channel->led, led_event::HOOK_UP, nullptr);
    channel->forwarding = 0;
    keepAlive(channel->cli);
}

void fxo_hook_down(fxo_channel* channel) {
    fxo_send_text(channel, "hu");
    channel->in_use = 0;
    // Dropped here so that an unsent caller number cannot go out with the next call.
    channel->caller_id.reset();
    if (channel->led != nullptr) ata_emit_event(channel->led, led_event::HOOK_DOWN, nullptr);
    channel->forwarding = 0;
    keepAlive(channel->cli);
}

void send_call_party_id(fxo_channel* channel) {
    if (!channel->caller_id) return;
    ata::text<128> rpid;
    rpid.format("RPID %s", channel->caller_id->c_str());
    // The number is used up even when forwarding is off, so it goes out at most once.
    channel->caller_id.reset();
    if (cid_fw_mode() == 1) unix_write(channel, rpid.c_str(), rpid.size());
}

int32_t fxo_mode_predefined_dial(fxo_channel* channel) {
    const char* number = get_syscfg("L%d_FW_NUM_TO_VOIP", channel->id + 1);
    if (number == nullptr || number[0] == '\0') return 0;
    std::size_t len = std::strlen(number);
    // The value 2 marks a forwarded GSM call that is not connected yet;
    // pstn_release_call_in_fxo_calling_state acts on this value alone.
    channel->in_use = 2;
    fxo_send_text(channel, "hd");
    send_call_party_id(channel);
    // Read again: the settings reads since have reused the first buffer.
    number = get_syscfg("L%d_FW_NUM_TO_VOIP", channel->id + 1);
    // The length comes from the first read. A setting that has become shorter since is not sent,
    // and a longer one is cut to the first length.
    if (number != nullptr && std::strlen(number) >= len) {
        unix_write(channel, number, len);
        fxo_call_called(channel, std::string_view(number, len));
    }
    // Makes a later busy tone follow the forward failure policy in pstn_fw_fail.
    channel->forwarding = 1;
    keepAlive(channel->cli);
    return 1;
}

int32_t fxo_dial_out(fxo_channel* channel, char* number) {
    if (number == nullptr || number[0] == '\0') return -1;
    send_call_party_id(channel);
    dial_plan_text plan;
    line_dial_plan(channel->id, 1, plan);
    int r = dial_plan_matching(number, 128, plan.view(), channel->match_plan.view());
    if (r > 1) r = handle_star_cmd(channel, number);
    channel->match_plan.clear();
    channel->match_exact = 0;
    ATA_LOG(INFO, "res=%d fxo dial out%s", r, number);
    if (r > 1) return 0;
    return unix_write(channel, number, std::strlen(number));
}

void fxo_reset_for_tests() { read_failures = 0; }

