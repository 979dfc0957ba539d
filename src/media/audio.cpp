#include "media/audio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "device/gpio.hpp"
#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

audio_table audio_dev;

namespace {

struct digit_file {
    char c;
    const char* path;
};
// The row with the null path ends the search in get_file() and has to stay last.
constexpr digit_file file_table[] = {
    {'0', "/usr/au/digit/0"}, {'1', "/usr/au/digit/1"}, {'2', "/usr/au/digit/2"},
    {'3', "/usr/au/digit/3"}, {'4', "/usr/au/digit/4"}, {'5', "/usr/au/digit/5"},
    {'6', "/usr/au/digit/6"}, {'7', "/usr/au/digit/7"}, {'8', "/usr/au/digit/8"},
    {'9', "/usr/au/digit/9"}, {'.', "/usr/au/digit/dot"}, {'\0', nullptr},
};

int request32(int fd, uint32_t request, uint32_t value) {
    uint8_t arg[4];
    // The request argument is laid out as four little-endian bytes, whatever the byte order of the
    // processor.
    ata::le::put32(arg, value);
    return ata::dev_ioctl(fd, request, arg, sizeof arg);
}

bool any_playing() {
    for (audio_device* d : audio_dev.dev)
        if (d != nullptr && d->playing != 0) return true;
    return false;
}

void start_streaming() {
    // One timer serves all devices, so a second line that begins to play joins the running one.
    if (audio_dev.running != 0) return;
    audio_dev.running = 1;
    start_itimer(AUDIO_TICK_MS, AUDIO_TICK_MS);
}

// Opens the line's audio device and starts its codec; the descriptor or -1.
int open_play_device(audio_device* dev, bool codec_must_start) {
    ata::text<32> path;
    path.format("/dev/vpdsp%d", dev->index);
    int fd = ata::dev_open(path.c_str(), O_RDWR);
    if (fd < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    if (request32(fd, ata::board::DSP_REQ_CODEC, ata::board::DSP_CODEC_START) < 0 && codec_must_start) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        ata::dev_close(fd);
        return -1;
    }
    return fd;
}

// Writes up to four blocks of one device; see dsp_play_audio.
void stream_device(audio_device* dev) {
    uint8_t block[AUDIO_BLOCK_BYTES];
    for (int b = 0; b < AUDIO_BLOCKS_PER_TICK && dev->playing != 0; ++b) {
        int32_t left = dev->prompt_len - dev->prompt_pos;
        const uint8_t* data = dev->prompt != nullptr ? dev->prompt + dev->prompt_pos : nullptr;
        // Strictly greater, so the block holding the last byte takes the path below. A prompt of
        // exactly AUDIO_BLOCK_DATA bytes is thus one final block, with no silent block after it.
        if (left > AUDIO_BLOCK_DATA) {
            audio_build_block(block, data, AUDIO_BLOCK_DATA, &dev->block_seq, &dev->block_time);
            ata::dev_write(dev->play_fd, block, sizeof block);
            dev->prompt_pos += AUDIO_BLOCK_DATA;
            continue;
        }
        // The rest of a short last block is filled with silence.
        audio_build_block(block, data, left > 0 ? left : 0, &dev->block_seq, &dev->block_time);
        ata::dev_write(dev->play_fd, block, sizeof block);
        // The next digit continues in the same tick if blocks are left. load_digit() fails at the
        // end of the text, and then the device is closed.
        if (dev->digit_mode != 0) {
            if (load_digit(dev) != 0) {
                dsp_stop_music(dev);
                return;
            }
            continue;
        }
        // Rewound for another round. Without repeat only playing is cleared: the descriptor and
        // the prompt stay until dsp_stop_music(), which tests play_fd and not playing.
        dev->prompt_pos = 0;
        if (dev->repeat != 1) dev->playing = 0;
    }
}

}  // namespace

