// The media of one SIP call, on libre: an RTP socket on a free port, the SDP offer and answer
// (G.711 u-law and A-law, RFC 4733 telephone events), keys both ways, and the audio: frames of
// 20 ms (160 samples of 8 kHz linear PCM) sent as RTP of the peer's ptime, and the peer's
// packets of any length through a jitter buffer, losses concealed. A call's media sends every
// 20 ms on its own schedule, a framework timer (the manual clock paces it in tests); a feeder
// (the module's voice) that sends frames itself takes that clock over while it does. The peer's
// silence is counted on the framework's clock too.
#pragma once

#include <cstdint>

struct mbuf;
struct sa;

namespace ata::mg {

constexpr int kFrameSamples = 160;   // 20 ms at 8 kHz
constexpr int kFrameMs = 20;
constexpr uint16_t kRtpPortMin = 10000;
constexpr uint16_t kRtpPortMax = 20000;
// The jitter buffer's least: libre hands a packet on once it holds more than this, so the peer's
// audio plays 40 ms after it came; after an underrun (concealed) it holds more, up to the most.
constexpr int kJitterMinFrames = 1;
constexpr int kJitterMaxFrames = 10;
// The peer's packets may hold any ptime up to kMaxPacketSamples; ours are of the ptime its SDP
// asks for between these (20 ms otherwise).
constexpr int kMaxPacketSamples = 960;  // 120 ms
constexpr int kPtimeMinMs = 10;
constexpr int kPtimeMaxMs = 60;

struct call_media;

// A whole frame handed on, e.g. each one the module's voice port receives.
using frame_hook = void (*)(void* ctx, const int16_t* frame);

struct media_hooks {
    void* ctx = nullptr;
    void (*key)(void* ctx, char key) = nullptr;  // an RFC 4733 event began
    // The frame to send on the media's own 20 ms schedule (silence when null or false).
    bool (*source)(void* ctx, int16_t* frame) = nullptr;
};

// Null when no RTP port could be had (logged).
call_media* media_create(const sa* laddr, const media_hooks& hooks);
void media_destroy(call_media* m);
// Our offer; our answer to the peer's offer (false when no format fits); the peer's answer.
bool media_offer(call_media* m, mbuf** out);
bool media_take_offer(call_media* m, mbuf* offer, mbuf** answer);
bool media_take_answer(call_media* m, mbuf* answer);
// Our answer to the offer taken, encoded again (for the 200 that follows the provisional 180).
bool media_answer_again(call_media* m, mbuf** answer);
// The peer's address and format are known: sending starts.
bool media_ready(const call_media* m);
const char* media_codec(const call_media* m);
// The peer is to send (its answer or offer names a format and its address, and the call is on
// hold neither way: sendrecv), and how long it has been silent: since its last packet, or since
// the last offer or answer.
bool media_expects_rtp(const call_media* m);
int64_t media_silent_ms(const call_media* m);  // "PCMU", "PCMA" or "" before the answer
void media_send_key(call_media* m, char key);
// A feeder's frame (the module's voice): sent at once, in place of the own schedule.
void media_send_frame(call_media* m, const int16_t* frame);
// The peer's next 20 ms frame from the jitter buffer, its packets of any length; a packet lost
// or late is concealed (mg/plc). False only before anything was heard (the caller plays
// silence).
bool media_take_frame(call_media* m, int16_t* frame);

struct media_stats {
    uint32_t sent = 0, received = 0, keys_sent = 0, keys_received = 0;
    uint32_t jb_lost = 0, jb_late = 0, jb_dups = 0, jb_underflow = 0, jb_overflow = 0;
};
media_stats media_get_stats(const call_media* m);

}  // namespace ata::mg
