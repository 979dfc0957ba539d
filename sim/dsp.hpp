// The simulated voice DSP: per line the control node /dev/vpdspctl%d and the audio node
// /dev/vpdsp%d. Decodes and records every request, checks playback blocks, tells which prompt
// plays, injects key reports and streams audio (silence or DTMF digits) to a reader.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "journal.hpp"
#include "layout.hpp"
#include "loop.hpp"
#include "node.hpp"
#include "platform/board_wire.hpp"

namespace sim {

std::string tone_meaning(uint32_t word);
std::string detect_meaning(uint32_t mode);

struct playback_stats {
    int64_t blocks = 0;
    int64_t err_header = 0;   // size, type, word count or tail not as laid out
    int64_t err_seq = 0;      // sequence number not the previous + 1
    int64_t err_time = 0;     // time stamp not the previous + 40
    int64_t err_payload = 0;  // bytes match no prompt file, or not the file's next bytes
    int64_t errors() const { return err_header + err_seq + err_time + err_payload; }
};

struct dsp_line {
    int index = 0;
    // control
    bool tone_set = false;
    uint32_t tone = 0;
    std::vector<uint32_t> modes;   // every key-detection mode set, in order
    int pin_configs = 0;
    bool pin_config_ok = false;
    int bank_reads = 0;
    uint16_t bank_value = 0;
    int32_t mic_gain = -1;
    // audio
    bool codec_on = false;
    playback_stats stats;
    bool have_prev = false;
    uint8_t prev_seq = 0;
    uint16_t prev_time = 0;
    int cur_file = -1;        // file of the last block, -1 none or unknown
    size_t next_off = 0;      // where that file's next block starts
    std::string playing;      // name of the file of the last block ("" none)
    int64_t last_block_ms = -1;
    int64_t run_first_ms = -1;   // first block since the last codec start
    int64_t run_blocks = 0;      // blocks since the last codec start
    int errors_logged = 0;
    // streaming toward the daemon
    std::deque<uint8_t> feed;
    uint8_t feed_seq = 0;
    uint16_t feed_time = 0;
    int64_t stream_start = -1;
    int64_t stream_sent = 0;
    int ctl_opens = 0, audio_opens = 0;
};

class dsp_sim {
public:
    dsp_sim(loop& l, journal& j, const std::string& root, int lines,
            const prompt_catalog& prompts);
    ~dsp_sim();
    bool start(std::string* error);
    int lines() const { return static_cast<int>(lines_.size()); }
    dsp_line& line(int i) { return *lines_[static_cast<size_t>(i)]; }

    // Press record then, 80 ms later, release record on every open of the line's control node.
    bool key(int line, char k, std::string* error);
    // Queues DTMF digits on the audio stream of the line's node.
    bool dtmf(int line, const std::string& digits, int amp, int on_ms, int off_ms,
              std::string* error);
    // The prompt playing now ("" none): blocks of it arrived within the last 200 ms.
    std::string playing(int line) const;
    // The server of a node by its daemon path ("/dev/vpdspctl0"), null when none; every server.
    node_server* server(const std::string& path);
    std::vector<node_server*> servers();

private:
    struct node_pair;
    int ctl_ioctl(dsp_line& d, uint32_t request, std::string& arg, int* err);
    int audio_ioctl(dsp_line& d, uint32_t request, std::string& arg, int* err);
    void on_block(dsp_line& d, std::string_view b);
    void stream_tick();
    node_open* stream_reader(int line);

    loop& loop_;
    journal& journal_;
    std::string root_;
    const prompt_catalog& prompts_;
    std::vector<std::unique_ptr<dsp_line>> lines_;
    std::vector<std::unique_ptr<node_pair>> nodes_;
    int tick_timer_ = 0;
};

}  // namespace sim
