/*
 * Runs a two-way voice stream on an ALSA card from framework timers, without blocking on the
 * device. All functions share the one record C. Opening the port creates a tick and a retry timer;
 * each tick reads the captured frames and passes them to the hook, which answers through the write
 * function. Xruns are repaired in place, while other errors close both streams and leave the retry
 * timer to reopen them. Nothing flows before the port is opened, and closing it resets the record.
 */
#include "mg/alsa_port.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/framework.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ata::mg {
namespace {

struct card {
    std::string device;
    frame_hook hook = nullptr;
    void* ctx = nullptr;
    // Both handles are set together and cleared together, so a non-null capture alone means that
    // the card is up.
    snd_pcm_t* capture = nullptr;
    snd_pcm_t* playback = nullptr;
    // Non-null from open to close, even while the card is away: this is what marks the port as
    // open.
    timer_handle tick = nullptr;
    timer_handle retry = nullptr;
    bool failing = false;   // the last open failed (logged once)
    int64_t xrun_at = -1;   // the last xrun
    alsa_port_stats stats;
};
card C;

// ALSA's own words on a failure: detail below the FAILED line of ours.
void on_alsa_error(const char*, int, const char* function, int, const char* fmt, ...) {
    text<256> t;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t.data(), sizeof t.buf, fmt, ap);
    va_end(ap);
    ATA_LOG(INFO, "ALSA %s: %s", function != nullptr ? function : "", t.c_str());
}

// Clearing the handles matters as much as closing them: the tick loop, the write path and the
// retry all test them for null.
void close_pcms() {
    if (C.capture != nullptr) snd_pcm_close(C.capture);
    if (C.playback != nullptr) snd_pcm_close(C.playback);
    C.capture = nullptr;
    C.playback = nullptr;
}

// C.failing is still false from the successful open, so the first reopen that fails after a loss
// is logged and later ones stay quiet.
void lost() {
    close_pcms();
    stop_timer(C.tick);
    if (C.retry != nullptr) start_timer(C.retry, 1);
}

// What the card refused, or null when it takes 8 kHz 16-bit mono in frames of 20 ms.
const char* set_hw(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* hw = nullptr;
    // Allocated on this function's stack, so the early returns have nothing to free.
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0) return "parameters";
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return "interleaved access";
    if (snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0) return "16-bit little-endian samples";
    if (snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0) return "one channel";
    // The final 0 asks for exactly 8000 Hz. The period and buffer sizes below may settle on a near
    // value, since the tick goes by the samples available and not by the period.
    if (snd_pcm_hw_params_set_rate(pcm, hw, 8000, 0) < 0) return "8000 Hz";
    snd_pcm_uframes_t period = kFrameSamples;
    int dir = 0;
    if (snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir) < 0) return "a period of 20 ms";
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(kAlsaBufferFrames * kFrameSamples);
    if (snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) < 0) return "a buffer of 160 ms";
    if (snd_pcm_hw_params(pcm, hw) < 0) return "these parameters together";
    return nullptr;
}

// Playback starts once the lead is queued.
const char* set_sw(snd_pcm_t* pcm) {
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm, sw) < 0) return "software parameters";
    const auto lead = static_cast<snd_pcm_uframes_t>(kPlaybackLeadFrames * kFrameSamples);
    if (snd_pcm_sw_params_set_start_threshold(pcm, sw, lead) < 0) return "a start threshold";
    if (snd_pcm_sw_params_set_avail_min(pcm, sw, kFrameSamples) < 0) return "a wake-up of 20 ms";
    if (snd_pcm_sw_params(pcm, sw) < 0) return "software parameters";
    return nullptr;
}

// Silence ahead of the first frame, so that the card plays from a lead.
void prefill() {
    const int16_t silence[kFrameSamples] = {};
    // Queues one frame less than the start threshold, so the first real frame starts playback.
    // With a lead of 3, two silent frames wait and the third write reaches the threshold.
    for (int i = 1; i < kPlaybackLeadFrames; ++i) snd_pcm_writei(C.playback, silence, kFrameSamples);
}

// An xrun or a suspend is recovered where it happened; anything else loses the card. False
// when the stream is gone.
bool recover(snd_pcm_t* pcm, int err) {
    const bool is_capture = pcm == C.capture;
    if (err == -EPIPE || err == -ESTRPIPE) {
        ++C.stats.xruns;
        // Every xrun is counted, but only the first of a burst is logged.
        if (xrun_starts_burst(&C.xrun_at, now_ms()))
            ATA_LOG(FAILED, "FAILED: voice port %s: %s, recovered (%llu so far)", C.device.c_str(),
                    err == -ESTRPIPE ? "suspended" : is_capture ? "capture overrun" : "playback underrun",
                    static_cast<unsigned long long>(C.stats.xruns));
        // After an xrun the stream is only prepared, not running: capture needs an explicit start,
        // while playback gets its silent lead again and starts with the next write.
        if (snd_pcm_recover(pcm, err, 1) == 0) {
            if (is_capture) snd_pcm_start(pcm);
            else prefill();
            return true;
        }
    }
    ATA_LOG(FAILED, "FAILED: voice port %s: %s (tried again every second)", C.device.c_str(), snd_strerror(err));
    lost();
    return false;
}

