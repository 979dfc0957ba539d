#include "events/events.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/cached_setting.hpp"
#include "platform/framework.hpp"
#include "util/secret.hpp"
#include "platform/path_root.hpp"
#include "util/log.hpp"
#include "util/text_view.hpp"

namespace ata::events {
namespace {

constexpr const char* KIND_NAMES[KIND_COUNT] = {
    "line_state", "module_state", "call_start", "call_answer", "call_end", "sms",
    "registration", "signal", "sim", "ussd", "module", "stats",
};

struct stream {
    int fd = -1;
    std::deque<std::string> queue;
    std::size_t queue_bytes = 0;
    uint64_t seq = 0;
    uint64_t dropped = 0;
    uint64_t dropped_reported = 0;  // the count at the last log line about drops
    int64_t boot = 0;
    bool failing = false;           // the bridge did not take the last try
    timer_handle retry = nullptr;
    timer_handle stats = nullptr;
    stats_source source = nullptr;
};
stream s;

bool fill_addr(sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string full = ata::root_path(SOCKET_PATH);
    if (full.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, full.data(), full.size());
    return true;
}

void drop_oldest() {
    s.queue_bytes -= s.queue.front().size();
    s.queue.pop_front();
    if (s.dropped++ == s.dropped_reported)
        ATA_LOG(FAILED,
            "FAILED: event stream: the bridge takes no events, the oldest kept are dropped");
}

// Sends what is kept, oldest first, until the bridge takes no more. Never waits.
void flush() {
    sockaddr_un addr;
    if (!fill_addr(addr)) {
        ATA_LOG(FAILED, "FAILED: event stream: socket path too long, %zu events dropped", s.queue.size());
        s.dropped += s.queue.size();
        s.queue.clear();
        s.queue_bytes = 0;
        return;
    }
    if (s.fd < 0) {
        s.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            return;
        }
    }
    while (!s.queue.empty()) {
        const std::string& d = s.queue.front();
        ssize_t n = ::sendto(s.fd, d.data(), d.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ||
                      errno == ECONNREFUSED || errno == ENOENT || errno == EINTR)) {
            // Not running or busy: kept for the next try.
            s.failing = true;
            break;
        }
        if (n < 0) {
            ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
            ++s.dropped;
        }
        s.queue_bytes -= d.size();
        s.queue.pop_front();
        if (s.failing && n >= 0) {
            s.failing = false;
            if (s.dropped != s.dropped_reported) {
                ATA_LOG(INFO, "event stream: the bridge takes events again, %llu dropped meanwhile",
                        static_cast<unsigned long long>(s.dropped - s.dropped_reported));
                s.dropped_reported = s.dropped;
            }
        }
    }
    if (s.queue.empty()) {
        if (s.retry != nullptr) stop_timer(s.retry);
        return;
    }
    if (s.retry == nullptr) s.retry = create_timer(RETRY_MS, nullptr, [](void*) {
        flush();
        return 0;
    });
    if (!timer_is_running(s.retry)) start_timer(s.retry, -1);
}

int send_stats(void*) {
    if (!enabled()) return 0;
    event e(kind::stats);
    e.add("queue", static_cast<int64_t>(s.queue.size()));
    if (s.source != nullptr) s.source(e);
    e.send();
    return 0;
}

std::string_view cut_utf8(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace

const char* kind_name(kind k) { return KIND_NAMES[static_cast<int>(k)]; }

bool kind_from_name(std::string_view name, kind* out) {
    for (int i = 0; i < KIND_COUNT; ++i) {
        if (name == KIND_NAMES[i]) {
            *out = static_cast<kind>(i);
            return true;
        }
    }
    return false;
}

void escape_value(std::string_view value, std::string* out) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out->append("\\\\"); continue;
            case '\n': out->append("\\n"); continue;
            case '\r': out->append("\\r"); continue;
            case '\t': out->append("\\t"); continue;
            default: break;
        }
        if (u < 0x20 || u == 0x7f) {
            out->append("\\x");
            out->push_back(HEX[u >> 4]);
            out->push_back(HEX[u & 15]);
            continue;
        }
        out->push_back(c);
    }
}

bool enabled() {
    // Asked at every state change: read from the store only when it may have changed.
    static cached_setting stream_on("EVENT_STREAM");
    return stream_on.is_on();
}

event::event(kind k) {
    if (s.boot == 0) s.boot = ata::wall_time();
    text_.reserve(256);
    text_.append(MAGIC).append(" ").append(kind_name(k)).append("\n");
    add("seq", static_cast<int64_t>(++s.seq));
    add("boot", s.boot);
    add("dropped", static_cast<int64_t>(s.dropped));
}

