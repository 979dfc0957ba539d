/*
 * Plays the part of the voice DSP behind a control node and an audio node per line. A request or
 * block arrives at a node's handler, which passes it on with its dsp_line to be decoded, recorded
 * there and journalled. In the other direction, key reports go out on the control node at once,
 * while DTMF samples wait in the line's feed until the 10 ms tick sends them. start has to succeed
 * first, as it makes the nodes listen and begins the tick.
 */
#include "dsp.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audio_gen.hpp"
#include "platform/board_wire.hpp"

namespace sim {

namespace {

// Reads four bytes, lowest first: 04 80 80 80 gives 0x80808004. Bytes past the end count as 0, so
// a short argument is not read out of bounds.
uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | (at + static_cast<size_t>(i) < s.size()
                            ? static_cast<unsigned char>(s[at + static_cast<size_t>(i)])
                            : 0u);
    return v;
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

std::string req_text(uint32_t request) { return "ioctl " + hex(request); }

// These codes go into byte 6 of a key report. A to D have none, so key() refuses them although
// dtmf_freqs knows their tones.
int key_code(char k) {
    if (k >= '0' && k <= '9') return k - '0';
    if (k == '*') return 10;
    if (k == '#') return 11;
    return -1;
}

}  // namespace

std::string tone_meaning(uint32_t word) {
    switch (word) {
    case 0x80000000u:
        return "off";
    case 0:
        return "off (0)";
    case 1:
        return "dial tone of the VoIP side (dl)";
    case 2:
        return "waiting tone (wt)";
    case 0x80808004u:
        return "password prompt tone";
    case 0x80808005u:
        return "dial tone for GSM dialling";
    default:
        return "tone " + hex(word);
    }
}

std::string detect_meaning(uint32_t mode) {
    switch (mode) {
    case 0:
        return "off";
    case 1:
        return "keys to the daemon";
    case 2:
        return "reset";
    case 3:
        return "keys, in-band passed on";
    case 7:
        return "keys, in-band passed on, relayed out of band";
    default:
        return "mode " + std::to_string(mode);
    }
}

// Ties one line's two nodes to the dsp_sim. Members are destroyed in reverse order, so the servers
// go before the handlers they were given; in dsp_sim, nodes_ likewise goes before the lines_ that
// the handlers point to.
struct dsp_sim::node_pair {
    struct ctl_handler : node_handler {
        dsp_sim* sim;
        dsp_line* d;
        void on_open(node_open& o) override {
            ++d->ctl_opens;
            sim->journal_.add("dsp" + std::to_string(d->index), dir::to_sim, "open",
                              "/dev/vpdspctl" + std::to_string(d->index),
                              "open /dev/vpdspctl" + std::to_string(d->index) + " " +
                                  node_server::flags_text(o.flags));
        }
        void on_close(node_open&) override {
            sim->journal_.add("dsp" + std::to_string(d->index), dir::to_sim, "close",
                              "/dev/vpdspctl" + std::to_string(d->index),
                              "close /dev/vpdspctl" + std::to_string(d->index));
        }
        int on_ioctl(node_open&, uint32_t request, std::string& arg, int* err) override {
            return sim->ctl_ioctl(*d, request, arg, err);
        }
    };
    struct audio_handler : node_handler {
        dsp_sim* sim;
        dsp_line* d;
        void on_open(node_open& o) override {
            ++d->audio_opens;
            sim->journal_.add("audio" + std::to_string(d->index), dir::to_sim, "open",
                              "/dev/vpdsp" + std::to_string(d->index),
                              "open /dev/vpdsp" + std::to_string(d->index) + " " +
                                  node_server::flags_text(o.flags));
        }
        void on_close(node_open&) override {
            sim->journal_.add("audio" + std::to_string(d->index), dir::to_sim, "close",
                              "/dev/vpdsp" + std::to_string(d->index),
                              "close /dev/vpdsp" + std::to_string(d->index), false);
        }
        int on_ioctl(node_open&, uint32_t request, std::string& arg, int* err) override {
            return sim->audio_ioctl(*d, request, arg, err);
        }
        void on_write(node_open&, std::string_view b) override { sim->on_block(*d, b); }
    };
    ctl_handler ctl_h;
    audio_handler audio_h;
    std::unique_ptr<node_server> ctl, audio;
};

dsp_sim::dsp_sim(loop& l, journal& j, const std::string& root, int lines,
                 const prompt_catalog& prompts)
    : loop_(l), journal_(j), root_(root), prompts_(prompts) {
    // /dev/vpdsp1 is read by the software detector whatever the number of lines.
    if (lines < 2) lines = 2;
    // The handlers keep plain pointers, which stay valid while the vectors grow because lines and
    // pairs are held by unique_ptr. Each pass adds to both vectors, so lines_[i] and nodes_[i]
    // belong together.
    for (int i = 0; i < lines; ++i) {
        auto d = std::make_unique<dsp_line>();
        d->index = i;
        auto n = std::make_unique<node_pair>();
        n->ctl_h.sim = this;
        n->ctl_h.d = d.get();
        n->audio_h.sim = this;
        n->audio_h.d = d.get();
        std::string ctl_path = "/dev/vpdspctl" + std::to_string(i);
        std::string audio_path = "/dev/vpdsp" + std::to_string(i);
        n->ctl = std::make_unique<node_server>(l, ctl_path, root + ctl_path, n->ctl_h);
        n->audio = std::make_unique<node_server>(l, audio_path, root + audio_path, n->audio_h);
        lines_.push_back(std::move(d));
        nodes_.push_back(std::move(n));
    }
}

dsp_sim::~dsp_sim() {
    // The tick's callback holds this, so it must not outlive the object; 0 means that no tick was
    // armed yet.
    if (tick_timer_ != 0) loop_.cancel(tick_timer_);
}

node_server* dsp_sim::server(const std::string& path) {
    for (node_server* s : servers())
        if (s->path() == path) return s;
    return nullptr;
}

std::vector<node_server*> dsp_sim::servers() {
    std::vector<node_server*> v;
    for (auto& n : nodes_) {
        v.push_back(n->ctl.get());
        v.push_back(n->audio.get());
    }
    return v;
}

// Call it once: every stream_tick arms the next, so a second start would run two chains of ticks
// while tick_timer_ remembers only one.
bool dsp_sim::start(std::string* error) {
    for (auto& n : nodes_) {
        for (node_server* s : {n->ctl.get(), n->audio.get()}) {
            if (!s->listen()) {
                *error = "cannot serve " + s->path() + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    stream_tick();
    return true;
}

// Returns 0, or -1 with *err set to the errno. An answer goes back through arg, which
// DSP_REQ_PIN_BANK changes in place.
int dsp_sim::ctl_ioctl(dsp_line& d, uint32_t request, std::string& arg, int* err) {
    std::string iface = "dsp" + std::to_string(d.index);
    uint32_t v = get32(arg, 0);
    // These three take a 32-bit value. get32 would turn a short argument into a plausible number,
    // 0 for an empty one, so the size is checked before anything is stored.
    bool value_request = request == ata::board::DSP_REQ_TONE ||
                         request == ata::board::DSP_REQ_KEY_MODE ||
                         request == ata::board::DSP_REQ_MIC_GAIN;
    if (value_request && arg.size() < 4) {
        journal_.add(iface, dir::to_sim, "ioctl", hex(request),
                     req_text(request) + " with " + std::to_string(arg.size()) +
                         " argument bytes -> EINVAL");
        *err = EINVAL;
        return -1;
    }
    switch (request) {
    case ata::board::DSP_REQ_TONE:
        d.tone_set = true;
        d.tone = v;
        journal_.add(iface, dir::to_sim, "tone", hex(v),
                     "tone " + hex(v) + " (" + tone_meaning(v) + ")");
        return 0;
    case ata::board::DSP_REQ_KEY_MODE:
        d.modes.push_back(v);
        journal_.add(iface, dir::to_sim, "detect", std::to_string(v),
                     "key detection " + std::to_string(v) + " (" + detect_meaning(v) + ")");
        return 0;
    case ata::board::DSP_REQ_PIN_CONFIG: {
        ++d.pin_configs;
        uint32_t w = arg.size() >= 4 ? (static_cast<unsigned char>(arg[2]) |
                                        static_cast<unsigned>(static_cast<unsigned char>(arg[3]))
                                            << 8)
                                     : 0;
        // The expected layout is eight bytes: two zeros, the word with its low byte first, four
        // zeros. The size test comes first so that the reads after it stay within arg. Another
        // layout is only recorded; the request still returns 0.
        d.pin_config_ok = arg.size() == 8 && w == ata::board::DSP_PIN_CONFIG && arg[0] == 0 &&
                          arg[1] == 0 &&
                          get32(arg, 4) == 0;
        journal_.add(iface, dir::to_sim, "pins", hex(w),
                     "DSP pin configuration " + hex(w) + (d.pin_config_ok ? "" : " (unexpected layout)"));
        return 0;
    }
    case ata::board::DSP_REQ_PIN_BANK: {
        if (arg.size() < 4) {
            *err = EINVAL;
            return -1;
        }
        ++d.bank_reads;
        // The bank number comes in bytes 0 and 1 and the value goes out in bytes 2 and 3, low byte
        // first: 0x1234 is stored as 34, 12. The number is only journalled, so every bank reads as
        // bank_value.
        unsigned bank = static_cast<unsigned char>(arg[0]) |
                        static_cast<unsigned>(static_cast<unsigned char>(arg[1])) << 8;
        arg[2] = static_cast<char>(d.bank_value & 0xff);
        arg[3] = static_cast<char>(d.bank_value >> 8);
        // Polled twice a second: in the transcript, not the diagram.
        journal_.add(iface, dir::to_sim, "bank", std::to_string(bank),
                     "pin bank " + std::to_string(bank) + " read -> " + hex(d.bank_value), false);
        return 0;
    }
    case ata::board::DSP_REQ_MIC_GAIN:
        d.mic_gain = static_cast<int32_t>(v);
        journal_.add(iface, dir::to_sim, "micgain", std::to_string(static_cast<int32_t>(v)),
                     "microphone gain " + std::to_string(static_cast<int32_t>(v)));
        return 0;
    default:
        journal_.add(iface, dir::to_sim, "ioctl", hex(request),
                     req_text(request) + " unknown (" + std::to_string(arg.size()) +
                         " bytes) -> ENOTTY");
        *err = ENOTTY;
        return -1;
    }
}

int dsp_sim::audio_ioctl(dsp_line& d, uint32_t request, std::string& arg, int* err) {
    std::string iface = "audio" + std::to_string(d.index);
    if (request != ata::board::DSP_REQ_CODEC) {
        journal_.add(iface, dir::to_sim, "ioctl", hex(request),
                     req_text(request) + " unknown -> ENOTTY");
        *err = ENOTTY;
        return -1;
    }
    if (arg.size() < 4) {
        journal_.add(iface, dir::to_sim, "ioctl", hex(request),
                     req_text(request) + " without its value -> EINVAL");
        *err = EINVAL;
        return -1;
    }
    uint32_t v = get32(arg, 0);
    if (v == ata::board::DSP_CODEC_START) {
        d.codec_on = true;
        // Only the figures of the run start afresh. The previous sequence and time stay, so after
        // a stop and a start the stream must either go on counting or begin again at 0 and 40.
        d.run_first_ms = -1;
        d.run_blocks = 0;
        journal_.add(iface, dir::to_sim, "codec", "start", "codec start (" + hex(v) + ")");
        return 0;
    }
    if (v == ata::board::DSP_CODEC_STOP) {
        d.codec_on = false;
        // With the name cleared, the first block after a stop is journalled as a new prompt even
        // when the file is the same.
        d.playing.clear();
        d.cur_file = -1;
        journal_.add(iface, dir::to_sim, "codec", "stop", "codec stop (" + hex(v) + ")");
        return 0;
    }
    journal_.add(iface, dir::to_sim, "codec", hex(v), "codec " + hex(v) + " unknown -> EINVAL");
    *err = EINVAL;
    return -1;
}

// Checks the header, then sequence and time, then the payload against the prompt files. A bad
// header ends the check; a sequence or time error does not, so one block can raise several
// counters.
void dsp_sim::on_block(dsp_line& d, std::string_view b) {
    std::string iface = "audio" + std::to_string(d.index);
    auto& st = d.stats;
    ++st.blocks;
    d.last_block_ms = journal_.now();
    if (d.run_first_ms < 0) d.run_first_ms = d.last_block_ms;
    ++d.run_blocks;
    // errors_logged is shared by all kinds of error and not reset by a codec start, so a line
    // journals 20 errors in all.
    auto bad = [&](int64_t& counter, const std::string& what) {
        ++counter;
        // A broken stream would flood the transcript; the counters keep the full tally.
        if (d.errors_logged++ < 20)
            journal_.add(iface, dir::to_sim, "block-error", what,
                         "block " + std::to_string(st.blocks) + ": " + what);
    };
    // A block refused here leaves prev_seq and prev_time alone, so the next good one is compared
    // with the block before the gap: after 7 and a refused 8, block 9 counts as a sequence error
    // too.
    if (b.size() != 128 || b[0] != 1 || b[1] != 0 || b[2] != 40) {
        bad(st.err_header, "header (size " + std::to_string(b.size()) + ")");
        return;
    }
    // Six header bytes and 80 samples end at byte 86. The break counts a non-zero tail once,
    // however many bytes are set, and the block is still checked further.
    for (size_t i = 86; i < 128; ++i) {
        if (b[i] != 0) {
            bad(st.err_header, "non-zero tail");
            break;
        }
    }
    uint8_t seq = static_cast<uint8_t>(b[3]);
    uint16_t time = static_cast<uint16_t>(static_cast<unsigned char>(b[4]) |
                                          static_cast<unsigned char>(b[5]) << 8);
    // 0 and 40 again is a daemon that started afresh, not a fault.
    bool restart = seq == 0 && time == 40;
    if (d.have_prev && !restart) {
        // The casts let the expected values wrap as the fields do: sequence 255 is followed by 0,
        // and time 65520 by 24.
        if (seq != static_cast<uint8_t>(d.prev_seq + 1))
            bad(st.err_seq, "sequence " + std::to_string(seq) + " after " +
                                std::to_string(d.prev_seq));
        if (time != static_cast<uint16_t>(d.prev_time + 40))
            bad(st.err_time, "time " + std::to_string(time) + " after " +
                                 std::to_string(d.prev_time));
    } else if (!d.have_prev && !restart) {
        bad(st.err_seq, "first block has sequence " + std::to_string(seq) + " time " +
                            std::to_string(time) + " (0 and 40 expected)");
    }
    d.have_prev = true;
    d.prev_seq = seq;
    d.prev_time = time;
    uint8_t bytes[80];
    // Words arrive low byte first with the earlier sample in the high byte, so each pair is
    // swapped back: b[7] is sample 0 and b[6] is sample 1.
    for (int w = 0; w < 40; ++w) {
        bytes[2 * w] = static_cast<uint8_t>(b[7 + 2 * w]);
        bytes[2 * w + 1] = static_cast<uint8_t>(b[6 + 2 * w]);
    }
    const auto& files = prompts_.files();
    // The next bytes of the file being played?
    if (d.cur_file >= 0) {
        // Trying the expected place first saves a search and keeps the position when the same 80
        // bytes occur more than once, as they can in a steady tone. The last block may be part
        // padding, which is not compared: in a 200-byte file the block at 160 compares 40 bytes.
        const auto& f = files[static_cast<size_t>(d.cur_file)].bytes;
        size_t n = f.size() - d.next_off < 80 ? f.size() - d.next_off : 80;
        if (d.next_off < f.size() && std::memcmp(f.data() + d.next_off, bytes, n) == 0) {
            d.next_off += 80;
            if (d.next_off >= f.size()) d.cur_file = -1;  // last block: a new start follows
            return;
        }
    }
    int index = -1;
    size_t off = 0;
    if (!prompts_.find(bytes, &index, &off)) {
        d.cur_file = -1;
        bad(st.err_payload, "payload matches no prompt file");
        d.playing = "unknown";
        return;
    }
    const std::string& name = files[static_cast<size_t>(index)].name;
    if (off != 0 && d.playing != name)
        bad(st.err_payload, "prompt " + name + " entered at byte " + std::to_string(off));
    // Has to come before playing is set, as the old name tells a new prompt from a repeat. The
    // last argument puts only a new prompt in the diagram; a repeat stays in the transcript.
    if (off == 0 || d.playing != name)
        journal_.add(iface, dir::to_sim, "prompt", name,
                     "prompt " + name + (d.playing == name ? " (again)" : ""),
                     d.playing != name);
    d.playing = name;
    d.cur_file = index;
    d.next_off = off + 80;
    // Clearing cur_file at the end of the file keeps next_off below the file's size whenever
    // cur_file is set. A file of one block ends here at once.
    if (d.next_off >= files[static_cast<size_t>(index)].bytes.size()) d.cur_file = -1;
}

std::string dsp_sim::playing(int line) const {
    const dsp_line& d = *lines_[static_cast<size_t>(line)];
    // Uses the journal's clock because on_block stamps last_block_ms with it; mono_ms, used by the
    // tick, may count from another origin.
    if (d.last_block_ms < 0 || journal_.now() - d.last_block_ms > 200) return "";
    return d.playing;
}

bool dsp_sim::key(int line, char k, std::string* error) {
    if (line < 0 || line >= lines()) {
        *error = "no line " + std::to_string(line);
        return false;
    }
    int code = key_code(k);
    if (code < 0) {
        *error = std::string("not a key: ") + k;
        return false;
    }
    auto opens = nodes_[static_cast<size_t>(line)]->ctl->opens();
    if (opens.empty()) {
        *error = "/dev/vpdspctl" + std::to_string(line) + " is not open";
        return false;
    }
    // A report is 16 bytes: 0xEA first, the key code in byte 6, and byte 1 telling a press (0)
    // from a release (0x10).
    std::string rec(16, '\0');
    rec[0] = static_cast<char>(0xEA);
    rec[6] = static_cast<char>(code);
    for (auto* o : opens) nodes_[static_cast<size_t>(line)]->ctl->send(*o, rec);
    journal_.add("dsp" + std::to_string(line), dir::to_ata, "key", std::string(1, k),
                 std::string("key report ") + k + " (code " + std::to_string(code) + ")");
    // The opens are asked for again at the release, since one can close within the 80 ms and a
    // pointer kept from the press could then dangle.
    loop_.after(80, [this, line, code] {
        std::string up(16, '\0');
        up[0] = static_cast<char>(0xEA);
        up[1] = 0x10;
        up[6] = static_cast<char>(code);
        for (auto* o : nodes_[static_cast<size_t>(line)]->ctl->opens())
            nodes_[static_cast<size_t>(line)]->ctl->send(*o, up);
    });
    return true;
}

bool dsp_sim::dtmf(int line, const std::string& digits, int amp, int on_ms, int off_ms,
                   std::string* error) {
    if (line < 0 || line >= lines()) {
        *error = "no line " + std::to_string(line);
        return false;
    }
    // Without a reader nothing drains the feed, and the digits would come out at some later open.
    if (stream_reader(line) == nullptr) {
        *error = "no reader of /dev/vpdsp" + std::to_string(line);
        return false;
    }
    auto s = dtmf_samples(digits, amp, on_ms, off_ms);
    auto& d = *lines_[static_cast<size_t>(line)];
    // Digits queue behind those still waiting. Two digits at 100/100 ms make 3200 samples, which
    // leave in 40 blocks.
    d.feed.insert(d.feed.end(), s.begin(), s.end());
    journal_.add("audio" + std::to_string(line), dir::to_ata, "dtmf", digits,
                 "DTMF " + digits + " (amplitude " + std::to_string(amp) + ", " +
                     std::to_string(on_ms) + "/" + std::to_string(off_ms) + " ms)");
    return true;
}

node_open* dsp_sim::stream_reader(int line) {
    // The stream goes to one reader, the last that opened the node read-only (the software
    // detector); readers that also play back do not read.
    node_open* pick = nullptr;
    for (auto* o : nodes_[static_cast<size_t>(line)]->audio->opens())
        if ((o->flags & O_ACCMODE) == O_RDONLY && (pick == nullptr || o->id > pick->id)) pick = o;
    return pick;
}

void dsp_sim::stream_tick() {
    int64_t now = mono_ms();
    for (size_t i = 0; i < lines_.size(); ++i) {
        dsp_line& d = *lines_[i];
        node_open* reader = stream_reader(static_cast<int>(i));
        if (reader == nullptr) {
            // Drops the schedule, so the next reader gets its first block at once. The feed, its
            // sequence and its time go on from where they were.
            d.stream_start = -1;
            continue;
        }
        if (d.stream_start < 0) {
            d.stream_start = now;
            d.stream_sent = 0;
        }
        // One block per 10 ms on an absolute schedule; a late wake-up catches up a little.
        int64_t due = (now - d.stream_start) / 10 + 1;
        // If 51 blocks are due and 1 was sent, stream_sent jumps to 41 and 10 go out. The skipped
        // blocks take nothing from the feed or the sequence, so digits come late but whole.
        if (due - d.stream_sent > 10) d.stream_sent = due - 10;
        for (; d.stream_sent < due; ++d.stream_sent) {
            uint8_t samples[80];
            for (auto& s : samples) {
                if (d.feed.empty()) {
                    s = alaw_silence;
                } else {
                    s = d.feed.front();
                    d.feed.pop_front();
                }
            }
            // Raised before use, so the very first block carries sequence 0 and time 40, the start
            // that on_block expects of playback.
            d.feed_time = static_cast<uint16_t>(d.feed_time + 40);
            nodes_[i]->audio->send(*reader, audio_block(d.feed_seq++, d.feed_time, samples));
        }
    }
    tick_timer_ = loop_.after(10, [this] { stream_tick(); });
}

}  // namespace sim