// The whole frames captured since the last tick, each to the hook (which writes one back).
int on_tick(void*) {
    if (C.capture == nullptr) return 0;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(C.capture);
    if (avail < 0) {
        recover(C.capture, static_cast<int>(avail));  // restarted: frames again from the next tick
        return 0;
    }
    // The division leaves a partial frame in the device: 400 samples give 2 frames of 160, and 80
    // wait for a later tick.
    snd_pcm_sframes_t frames = avail / kFrameSamples;
    if (frames > kCaptureBacklogFrames) {
        // Drops all but the newest whole frame to cut the delay: with 10 frames waiting, 9 are
        // skipped. The call may skip less than asked, so the count follows its result.
        const snd_pcm_sframes_t skipped = snd_pcm_forward(C.capture, static_cast<snd_pcm_uframes_t>((frames - 1) * kFrameSamples));
        if (skipped > 0) {
            C.stats.skipped += static_cast<uint64_t>(skipped / kFrameSamples);
            frames -= skipped / kFrameSamples;
        }
    }
    // Capture is tested again on each round because the hook may write, and a failed write can
    // close both streams.
    for (; frames > 0 && C.capture != nullptr; --frames) {
        int16_t frame[kFrameSamples];
        const snd_pcm_sframes_t n = snd_pcm_readi(C.capture, frame, kFrameSamples);
        if (n == -EAGAIN) return 0;
        if (n < 0) {
            recover(C.capture, static_cast<int>(n));
            return 0;
        }
        if (n < kFrameSamples) return 0;  // the device said more than it had: the rest later
        ++C.stats.captured;
        if (C.hook != nullptr) C.hook(C.ctx, frame);
    }
    return 0;
}

// The handles stay local until every step has passed, so C receives both or neither. Here err
// carries an ALSA code and refused names a rejected setting; either one stops the remaining steps.
bool try_open() {
    snd_pcm_t* cap = nullptr;
    snd_pcm_t* play = nullptr;
    int err = snd_pcm_open(&cap, C.device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err == 0) err = snd_pcm_open(&play, C.device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    const char* refused = nullptr;
    if (err == 0) refused = set_hw(cap);
    if (err == 0 && refused == nullptr) refused = set_hw(play);
    if (err == 0 && refused == nullptr) refused = set_sw(play);
    if (err == 0 && refused == nullptr) err = snd_pcm_start(cap);
    if (err != 0 || refused != nullptr) {
        if (!C.failing && refused != nullptr)
            ATA_LOG(FAILED, "FAILED: voice port %s: the card takes no %s (tried again every second)", C.device.c_str(), refused);
        else if (!C.failing)
            ATA_LOG(FAILED, "FAILED: voice port %s: %s (tried again every second)", C.device.c_str(), snd_strerror(err));
        C.failing = true;
        if (cap != nullptr) snd_pcm_close(cap);
        if (play != nullptr) snd_pcm_close(play);
        return false;
    }
    C.capture = cap;
    C.playback = play;
    C.failing = false;
    // Must follow the assignment of C.playback, which it writes to.
    prefill();
    start_timer(C.tick, -1);
    ATA_LOG(INFO, "voice port %s open", C.device.c_str());
    return true;
}

int on_retry(void*) {
    stop_timer(C.retry);
    if (C.capture != nullptr) return 0;
    // The configuration read afresh: a device defined meanwhile is found too.
    snd_config_update_free_global();
    if (!try_open()) start_timer(C.retry, 1);
    return 0;
}

}  // namespace

// The time is stored on every call, so the gap runs from the latest xrun, not from the first of
// the burst. With a gap of 1000 ms, xruns at 0, 800 and 1600 give true, false, false.
bool xrun_starts_burst(int64_t* last, int64_t now) {
    const bool starts = *last < 0 || now - *last >= kXrunBurstGapMs;
    *last = now;
    return starts;
}

// A result of -1 still leaves the port open and retrying, so hook and ctx must stay valid until
// alsa_port_close.
int alsa_port_open(const std::string& device, frame_hook hook, void* ctx) {
    alsa_port_close();
    snd_lib_error_set_handler(on_alsa_error);
    C.device = device;
    C.hook = hook;
    C.ctx = ctx;
    // Both timers must exist before try_open, which starts the tick on success.
    C.tick = create_timer(kFrameMs, nullptr, on_tick);
    C.retry = create_timer(kCardRetryMs, nullptr, on_retry);
    if (try_open()) return 0;
    start_timer(C.retry, 1);
    return -1;
}

// A second call returns at once. The timers are destroyed before C is reset, since the reset drops
// their handles and also clears the statistics.
void alsa_port_close() {
    if (C.tick == nullptr) return;
    close_pcms();
    destroy_timer(C.tick);
    destroy_timer(C.retry);
    C = card{};
    // ALSA keeps its configuration once read; nothing of it outlives the port.
    snd_config_update_free_global();
    snd_lib_error_set_handler(nullptr);
}

// Never waits for room: a frame that does not fit is dropped and counted as full.
void alsa_port_write(const int16_t* frame) {
    if (C.playback == nullptr) return;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(C.playback);
    if (avail < 0) {
        if (!recover(C.playback, static_cast<int>(avail))) return;
        // Recovery has queued silence again, so the old figure no longer holds.
        avail = snd_pcm_avail_update(C.playback);
    }
    if (avail < kFrameSamples) {
        ++C.stats.full;
        return;
    }
    snd_pcm_sframes_t n = snd_pcm_writei(C.playback, frame, kFrameSamples);
    if (n < 0 && n != -EAGAIN) {
        if (!recover(C.playback, static_cast<int>(n))) return;
        // One more attempt after a recovery; if that fails too, the frame counts as full.
        n = snd_pcm_writei(C.playback, frame, kFrameSamples);
    }
    if (n == kFrameSamples) ++C.stats.played;
    else ++C.stats.full;
}

bool alsa_port_up() { return C.capture != nullptr; }

// Returns a copy. The counters run on through a lost card and start again from their defaults when
// the port is closed.
alsa_port_stats alsa_port_get_stats() { return C.stats; }

}  // namespace ata::mg