event& event::add(const char* key, std::string_view value) {
    text_.append(key).push_back('=');
    escape_value(value, &text_);
    text_.push_back('\n');
    return *this;
}

event& event::add(const char* key, int64_t value) {
    return add(key, std::string_view(std::to_string(value)));
}

void event::send() {
    if (text_.size() > DATAGRAM_MAX) {
        // Only a message text can be this long; the builders cut it before.
        ATA_LOG(FAILED, "FAILED: event stream: event of %zu bytes not sent", text_.size());
        ++s.dropped;
        return;
    }
    while (!s.queue.empty() &&
           (s.queue.size() >= QUEUE_MAX || s.queue_bytes + text_.size() > QUEUE_BYTES))
        drop_oldest();
    s.queue_bytes += text_.size();
    s.queue.push_back(std::move(text_));
    text_.clear();
    flush();
}

void line_state(int line, const char* state) {
    if (state == nullptr || !enabled()) return;
    event(kind::line_state).add("line", line).add("state", state).send();
}

void module_state(const char* state) {
    if (state == nullptr || !enabled()) return;
    event(kind::module_state).add("state", state).send();
}

void call(kind phase, const ata::call_record& r) {
    if (!enabled()) return;
    event e(phase);
    e.add("line", r.line)
        .add("direction", ata::call_direction_text(r.direction))
        .add("caller", r.caller.view())
        .add("called", r.called.view())
        .add("start", r.start)
        .add("answered", r.answered);
    if (phase == kind::call_end) e.add("duration", r.duration).add("end", ata::call_end_text(r.end));
    // Last, so that a reader that knows the fields before it reads them as it did.
    if (r.id > 0) e.add("record_id", r.id);
    e.send();
}

void password_refused(std::string_view from, std::string_view command, std::string_view why) {
    if (!enabled()) return;
    event e(kind::sms);
    e.add("from", cut_utf8(from, 64));
    e.add("text", std::string(command) + " " + std::string(SECRET_MASK));
    e.add("refused", why);
    e.send();
}

void sms_received(std::string_view from, std::string_view text) {
    if (!enabled()) return;
    text = without_line_end(text);
    event e(kind::sms);
    e.add("from", cut_utf8(from, 64));
    // Escaping at most quadruples a byte: the text is cut so that the datagram always fits.
    const std::size_t room = DATAGRAM_MAX - e.bytes().size() - 16;
    std::string escaped;
    std::string_view t = text;
    for (;;) {
        escaped.clear();
        escape_value(t, &escaped);
        if (escaped.size() <= room) break;
        t = cut_utf8(t, t.size() - (escaped.size() - room + 3) / 4 - 1);
    }
    e.add("text", t).send();
}

void registration(int stat, bool registered) {
    if (!enabled()) return;
    event(kind::registration).add("stat", stat).add("registered", registered ? 1 : 0).send();
}

void signal(std::string_view csq) {
    if (!enabled()) return;
    int64_t rssi = -1;
    std::size_t i = 0;
    while (i < csq.size() && csq[i] == ' ') ++i;
    const std::size_t i0 = i;
    if (i < csq.size() && csq[i] >= '0' && csq[i] <= '9') {
        rssi = 0;
        for (; i < csq.size() && csq[i] >= '0' && csq[i] <= '9' && rssi < 1000; ++i)
            rssi = rssi * 10 + (csq[i] - '0');
    }
    event(kind::signal).add("csq", cut_utf8(csq.substr(i0), 64)).add("rssi", rssi).send();
}

void sim_status(const char* state) {
    if (state == nullptr || !enabled()) return;
    event(kind::sim).add("state", state).send();
}

void ussd_result(std::string_view text) {
    if (!enabled()) return;
    event(kind::ussd).add("text", cut_utf8(text, 1024)).send();
}

void module_identity(std::string_view imei) {
    if (!enabled()) return;
    event(kind::module).add("imei", cut_utf8(imei, 32)).send();
}

void set_stats_source(stats_source source) { s.source = source; }

void start() {
    if (s.stats == nullptr) s.stats = create_timer(STATS_MS, nullptr, send_stats);
    start_timer(s.stats, -1);
}

std::size_t queued() { return s.queue.size(); }
uint64_t dropped() { return s.dropped; }

void reset_for_tests() {
    if (s.fd >= 0) ::close(s.fd);
    destroy_timer(s.retry);
    destroy_timer(s.stats);
    stats_source keep = s.source;
    s = stream{};
    s.source = keep;
}

}  // namespace ata::events
