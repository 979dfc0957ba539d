#include "media/dtmf_detect.hpp"

#include "media/dtmf_keys.hpp"

#include "media/dtmf_std.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"


namespace ata::dtmf {
namespace {

// The detector's node per line, so that a line whose nodes came back opens it only when it
// went away. A node that hung up is tried again every kReopenMs until it reads.
struct reader {
    void* line = nullptr;
    int fd = -1;
    timer_handle retry = nullptr;
};
constexpr int kReopenMs = 1000;

// The detector's state, one record: the filter banks, the key timing, the gap timer and its
// length, the kind in use, the standard detector's state and the readers that feed it.
struct detector {
    bank_state bank;
    key_timer keys;
    timer_handle timer = nullptr;
    int gap = 0;
    detector_kind kind = detector_kind::board;
    std_state standard;
    reader readers[8];
};
// The one detector of the process; every channel that opened the device feeds it.
detector det;

detector_kind read_kind() {
    const char* v = getsyscfg("DTMF_DETECTOR");
    if (v == nullptr || *v == '\0' || std::strcmp(v, "board") == 0) return detector_kind::board;
    if (std::strcmp(v, "standard") == 0) return detector_kind::standard;
    ATA_LOG(FAILED, "DTMF_DETECTOR \"%s\" unknown, using board", v);
    return detector_kind::board;
}

dtmf_key_hook key_hook = nullptr;

void deliver(void* channel, char key, int32_t len);

// The standard detector hands over a key as soon as it is recognised; its end is not needed.
void std_key(void* channel, const std_event& ev) {
    if (ev.begin) deliver(channel, ev.key, ev.len);
}

int read_gap() {
    const char* v = getsyscfg("DTMF_MIN_T_GAP");
    long gap = v != nullptr ? std::strtol(v, nullptr, 10) : kGapDefaultMs;
    if (gap < kGapMinMs) return kGapMinMs;
    if (gap >= kGapMaxMs) return kGapMaxMs;
    return static_cast<int>(gap);
}

void restart_gap_timer() {
    if (det.timer != nullptr) start_timer(det.timer, -1);
}


void emit_for(void* channel) { dtmf_emit(channel); }

// Runs decoded samples of one block through the detector. Every sample of a block is handled
// at the same instant, so restarting the gap timer once after the block's last valid sample is
// the same as restarting it at each one.
void feed(void* channel, const int16_t* samples, size_t n) {
    if (det.kind == detector_kind::standard) {
        std_feed(det.standard, samples, n, std_key, channel);
        return;
    }
    uint8_t masks[sizeof(audio_block::payload)];
    bank_run(det.bank, samples, masks, n);
    if (key_timer_block(det.keys, masks, n, emit_for, channel)) restart_gap_timer();
}

int reopen_later(void* line);

// The node hung up: the line keeps its slot, and the node is tried again until it answers, so
// that in-band keys come back with it even when the line's other nodes never went away.
void reader_closed(int fd) {
    for (reader& r : det.readers) {
        if (r.fd != fd) continue;
        r.fd = -1;
        if (r.retry == nullptr) r.retry = create_timer(kReopenMs, r.line, reopen_later);
        start_timer(r.retry, -1);
        ATA_LOG(FAILED, "FAILED: /dev/vpdsp1 hung up: in-band keys wait for it");
    }
}

void reader_opened(void* line, int fd) {
    for (reader& r : det.readers)
        if (r.line == line || r.line == nullptr) {
            r.line = line;
            r.fd = fd;
            if (r.retry != nullptr) stop_timer(r.retry);
            return;
        }
}

void attach(void* line, int fd);
int open_stream(const char* path, bool quiet);

int reopen_later(void* line) {
    // Quietly: a node that stays away would otherwise write its failure every second.
    const int fd = open_stream("/dev/vpdsp1", true);
    if (fd < 0) return 0;
    attach(line, fd);
    ATA_LOG(FAILED, "/dev/vpdsp1 answers again: in-band keys are read");
    return 0;
}

void dtmf_read(void* arg, int events, int fd) {
    audio_block block;
    std::memset(&block, 0, sizeof block);
    ssize_t got = dev_read(fd, &block, sizeof block);
    if (got == 0 && (events & ATA_EV_ERROR) == 0) return;  // an empty record
    if (got <= 0) {
        if (got == 0) errno = EPIPE;
        std::fprintf(stderr, "read dsp error: %m\n");
        // A node that hung up would be reported readable for ever: stop watching it.
        if ((events & ATA_EV_ERROR) != 0) {
            reader_closed(fd);
            dev_close(fd);
        }
        return;
    }
    if ((events & ATA_EV_READ) == 0) return;
    int16_t samples[sizeof(audio_block::payload)];
    size_t n = block_samples(block, static_cast<size_t>(got), samples);
    feed(arg, samples, n);
}

}  // namespace



namespace {

// A key of the standard detector, handed over as the board's are in dtmf_emit.
void deliver(void* channel, char key, int32_t len) {
    if (key_hook != nullptr) key_hook(channel, key, len);
}

}  // namespace

bank_state& detector_bank() { return det.bank; }
std_state& detector_std() { return det.standard; }
detector_kind detector_in_use() { return det.kind; }
key_timer& detector_keys() { return det.keys; }
int gap_ms() { return det.gap; }

}  // namespace ata::dtmf