// Builds a six-byte header and the payload. The block carries the sequence number before its
// increment but the time after it: with 255 and 65520 it holds 255 and 24, and the next sequence
// number is 0, as both counters wrap.
void audio_build_block(uint8_t* block, const uint8_t* data, int32_t n, uint8_t* seq,
                       uint16_t* time) {
    std::memset(block, 0, AUDIO_BLOCK_BYTES);
    ata::le::put16(block, 1);
    block[2] = AUDIO_BLOCK_DATA / 2;
    block[3] = *seq;
    *seq = static_cast<uint8_t>(*seq + 1);
    *time = static_cast<uint16_t>(*time + 40);
    ata::le::put16(block + 4, *time);
    uint8_t* payload = block + 6;
    // AUDIO_BLOCK_DATA has to be even: with an odd size the swap would put the last byte one past
    // the payload.
    for (int32_t i = 0; i < AUDIO_BLOCK_DATA; ++i) {
        uint8_t v = i < n && data != nullptr ? data[i] : ALAW_SILENCE;
        // Word w is little-endian with prompt byte 2w as its high byte: each pair swaps.
        payload[i ^ 1] = v;
    }
}

void audio_dev_init() {
    // This also forgets registered devices, so it has to come before register_audio().
    std::memset(&audio_dev, 0, sizeof audio_dev);
    register_itimer(&audio_dev, dsp_play_audio);
}

int register_audio(audio_device* dev, int32_t index) {
    if (dev == nullptr || index < 0 || index >= AUDIO_MAX_DEVICES) return -1;
    audio_dev.dev[index] = dev;
    dev->index = index;
    dev->tone = 0;
    // -1 marks the device as closed. A zero left here would make dsp_stop_music() close descriptor
    // 0.
    dev->play_fd = -1;
    return 0;
}

