// The simulated module's voice port: a pty at ROOT/dev/ttyUSB4 that carries 8 kHz 16-bit
// little-endian mono PCM in 20 ms frames (320 bytes) both ways while the module's PCM is on
// ("AT+CPCMREG=1", "AT+QPCMV=1,..."). The module plays the GSM caller's sound (silence, a
// tone, DTMF keys, a file, or numbered frames) and records what it receives.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "journal.hpp"
#include "loop.hpp"

namespace sim {

// 1 a command that switches the PCM on, 0 off, -1 another command (upper-case command text).
int pcm_command(const std::string& upper);

constexpr int voice_frame = 160;     // samples of 20 ms
constexpr int seq_level = 16000;     // amplitude of a numbered frame's marks

struct seq_stats {
    int64_t sent = 0, received = 0, lost = 0, repeated = 0, reordered = 0;
    double delay_avg_ms = 0, delay_max_ms = 0;  // round trip of the frames that came back
    int64_t start_ms = -1;  // monotonic ms (CLOCK_MONOTONIC) at which frame 0 was sent
};

class voice_port {
public:
    voice_port(loop& l, journal& j, const std::string& root);
    ~voice_port();
    bool start(std::string* error);
    void set_pcm(bool on, const std::string& command);
    bool pcm() const { return pcm_; }

    // What the GSM caller sends from now on.
    void silence();
    void tone(double freq, int amp, int64_t ms);  // ms <= 0: until changed
    void dtmf(const std::string& digits, int amp, int on_ms, int off_ms);
    bool play(const std::string& file, bool repeat, std::string* error);  // raw s16le or WAV
    void seq();
    bool record(const std::string& file, std::string* error);  // "" stops
    // Share (0..1) of the power at freq in the last ms received, and the RMS level.
    double hears(double freq, int ms, double* rms) const;
    seq_stats seq_result() const { return stats_; }
    std::string status() const;
    int64_t frames_out() const { return frames_out_; }
    int64_t frames_in() const { return frames_in_; }

private:
    void tick();
    void make_frame(int16_t* out);
    void on_read();
    void got_frame(const int16_t* f);
    loop& loop_;
    journal& journal_;
    std::string root_;
    int master_ = -1, slave_fd_ = -1;
    bool pcm_ = false;
    int timer_ = 0;
    int64_t start_ms_ = 0, ticks_ = 0;
    int64_t frames_out_ = 0, frames_in_ = 0;
    // source
    enum class src { silence, tone, samples, seq } src_ = src::silence;
    std::string src_name_ = "silence";
    double freq_ = 0, phase_ = 0;
    int amp_ = 0;
    int64_t tone_left_ = -1;     // samples; -1 until changed
    std::vector<int16_t> samples_;
    size_t sample_pos_ = 0;
    bool repeat_ = false;
    uint32_t seq_next_ = 0;
    std::deque<int64_t> seq_sent_at_;  // monotonic ms of frames seq_first_.. sent
    uint32_t seq_first_ = 0;
    // received
    std::vector<uint8_t> partial_;
    std::deque<int16_t> heard_;   // the last seconds received
    std::vector<int16_t> window_; // samples not yet searched for numbered frames
    int64_t last_seq_ = -1;
    seq_stats stats_;
    double delay_sum_ = 0;
    int record_fd_ = -1;
};

// The "voice ..." control commands (the words after "voice"); the answer or the error.
bool voice_command(voice_port& v, const std::vector<std::string>& words, std::string* answer,
                   std::string* error);
extern const char* const voice_help;

}  // namespace sim
