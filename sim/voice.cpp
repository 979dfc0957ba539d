/*
 * Acts as the voice side of a simulated modem over a pseudo-terminal: 16-bit PCM at 8 kHz goes out
 * on a timer, and what the other side writes is kept, recorded and measured. set_pcm starts the
 * chain of ticks; a tick takes sound from make_frame, while on_read cuts incoming bytes into
 * frames for got_frame. The source calls such as tone or play only change state that the next tick
 * reads, so they also work while PCM is off. Nothing here locks, so calls belong on the loop's
 * thread. voice_command maps typed words to these calls.
 */
#include "voice.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include "audio_gen.hpp"

namespace sim {

namespace {

constexpr int frame_bytes = voice_frame * 2;
constexpr size_t heard_max = 8000 * 4;  // 4 s
constexpr int sync_marks = 8;
constexpr int seq_bits = 32;
// An uneven pattern of signs, so that a plain alternating signal does not pass for the start of a
// numbered frame.
constexpr int sync_sign[sync_marks] = {1, -1, 1, -1, 1, 1, -1, -1};

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// A numbered frame: sync marks, then the number's bits as signs, then a quiet 1 kHz tone.
void seq_frame(uint32_t n, int16_t* out) {
    for (int i = 0; i < sync_marks; ++i) out[i] = static_cast<int16_t>(sync_sign[i] * seq_level);
    // Highest bit first: n = 5 gives 29 negative samples, then plus, minus, plus.
    for (int b = 0; b < seq_bits; ++b)
        out[sync_marks + b] = static_cast<int16_t>(((n >> (31 - b)) & 1) ? seq_level : -seq_level);
    for (int i = sync_marks + seq_bits; i < voice_frame; ++i)
        out[i] = static_cast<int16_t>(4000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
}

// Needs sync_marks + seq_bits, that is 40, readable samples at s. Only the signs carry data, and a
// sample may shrink to half of seq_level before the position is rejected, so a number survives
// moderate changes of level. *n is written only on success.
bool seq_at(const int16_t* s, uint32_t* n) {
    for (int i = 0; i < sync_marks; ++i)
        if (s[i] * sync_sign[i] < seq_level / 2) return false;
    uint32_t v = 0;
    for (int b = 0; b < seq_bits; ++b) {
        const int x = s[sync_marks + b];
        if (std::abs(x) < seq_level / 2) return false;
        v = (v << 1) | (x > 0 ? 1u : 0u);
    }
    *n = v;
    return true;
}

}  // namespace

// Returns 1 for PCM on, 0 for off and -1 for a command that leaves PCM as it is. The match is
// exact and case-sensitive, except that anything may follow the comma of AT+QPCMV=1.
int pcm_command(const std::string& u) {
    if (u == "AT+CPCMREG=1" || starts(u, "AT+QPCMV=1,")) return 1;
    if (u == "AT+CPCMREG=0" || u == "AT+QPCMV=0") return 0;
    return -1;
}

voice_port::voice_port(loop& l, journal& j, const std::string& root)
    : loop_(l), journal_(j), root_(root) {}

voice_port::~voice_port() {
    // The timer and the watch both call back into this object, so they are removed before it goes
    // away; the descriptor is unwatched before closing because its number can be reused at once.
    if (timer_ != 0) loop_.cancel(timer_);
    if (master_ >= 0) {
        loop_.unwatch(master_);
        ::close(master_);
    }
    if (slave_fd_ >= 0) ::close(slave_fd_);
    if (record_fd_ >= 0) ::close(record_fd_);
    ::unlink((root_ + "/dev/ttyUSB4").c_str());
}

bool voice_port::start(std::string* error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after grantpt and unlockpt; a failure at any step leaves name
    // null.
    const char* name = master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0
                           ? ::ptsname(master_) : nullptr;
    if (name == nullptr) {
        *error = std::string("voice port: cannot make a pty: ") + std::strerror(errno);
        return false;
    }
    // Copied because ptsname returns a static buffer that a later call may overwrite.
    const std::string slave = name;
    // Held open, in raw mode, so that the master reads nothing of the line discipline's own.
    slave_fd_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Holding the slave also keeps reads on the master from failing with EIO while no other
    // process has the port open.
    if (slave_fd_ >= 0) {
        termios t{};
        if (::tcgetattr(slave_fd_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave_fd_, TCSANOW, &t);
        }
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // symlink does not replace an existing name, so a link left by an earlier run is removed
    // first.
    const std::string link = root_ + "/dev/ttyUSB4";
    ::unlink(link.c_str());
    if (::symlink(slave.c_str(), link.c_str()) < 0) {
        *error = "voice port: cannot link " + link + ": " + std::strerror(errno);
        return false;
    }
    // Registered last, so a failed start leaves no callback behind.
    loop_.watch(master_, [this](int, short) { on_read(); });
    return true;
}

void voice_port::set_pcm(bool on, const std::string& command) {
    // Repeating the current state must not restart the schedule or log a second change.
    if (on == pcm_) return;
    pcm_ = on;
    journal_.add("voice", dir::note, on ? "pcm-on" : "pcm-off", command,
                 std::string("PCM ") + (on ? "on" : "off") + " (" + command + ")");
    if (!on) {
        if (timer_ != 0) loop_.cancel(timer_);
        timer_ = 0;
        return;
    }
    // Frame times count from this instant. Leftover bytes of the previous session are dropped,
    // since half a frame would shift every later frame.
    start_ms_ = mono_ms();
    ticks_ = 0;
    partial_.clear();
    tick();
}

void voice_port::tick() {
    // The timer that fired is spent; clearing its id keeps set_pcm and the destructor from
    // cancelling a stale one.
    timer_ = 0;
    if (!pcm_) return;
    // One frame per 20 ms on an absolute schedule; a late wake-up sends what is due.
    const int64_t now = mono_ms();
    // Frame k is due at start_ms_ + 20k, hence the + 1: 45 ms after the start, 45 / 20 + 1 = 3
    // frames are due.
    const int64_t due = (now - start_ms_) / 20 + 1;
    // After a long stall only the last 10 frames, 200 ms of sound, are made up; the older slots
    // are skipped instead of flooding the reader.
    if (due - ticks_ > 10) ticks_ = due - 10;
    for (; ticks_ < due; ++ticks_) {
        int16_t f[voice_frame];
        make_frame(f);
        uint8_t b[frame_bytes];
        for (int i = 0; i < voice_frame; ++i) {
            // Low byte first, whatever the host's order: -2 is 0xfffe and goes out as fe ff.
            b[2 * i] = static_cast<uint8_t>(f[i] & 0xff);
            b[2 * i + 1] = static_cast<uint8_t>((f[i] >> 8) & 0xff);
        }
        // The master is non-blocking, so a full pty refuses the frame instead of stalling the
        // loop. The source has already moved on, so that sound is not sent again.
        if (::write(master_, b, sizeof b) == static_cast<ssize_t>(sizeof b)) ++frames_out_;
    }
    timer_ = loop_.after(start_ms_ + (ticks_ + 1) * 20 - mono_ms(), [this] { tick(); });
}

// Fills one frame from the current source and advances it. The buffer is zeroed first, so a source
// that ends midway can return at once and leave the rest of the frame silent.
void voice_port::make_frame(int16_t* out) {
    std::memset(out, 0, voice_frame * sizeof(int16_t));
    switch (src_) {
        case src::silence:
            return;
        case src::tone:
            for (int i = 0; i < voice_frame; ++i) {
                if (tone_left_ == 0) {
                    silence();
                    return;
                }
                // A negative count is never decremented and never reaches zero, which makes the
                // tone endless.
                if (tone_left_ > 0) --tone_left_;
                out[i] = static_cast<int16_t>(amp_ * std::sin(phase_));
                // The phase carries over between frames, so the wave has no jump at frame borders;
                // wrapping it keeps the value small and precise.
                phase_ += 2 * M_PI * freq_ / 8000.0;
                if (phase_ > 2 * M_PI) phase_ -= 2 * M_PI;
            }
            return;
        case src::samples:
            for (int i = 0; i < voice_frame; ++i) {
                if (sample_pos_ >= samples_.size()) {
                    // The empty check matters for a looped file without samples: rewinding would
                    // then read past the end.
                    if (!repeat_ || samples_.empty()) {
                        silence();
                        return;
                    }
                    sample_pos_ = 0;
                }
                out[i] = samples_[sample_pos_++];
            }
            return;
        case src::seq:
            seq_frame(seq_next_, out);
            // The first frame of a run fixes which number the front of seq_sent_at_ belongs to;
            // from then on entry k holds the send time of number seq_first_ + k.
            if (seq_sent_at_.empty()) seq_first_ = seq_next_;
            // The schedule's instant of this frame, whatever the wake-up's lateness.
            if (stats_.start_ms < 0) stats_.start_ms = start_ms_ + ticks_ * 20;
            seq_sent_at_.push_back(mono_ms());
            // Keeps the send times of the last 3000 frames, one minute at 20 ms each. seq_first_
            // moves with every pop so that the index still fits the number.
            if (seq_sent_at_.size() > 3000) {
                seq_sent_at_.pop_front();
                ++seq_first_;
            }
            ++seq_next_;
            // Counted when built, before tick writes it, so a frame the pty refused still counts
            // as sent.
            ++stats_.sent;
            return;
    }
}

// Drains the master until a read yields nothing. Reads need not end at frame borders, so the
// remainder stays in partial_: two and a half frames of bytes give two got_frame calls and leave
// half a frame for the next read.
void voice_port::on_read() {
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        // Still read and thrown away, so that old sound does not pile up and arrive when PCM comes
        // on.
        if (!pcm_) continue;  // the module takes no sound while its PCM is off
        partial_.insert(partial_.end(), buf, buf + n);
        size_t at = 0;
        while (partial_.size() - at >= frame_bytes) {
            int16_t f[voice_frame];
            for (int i = 0; i < voice_frame; ++i)
                f[i] = static_cast<int16_t>(partial_[at + 2 * static_cast<size_t>(i)] |
                                            partial_[at + 2 * static_cast<size_t>(i) + 1] << 8);
            at += frame_bytes;
            got_frame(f);
        }
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<long>(at));
    }
}

void voice_port::got_frame(const int16_t* f) {
    ++frames_in_;
    heard_.insert(heard_.end(), f, f + voice_frame);
    while (heard_.size() > heard_max) heard_.pop_front();
    if (record_fd_ >= 0) {
        const ssize_t w = ::write(record_fd_, f, voice_frame * sizeof(int16_t));
        (void)w;
    }
    // Numbered frames may come back at any offset: search the stream.
    window_.insert(window_.end(), f, f + voice_frame);
    // A number can be read once its 40 leading samples are there. Up to 39 unmatched samples stay
    // in window_, so a header split between two calls is still found.
    const int need = sync_marks + seq_bits;
    size_t i = 0;
    while (i + static_cast<size_t>(need) <= window_.size()) {
        uint32_t n = 0;
        if (!seq_at(window_.data() + i, &n)) {
            ++i;
            continue;
        }
        ++stats_.received;
        if (last_seq_ >= 0) {
            // With 7 as the highest number so far, 10 adds 2 to lost. If 8 then turns up it counts
            // as reordered, and lost is not lowered again.
            const int64_t d = static_cast<int64_t>(n) - last_seq_;
            if (d == 0) ++stats_.repeated;
            else if (d < 0) ++stats_.reordered;
            else stats_.lost += d - 1;
        }
        // Only moves forward, so a late frame does not make the next regular one look like a gap.
        if (static_cast<int64_t>(n) > last_seq_) last_seq_ = n;
        // Numbers from before this run, or whose send time has been dropped, get no delay.
        if (n >= seq_first_ && n - seq_first_ < seq_sent_at_.size()) {
            const double delay = static_cast<double>(mono_ms() - seq_sent_at_[n - seq_first_]);
            delay_sum_ += delay;
            stats_.delay_avg_ms = delay_sum_ / static_cast<double>(stats_.received);
            if (delay > stats_.delay_max_ms) stats_.delay_max_ms = delay;
        }
        // Jumps to one sample before the next expected header, which still catches a stream that
        // lost a sample.
        i += voice_frame - 1;
    }
    // The jump may point past the samples at hand, hence the clamp.
    window_.erase(window_.begin(), window_.begin() + static_cast<long>(std::min(i, window_.size())));
}

// Also called by make_frame when a tone or sample source runs out. Ticks go on and send zero
// frames.
void voice_port::silence() {
    src_ = src::silence;
    src_name_ = "silence";
}

void voice_port::tone(double freq, int amp, int64_t ms) {
    src_ = src::tone;
    freq_ = freq;
    amp_ = amp;
    phase_ = 0;
    // Eight samples per millisecond: 100 ms gives 800. Zero or less means no end.
    tone_left_ = ms > 0 ? ms * 8 : -1;
    src_name_ = "tone " + std::to_string(static_cast<int>(freq)) + " Hz";
    journal_.add("voice", dir::to_ata, "tone", std::to_string(static_cast<int>(freq)), "the caller plays " + src_name_);
}

void voice_port::dtmf(const std::string& digits, int amp, int on_ms, int off_ms) {
    const std::vector<uint8_t> a = dtmf_samples(digits, amp, on_ms, off_ms);
    samples_.clear();
    // The generator's A-law bytes are decoded up front, so make_frame handles keys and files
    // alike.
    for (uint8_t b : a) samples_.push_back(alaw_to_linear(b));
    sample_pos_ = 0;
    repeat_ = false;
    src_ = src::samples;
    src_name_ = "dtmf " + digits;
    journal_.add("voice", dir::to_ata, "dtmf", digits, "the caller keys " + digits + " in the audio");
}

// Loads the whole file before touching the source, so a file that cannot be opened leaves the
// current sound playing. Nothing is converted: the data must already be 16-bit little-endian mono
// at 8 kHz.
bool voice_port::play(const std::string& file, bool repeat, std::string* error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> bytes;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    ::close(fd);
    size_t off = 0;
    // A WAV file: its samples start after the "data" chunk's header.
    if (bytes.size() > 44 && std::memcmp(bytes.data(), "RIFF", 4) == 0) {
        // Starts behind the 12 bytes of RIFF, size and WAVE, and steps by single bytes instead of
        // walking the chunks. The 8 skipped bytes are the chunk's name and size.
        for (size_t i = 12; i + 8 <= bytes.size(); ++i) {
            if (std::memcmp(bytes.data() + i, "data", 4) == 0) {
                off = i + 8;
                break;
            }
        }
    }
    samples_.clear();
    // An odd last byte is ignored. The unsigned casts stop a negative char from spreading its sign
    // over the other byte.
    for (size_t i = off; i + 1 < bytes.size(); i += 2)
        samples_.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    sample_pos_ = 0;
    repeat_ = repeat;
    src_ = src::samples;
    src_name_ = "file " + file;
    journal_.add("voice", dir::to_ata, "play", file, "the caller plays " + file);
    return true;
}

void voice_port::seq() {
    src_ = src::seq;
    src_name_ = "numbered frames";
    // Clears the counts and send times but not seq_next_, so numbering continues and frames still
    // under way from an earlier run are not mistaken for new ones.
    stats_ = seq_stats{};
    delay_sum_ = 0;
    last_seq_ = -1;
    seq_sent_at_.clear();
    journal_.add("voice", dir::to_ata, "seq", "", "the caller sends numbered frames");
}

// Ends a running recording first, even if the new file then fails to open. An empty name only
// stops; an existing file is appended to.
bool voice_port::record(const std::string& file, std::string* error) {
    if (record_fd_ >= 0) ::close(record_fd_);
    record_fd_ = -1;
    if (file.empty()) return true;
    record_fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record_fd_ < 0) {
        *error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Correlates the newest ms * 8 samples, or fewer if less was heard, with a cosine and a sine at
// freq. The result is that frequency's share of the energy: about 1 for a pure tone, about 0.5 for
// each of two equally loud tones, 0 for silence. A tone of amplitude 8000 gives an rms near 5657.
double voice_port::hears(double freq, int ms, double* rms) const {
    const size_t n = std::min(heard_.size(), static_cast<size_t>(ms) * 8);
    double re = 0, im = 0, all = 0;
    const double w = 2 * M_PI * freq / 8000.0;
    for (size_t i = 0; i < n; ++i) {
        const double s = heard_[heard_.size() - n + i];
        re += s * std::cos(w * static_cast<double>(i));
        im += s * std::sin(w * static_cast<double>(i));
        all += s * s;
    }
    *rms = n > 0 ? std::sqrt(all / static_cast<double>(n)) : 0;
    return all > 0 ? 2 * (re * re + im * im) / (static_cast<double>(n) * all) : 0;
}

std::string voice_port::status() const {
    return "pcm=" + std::string(pcm_ ? "on" : "off") + "\nsource=" + src_name_ +
           "\nframes_out=" + std::to_string(frames_out_) + "\nframes_in=" + std::to_string(frames_in_) + "\n";
}

const char* const voice_help =
    "  voice                           the module's voice port (ROOT/dev/ttyUSB4): PCM on or off, frames\n"
    "  voice tone FREQ [amp A] [for T] the GSM caller's sound: a tone (default amplitude 8000, until changed)\n"
    "  voice dtmf DIGITS [amp A] [on MS] [off MS]   keys in the caller's sound (6000, 100/100 ms)\n"
    "  voice play FILE [loop] | voice seq | voice silence   a file (raw s16le 8 kHz or WAV), numbered frames\n"
    "  voice record FILE | voice record stop   what the module receives, raw s16le 8 kHz\n"
    "  voice hears FREQ [over MS]      share of FREQ in what it received (last 200 ms) and its level\n"
    "  voice seqstats                  numbered frames sent, back, lost, repeated, round-trip delay\n";

bool voice_command(voice_port& v, const std::vector<std::string>& w, std::string* answer,
                   std::string* error) {
    // Looks for a name followed by a value from word `from` on; the first match wins, and a name
    // at the very end counts as absent.
    auto opt = [&](size_t from, const char* name, long dflt) {
        for (size_t i = from; i + 1 < w.size(); ++i)
            if (w[i] == name) return std::strtol(w[i + 1].c_str(), nullptr, 10);
        return dflt;
    };
    auto time_opt = [&](size_t from, const char* name) -> int64_t {
        for (size_t i = from; i + 1 < w.size(); ++i) {
            if (w[i] != name) continue;
            const std::string& t = w[i + 1];
            const double x = std::strtod(t.c_str(), nullptr);
            // "ms" is tested before the final "s" because "250ms" ends in both; "1.5s" gives 1500
            // and a bare "300" stays 300.
            return static_cast<int64_t>(t.find("ms") != std::string::npos ? x : t.back() == 's' ? x * 1000 : x);
        }
        return 0;
    };
    if (w.empty()) {
        *answer = v.status();
        return true;
    }
    const std::string& c = w[0];
    if (c == "tone" && w.size() >= 2) {
        // Without "for" the time is 0, which tone takes as endless.
        v.tone(std::strtod(w[1].c_str(), nullptr), static_cast<int>(opt(2, "amp", 8000)), time_opt(2, "for"));
        return true;
    }
    if (c == "dtmf" && w.size() >= 2) {
        v.dtmf(w[1], static_cast<int>(opt(2, "amp", 6000)), static_cast<int>(opt(2, "on", 100)),
               static_cast<int>(opt(2, "off", 100)));
        return true;
    }
    if (c == "play" && w.size() >= 2) return v.play(w[1], w.size() > 2 && w[2] == "loop", error);
    if (c == "seq") {
        v.seq();
        return true;
    }
    if (c == "silence") {
        v.silence();
        return true;
    }
    // The word "stop" becomes the empty name that ends a recording, so a file of that name needs a
    // path such as ./stop.
    if (c == "record" && w.size() >= 2) return v.record(w[1] == "stop" ? "" : w[1], error);
    if (c == "hears" && w.size() >= 2) {
        double rms = 0;
        const double share = v.hears(std::strtod(w[1].c_str(), nullptr), static_cast<int>(opt(2, "over", 200)), &rms);
        char b[96];
        std::snprintf(b, sizeof b, "share=%.3f\nrms=%.0f\n", share, rms);
        *answer = b;
        return true;
    }
    if (c == "seqstats") {
        const seq_stats s = v.seq_result();
        char b[320];
        std::snprintf(b, sizeof b,
                      "sent=%lld\nreceived=%lld\nlost=%lld\nrepeated=%lld\nreordered=%lld\n"
                      "delay_avg_ms=%.1f\ndelay_max_ms=%.1f\nstart_ms=%lld\n",
                      static_cast<long long>(s.sent), static_cast<long long>(s.received),
                      static_cast<long long>(s.lost), static_cast<long long>(s.repeated),
                      static_cast<long long>(s.reordered), s.delay_avg_ms, s.delay_max_ms,
                      static_cast<long long>(s.start_ms));
        *answer = b;
        return true;
    }
    *error = "usage:\n" + std::string(voice_help);
    return false;
}

}  // namespace sim
