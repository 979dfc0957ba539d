#include "mg/media.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mg/plc.hpp"
#include "platform/framework.hpp"
#include "util/log.hpp"

// libre last: its headers define min and max, which no later header may meet.
extern "C" {
#include <re.h>
#include <rem.h>
}
#undef min
#undef max

namespace ata::mg {

struct call_media {
    media_hooks hooks;
    struct rtp_sock* rtp = nullptr;
    sdp_session* sdp = nullptr;
    sdp_media* sm = nullptr;
    telev* tel = nullptr;
    jbuf* jb = nullptr;
    // The 20 ms schedule, on the framework's clock like every timer of this program, so that a
    // test's manual clock paces the packets.
    timer_handle tick = nullptr;
    int64_t tick_start = 0;   // the instant the schedule started
    int64_t ticks = 0;
    int64_t fed_at = 0;       // when the last feeder frame came; 0 none
    sa peer{};
    int pt = -1;              // chosen audio payload type
    int tel_pt = -1;          // the peer's telephone-event type; -1 none
    bool alaw = false;
    uint32_t ts = 0;
    uint32_t tel_ts = 0;      // time stamp of the event being sent
    char keys[16] = {};       // keys waiting to be sent, in order
    int key_ticks = -1;       // frames since the key being sent began; -1 none
    int last_key = -1;        // the event the peer is sending; -1 none
    uint16_t last_key_seq = 0;
    bool seen_key = false;
    int64_t heard_at = 0;     // the peer's last packet, or the last offer or answer
    // Out: the peer's ptime (its a=ptime, 20 ms unless said), audio gathered to it.
    int ptime_samples = kFrameSamples;
    int16_t out[kMaxPacketSamples] = {};
    int out_n = 0;
    // In: packets of any length through the jitter buffer (made for the peer's ptime) into
    // 20 ms frames, the losses concealed.
    int jb_ptime_ms = kFrameMs;
    int16_t in[2 * kMaxPacketSamples] = {};
    int in_n = 0;
    bool in_started = false;
    uint32_t in_ts = 0;       // the time stamp of the next sample owed to the frames
    plc_state plc;
    media_stats stats;
};

namespace {

// One packet's audio in the jitter buffer.
struct pcm_packet {
    uint32_t ts;
    int n;
    int16_t s[kMaxPacketSamples];
};

constexpr const char kTelevPt[] = "101";  // the payload type we offer for RFC 4733 keys
constexpr int64_t kFedHoldMs = 3 * kFrameMs;
// A key is ended after 100 ms; libre's events last nine frames at least, so its events run
// 180 ms, their end told three times after.
constexpr int kKeyFrames = 5;

// Starts the next waiting key, or ends the one sent long enough.
void key_clock(call_media* m) {
    if (m->key_ticks >= 0 && ++m->key_ticks >= kKeyFrames) {
        telev_send(m->tel, telev_digit2code(static_cast<unsigned char>(m->keys[0])), true);
        std::memmove(m->keys, m->keys + 1, sizeof m->keys - 1);
        m->keys[sizeof m->keys - 1] = '\0';
        m->key_ticks = -1;
        return;
    }
    if (m->key_ticks < 0 && m->keys[0] != '\0') {
        telev_send(m->tel, telev_digit2code(static_cast<unsigned char>(m->keys[0])), false);
        m->key_ticks = 0;
    }
}

// The session's direction from our side (libre's, with the peer's attribute turned round): on
// hold (the peer's sendonly or inactive) nothing is sent.
bool we_send(const call_media* m) { return (sdp_media_dir(m->sm) & SDP_SENDONLY) != 0; }

void send_audio(call_media* m, const int16_t* samples, int n) {
    mbuf* mb = mbuf_alloc(RTP_HEADER_SIZE + static_cast<size_t>(n));
    if (mb == nullptr) return;
    mb->pos = mb->end = RTP_HEADER_SIZE;
    uint8_t* out = mb->buf + RTP_HEADER_SIZE;
    for (int i = 0; i < n; ++i) out[i] = m->alaw ? g711_pcm2alaw(samples[i]) : g711_pcm2ulaw(samples[i]);
    mb->end = RTP_HEADER_SIZE + static_cast<size_t>(n);
    rtp_send(m->rtp, &m->peer, false, m->stats.sent == 0, static_cast<uint8_t>(m->pt), m->ts, mb);
    ++m->stats.sent;
    m->ts += static_cast<uint32_t>(n);
    mem_deref(mb);
}

// One 20 ms frame toward the peer: gathered into packets of its ptime; a key being sent takes
// the audio's place.
void send_payload(call_media* m, const int16_t* frame) {
    if (!we_send(m)) return;
    key_clock(m);
    mbuf* mb = mbuf_alloc(RTP_HEADER_SIZE + 16);
    if (mb == nullptr) return;
    mb->pos = mb->end = RTP_HEADER_SIZE;
    bool marker = false;
    if (m->tel != nullptr && telev_poll(m->tel, &marker, mb) == 0 && mb->end > RTP_HEADER_SIZE &&
        m->tel_pt >= 0) {
        // The audio gathered so far gives way to the event, its time passing all the same.
        m->ts += static_cast<uint32_t>(m->out_n);
        m->out_n = 0;
        if (marker) m->tel_ts = m->ts;
        mb->pos = RTP_HEADER_SIZE;
        rtp_send(m->rtp, &m->peer, false, marker, static_cast<uint8_t>(m->tel_pt), m->tel_ts, mb);
        m->ts += kFrameSamples;
        mem_deref(mb);
        return;
    }
    mem_deref(mb);
    for (int i = 0; i < kFrameSamples && m->out_n < kMaxPacketSamples; ++i)
        m->out[m->out_n++] = frame != nullptr ? frame[i] : 0;
    int sent = 0;
    while (m->out_n - sent >= m->ptime_samples) {
        send_audio(m, m->out + sent, m->ptime_samples);
        sent += m->ptime_samples;
    }
    if (sent > 0) {
        std::memmove(m->out, m->out + sent, static_cast<size_t>(m->out_n - sent) * sizeof(int16_t));
        m->out_n -= sent;
    }
}

int on_tick(void* arg) {
    auto* m = static_cast<call_media*>(arg);
    ++m->ticks;
    // The next tick on an absolute schedule: no drift however late this one ran; one that is
    // already due comes at the loop's next pass.
    const int64_t now = now_ms();
    const int64_t due = m->tick_start + (m->ticks + 1) * kFrameMs;
    set_timer_interval(m->tick, due > now ? static_cast<int>(due - now) : 0);
    start_timer(m->tick, 1);
    if (!media_ready(m)) return 0;
    if (m->fed_at != 0 && now - m->fed_at < kFedHoldMs) return 0;  // a feeder keeps the clock
    int16_t frame[kFrameSamples];
    const bool have = m->hooks.source != nullptr && m->hooks.source(m->hooks.ctx, frame);
    send_payload(m, have ? frame : nullptr);
    return 0;
}

void on_rtp(const sa*, const rtp_header* hdr, mbuf* mb, void* arg) {
    auto* m = static_cast<call_media*>(arg);
    if (m->pt < 0) return;
    if (hdr->pt == m->pt || (m->tel_pt >= 0 && hdr->pt == m->tel_pt)) m->heard_at = now_ms();
    if (m->tel_pt >= 0 && hdr->pt == m->tel_pt) {
        int event = 0;
        bool end = false;
        if (telev_recv(m->tel, mb, &event, &end) != 0) return;
        // Each event is reported once, at its first packet (its repeats and end packets share
        // its time stamp).
        if (m->seen_key && static_cast<int>(hdr->ts) == m->last_key) return;
        m->seen_key = true;
        m->last_key = static_cast<int>(hdr->ts);
        const int digit = telev_code2digit(event);
        ++m->stats.keys_received;
        if (digit > 0 && m->hooks.key != nullptr) m->hooks.key(m->hooks.ctx, static_cast<char>(digit));
        return;
    }
    if (hdr->pt != m->pt) return;
    // Any ptime: a G.711 packet is one sample a byte.
    const size_t n = mbuf_get_left(mb);
    if (n == 0 || n > kMaxPacketSamples) return;
    auto* pcm = static_cast<pcm_packet*>(mem_alloc(sizeof(pcm_packet), nullptr));
    if (pcm == nullptr) return;
    pcm->ts = hdr->ts;
    pcm->n = static_cast<int>(n);
    const uint8_t* in = mbuf_buf(mb);
    for (size_t i = 0; i < n; ++i) pcm->s[i] = m->alaw ? g711_alaw2pcm(in[i]) : g711_ulaw2pcm(in[i]);
    ++m->stats.received;
    jbuf_put(m->jb, hdr, pcm);
    mem_deref(pcm);
}

bool choose(call_media* m) {
    // The first of the peer's formats that is ours too, other than the events.
    const list* l = sdp_media_format_lst(m->sm, false);
    const sdp_format* f = nullptr;
    for (le* e = list_head(l); e != nullptr; e = e->next) {
        auto* rf = static_cast<const sdp_format*>(e->data);
        if (!rf->sup) continue;
        if (str_casecmp(rf->name, "PCMU") == 0 || str_casecmp(rf->name, "PCMA") == 0) {
            f = rf;
            break;
        }
    }
    if (f == nullptr || sdp_media_rport(m->sm) == 0) return false;
    m->pt = f->pt;
    m->alaw = str_casecmp(f->name, "PCMA") == 0;
    const sdp_format* te = sdp_media_rformat(m->sm, "telephone-event");
    m->tel_pt = te != nullptr ? te->pt : -1;
    m->peer = *sdp_media_raddr(m->sm);
    // The peer's ptime is ours toward it, and what our answer says.
    int ptime = kFrameMs;
    if (const char* pt = sdp_media_rattr(m->sm, "ptime"); pt != nullptr) {
        const long v = std::strtol(pt, nullptr, 10);
        if (v >= kPtimeMinMs && v <= kPtimeMaxMs) ptime = static_cast<int>(v);
    }
    m->ptime_samples = ptime * kFrameSamples / kFrameMs;
    sdp_media_set_lattr(m->sm, true, "ptime", "%d", ptime);
    if (ptime != m->jb_ptime_ms && m->stats.received == 0) {
        // The jitter buffer counts packets: as many as make its time at this ptime.
        jbuf* jb = nullptr;
        const int lo = (kJitterMinFrames * kFrameMs + ptime - 1) / ptime;
        const int hi = (kJitterMaxFrames * kFrameMs + ptime - 1) / ptime;
        if (jbuf_alloc(&jb, static_cast<uint32_t>(lo < 1 ? 1 : lo), static_cast<uint32_t>(hi < 2 ? 2 : hi)) == 0) {
            mem_deref(m->jb);
            m->jb = jb;
            m->jb_ptime_ms = ptime;
        }
    }
    // A new offer or answer starts the peer's silence anew (a call taken off hold included).
    m->heard_at = now_ms();
    return true;
}

}  // namespace

call_media* media_create(const sa* laddr, const media_hooks& hooks) {
    auto* m = new call_media{};
    m->hooks = hooks;
    m->tick = create_timer(kFrameMs, m, on_tick);
    m->ts = static_cast<uint32_t>(rand_u32());
    int err = rtp_listen(&m->rtp, IPPROTO_UDP, laddr, kRtpPortMin, kRtpPortMax, true, on_rtp,
                         nullptr, m);
    sa local = *laddr;
    if (err == 0) {
        sa_set_port(&local, sa_port(rtp_local(m->rtp)));
        err = sdp_session_alloc(&m->sdp, &local);
    }
    if (err == 0) err = sdp_media_add(&m->sm, m->sdp, "audio", sa_port(rtp_local(m->rtp)), "RTP/AVP");
    if (err == 0)
        err = sdp_format_add(nullptr, m->sm, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr,
                             false, nullptr);
    if (err == 0)
        err = sdp_format_add(nullptr, m->sm, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr,
                             false, nullptr);
    if (err == 0)
        err = sdp_format_add(nullptr, m->sm, false, kTelevPt, telev_rtpfmt, TELEV_SRATE, 1, nullptr,
                             nullptr, nullptr, false, "0-15");
    if (err == 0) err = telev_alloc(&m->tel, kFrameMs);
    if (err == 0) err = jbuf_alloc(&m->jb, kJitterMinFrames, kJitterMaxFrames);
    if (err != 0) {
        ATA_LOG(FAILED, "FAILED: media for a call: %s", std::strerror(err));
        media_destroy(m);
        return nullptr;
    }
    sdp_media_set_lattr(m->sm, true, "ptime", "%d", kFrameMs);
    m->tick_start = now_ms();
    start_timer(m->tick, 1);
    return m;
}

void media_destroy(call_media* m) {
    if (m == nullptr) return;
    destroy_timer(m->tick);
    mem_deref(m->jb);
    mem_deref(m->tel);
    mem_deref(m->sm);
    mem_deref(m->sdp);
    mem_deref(m->rtp);
    delete m;
}

bool media_offer(call_media* m, mbuf** out) { return sdp_encode(out, m->sdp, true) == 0; }

bool media_take_offer(call_media* m, mbuf* offer, mbuf** answer) {
    if (sdp_decode(m->sdp, offer, true) != 0 || !choose(m)) return false;
    return sdp_encode(answer, m->sdp, false) == 0;
}

bool media_take_answer(call_media* m, mbuf* answer) {
    return sdp_decode(m->sdp, answer, false) == 0 && choose(m);
}

bool media_answer_again(call_media* m, mbuf** answer) {
    return media_ready(m) && sdp_encode(answer, m->sdp, false) == 0;
}

bool media_ready(const call_media* m) { return m->pt >= 0 && sa_isset(&m->peer, SA_ALL); }

const char* media_codec(const call_media* m) {
    if (m->pt < 0) return "";
    return m->alaw ? "PCMA" : "PCMU";
}

bool media_expects_rtp(const call_media* m) {
    // On hold either way a peer may send nothing at all (music on hold is a courtesy).
    return media_ready(m) && sdp_media_dir(m->sm) == SDP_SENDRECV;
}

int64_t media_silent_ms(const call_media* m) {
    return now_ms() - m->heard_at;
}

void media_send_key(call_media* m, char key) {
    const int code = telev_digit2code(static_cast<unsigned char>(key));
    if (code < 0 || m->tel_pt < 0) {
        ATA_LOG(INFO, "key not sent: the peer takes no telephone events");
        return;
    }
    const size_t n = std::strlen(m->keys);
    if (n + 1 >= sizeof m->keys) {
        ATA_LOG(INFO, "key not sent: %zu keys wait already", n);
        return;
    }
    m->keys[n] = key;
    ++m->stats.keys_sent;
}

void media_send_frame(call_media* m, const int16_t* frame) {
    const int64_t now = now_ms();
    // A feeder that starts (or starts again) takes the peer's frames from now on: what came
    // while nobody took them would only delay all that follows.
    if (m->fed_at == 0 || now - m->fed_at >= kFedHoldMs) jbuf_flush(m->jb);
    m->fed_at = now;
    if (m->fed_at == 0) m->fed_at = 1;
    if (media_ready(m)) send_payload(m, frame);
}

bool media_take_frame(call_media* m, int16_t* frame) {
    while (m->in_n < kFrameSamples) {
        rtp_header hdr{};
        void* mem = nullptr;
        const int err = jbuf_get(m->jb, &hdr, &mem);
        if (err != 0 && err != EAGAIN) {
            if (!m->in_started) return false;  // nothing heard yet: the caller plays silence
            // Nothing due: what is missing is concealed, its time gone.
            const int missing = kFrameSamples - m->in_n;
            plc_conceal(m->plc, m->in + m->in_n, missing);
            m->in_n += missing;
            m->in_ts += static_cast<uint32_t>(missing);
            break;
        }
        auto* p = static_cast<pcm_packet*>(mem);
        if (!m->in_started) {
            m->in_started = true;
            m->in_ts = p->ts;
        }
        // The jitter buffer hands packets in order and never one older than the last: one behind
        // in_ts is the next after an underrun that was concealed, played now (the delay grows by
        // what was concealed, until the buffer's most sheds it); one ahead follows a loss.
        const int skip = 0;
        const int32_t ahead = static_cast<int32_t>(p->ts - m->in_ts);
        if (ahead > 0) {
            // Packets lost before this one: concealed, at most what a frame's room holds.
            const int gap = std::min<int32_t>(ahead, 2 * kMaxPacketSamples - m->in_n - p->n);
            if (gap > 0) {
                plc_conceal(m->plc, m->in + m->in_n, gap);
                m->in_n += gap;
            }
            m->in_ts = p->ts;
        } else if (ahead < 0) {
            m->in_ts = p->ts;
        }
        const int take = std::min(p->n - skip, 2 * kMaxPacketSamples - m->in_n);
        if (take > 0) {
            std::memcpy(m->in + m->in_n, p->s + skip, static_cast<size_t>(take) * sizeof(int16_t));
            plc_heard(m->plc, m->in + m->in_n, take);
            m->in_n += take;
            m->in_ts += static_cast<uint32_t>(take);
        }
        mem_deref(mem);
    }
    std::memcpy(frame, m->in, kFrameSamples * sizeof(int16_t));
    m->in_n -= kFrameSamples;
    std::memmove(m->in, m->in + kFrameSamples, static_cast<size_t>(m->in_n) * sizeof(int16_t));
    return true;
}

media_stats media_get_stats(const call_media* m) {
    media_stats s = m->stats;
    jbuf_stat j{};
    if (jbuf_stats(m->jb, &j) == 0) {
        s.jb_lost = j.n_lost;
        s.jb_late = j.n_late;
        s.jb_dups = j.n_dups;
        s.jb_underflow = j.n_underflow;
        s.jb_overflow = j.n_overflow;
    }
    return s;
}

}  // namespace ata::mg