int gen_tone(audio_device* dev, int32_t tone) {
    ATA_LOG(INFO, "channel %d gen tone: %x", dev->index, static_cast<unsigned>(tone));
    if (request32(dev->ctl_fd, ata::board::DSP_REQ_TONE, static_cast<uint32_t>(tone)) < 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    dev->tone = tone;
    return 0;
}

int load_file(const char* name, uint8_t** data, const char* lang) {
    ata::text<64> path;
    int fd = -1;
    if (std::strchr(name, '.') == nullptr) {
        const char* suffix = lang != nullptr && lang[0] != '\0' ? lang : getsyscfg("LANG");
        if (suffix != nullptr && suffix[0] != '\0') {
            path.format("%s.%s", name, suffix);
            fd = ::open(ata::root_path(path.view()).c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    if (fd < 0) {
        path.format("%s.au", name);
        fd = ::open(ata::root_path(path.view()).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        ATA_LOG(INFO, "file: %s failed!", path.c_str());
        return -1;
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || size > 0x7fffffff || ::lseek(fd, 0, SEEK_SET) < 0) {
        ATA_LOG(FAILED, "FAILED: the size of %s", path.c_str());
        ::close(fd);
        return -1;
    }
    // One byte more than the file so that an empty prompt still gets a buffer of its own.
    auto* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + 1));
    if (buf == nullptr) {
        ATA_LOG(FAILED, "FAILED: no memory for %s", path.c_str());
        ::close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < static_cast<size_t>(size)) {
        ssize_t r = ::read(fd, buf + got, static_cast<size_t>(size) - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    *data = buf;
    return static_cast<int>(got);
}

const char* get_file(char c) {
    for (const digit_file* f = file_table; f->path != nullptr; ++f)
        if (f->c == c) return f->path;
    return nullptr;
}

int load_digit(audio_device* dev) {
    if (dev->digit_mode == 0) return 0;
    std::free(dev->prompt);
    dev->prompt = nullptr;
    dev->prompt_len = 0;
    dev->prompt_pos = 0;
    char c = dev->digit_pos < static_cast<int32_t>(sizeof dev->digits.buf)
                 ? dev->digits.buf[dev->digit_pos]
                 : '\0';
    ATA_LOG(INFO, "%c", c != '\0' ? c : ' ');
    ++dev->digit_pos;
    const char* path = c != '\0' ? get_file(c) : nullptr;
    if (path == nullptr) return -1;
    uint8_t* data = nullptr;
    int n = load_file(path, &data, dev->lang.c_str());
    if (n < 0) {
        ATA_LOG(INFO, "load file %s failed!", path);
        return -1;
    }
    dev->prompt = data;
    dev->prompt_len = n;
    dev->prompt_pos = 0;
    return 0;
}

// On success the device owns data, which must come from malloc() because dsp_stop_music() frees
// it; on -1 it stays with the caller. It must not be the device's current prompt, which the first
// call frees.
int dsp_play_music(audio_device* dev, uint8_t* data, int32_t len, int32_t repeat) {
    dsp_stop_music(dev);
    int fd = open_play_device(dev, false);
    if (fd < 0) return -1;
    dev->play_fd = fd;
    dev->prompt = data;
    dev->prompt_len = len;
    dev->prompt_pos = 0;
    dev->playing = 1;
    dev->digit_mode = 0;
    dev->repeat = repeat;
    start_streaming();
    return 0;
}

int ivr(audio_device* dev, const char* path, int32_t repeat) {
    dsp_stop_music(dev);
    uint8_t* data = nullptr;
    int n = load_file(path, &data, nullptr);
    if (n < 0) {
        ATA_LOG(INFO, "load file %s failed!", path);
        return -1;
    }
    if (dsp_play_music(dev, data, n, repeat) != 0) {
        std::free(data);
        return -1;
    }
    return 0;
}

int dsp_play_digit(audio_device* dev, const char* text) {
    dsp_stop_music(dev);
    gen_tone(dev, 0);
    int fd = open_play_device(dev, true);
    if (fd < 0) {
        dev->play_fd = -1;
        return -1;
    }
    dev->play_fd = fd;
    dev->playing = 1;
    dev->repeat = 1;
    dev->digit_mode = 1;
    dev->digit_pos = 0;
    start_streaming();
    dev->digits.assign(text != nullptr ? text : "");
    if (load_digit(dev) != 0) {
        ATA_LOG(INFO, "load digit failed!");
        dsp_stop_music(dev);
        return -1;
    }
    return 0;
}

int dsp_stop_music(audio_device* dev) {
    if (dev->play_fd == -1) return 0;
    ATA_LOG(INFO, "!!!!!!!!!!!stop music fd=%d!!!!!!!!!!!!!!!", dev->play_fd);
    dev->playing = 0;
    dev->digit_mode = 0;
    if (audio_dev.running != 0 && !any_playing()) {
        audio_dev.running = 0;
        stop_itimer();
    }
    request32(dev->play_fd, ata::board::DSP_REQ_CODEC, ata::board::DSP_CODEC_STOP);
    ata::dev_close(dev->play_fd);
    dev->play_fd = -1;
    std::free(dev->prompt);
    dev->prompt = nullptr;
    return 0;
}

int dsp_play_audio(void* table) {
    auto* t = static_cast<audio_table*>(table);
    for (audio_device* dev : t->dev)
        if (dev != nullptr && dev->playing != 0) stream_device(dev);
    return 0;
}

void dtmf_decode_detect(int32_t ctl_fd, int32_t flag) {
    uint32_t last = flag != 0 ? 1u : (inband_dtmf() == 0 ? 7u : 3u);
    for (uint32_t mode : {2u, 0u, last})
        if (request32(ctl_fd, ata::board::DSP_REQ_KEY_MODE, mode) < 0) ATA_LOG(SYS_ERROR,
            "SYS ERROR: %m");
}

int32_t inband_dtmf() {
    const char* type = getsyscfg("ENDPOINT_TYPE");
    // Any other type, or none, reads the H323 setting, and only the exact value "1" turns the
    // result to 1.
    bool sip = type != nullptr && std::strcmp(type, "SIP") == 0;
    const char* v = getsyscfg(sip ? "INBAND_DTMF" : "H323_INBAND_DTMF");
    return v != nullptr && std::strcmp(v, "1") == 0 ? 1 : 0;
}