using namespace ata::dtmf;


uint8_t keycode_conver(char key) {
    if (key == '#') return 11;
    if (key == '*') return 10;
    return static_cast<uint8_t>(key - '0');
}

namespace ata::dtmf {
namespace {

int open_stream(const char* path, bool quiet) {
    int fd = ata::dev_open(path, O_RDONLY);
    if (fd < 0) {
        if (!quiet) std::fprintf(stderr, "cannot open device %s: %m\n", path);
        return -1;
    }
    uint32_t codec = ata::board::DSP_CODEC_START;
    if (ata::dev_ioctl(fd, ata::board::DSP_REQ_CODEC, &codec, sizeof codec) < 0) {
        if (!quiet) std::fprintf(stderr, "cannot set codec: %m\n");
        ata::dev_close(fd);
        return -1;
    }
    return fd;
}

void attach(void* channel, int fd) {
    register_sock(fd, 1, channel, dtmf_read);
    reader_opened(channel, fd);
    det.gap = read_gap();
    det.kind = read_kind();
    // Each channel's set-up replaces the timer; the newest channel is the context of expiries.
    if (det.timer != nullptr) destroy_timer(det.timer);
    det.timer = create_timer(det.gap, channel, dtmf_emit);
}

}  // namespace
}  // namespace ata::dtmf

int open_dsp(const char* path) { return open_stream(path, false); }

void dtmf_set_key_hook(dtmf_key_hook hook) { key_hook = hook; }

int dtmf_detect_init(void* channel) {
    int fd = open_dsp("/dev/vpdsp1");
    if (fd < 0) {
        ATA_LOG(INFO, "cannot open vpdsp1");
        return -1;
    }
    attach(channel, fd);
    return 0;
}

int dtmf_detect_reopen(void* channel) {
    for (const reader& r : det.readers)
        if (r.line == channel && r.fd >= 0) return 0;
    return dtmf_detect_init(channel);
}

void dtmf_decode(void* channel, int16_t sample) {
    if (det.kind == detector_kind::standard) {
        std_feed(det.standard, &sample, 1, std_key, channel);
        return;
    }
    uint8_t mask = 0;
    bank_run_scalar(det.bank, &sample, &mask, 1);
    switch (key_timer_step(det.keys, mask)) {
        case sample_effect::none:
            return;
        case sample_effect::extend:
            restart_gap_timer();
            return;
        case sample_effect::emit:
            dtmf_emit(channel);
            return;
    }
}

int dtmf_emit(void* arg) {
    if (det.timer != nullptr) stop_timer(det.timer);
    int32_t len = 0;
    char key = key_timer_finish(det.keys, &len);
    if (key == '\0') return 0;
    if (key_hook != nullptr) key_hook(arg, key, len);
    return 0;
}

void dtmf_detect_reset_for_tests() {
    det.bank = bank_state{};
    det.keys = key_timer{};
    destroy_timer(det.timer);
    det.timer = nullptr;
    det.gap = 0;
    for (reader& r : det.readers) {
        destroy_timer(r.retry);
        r = reader{};
    }
}
