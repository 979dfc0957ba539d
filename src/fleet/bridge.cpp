#include "fleet/bridge.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fleet/http.hpp"
#include "fleet/json.hpp"
#include "platform/call_log.hpp"
#include "platform/log_input.hpp"
#include "platform/path_root.hpp"
#include "platform/process.hpp"
#include "platform/setting_check.hpp"
#include "platform/settings.hpp"
#include "platform/startup.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

namespace ata::fleet {
namespace {

// A stored value without the blanks and line ends a module reply may leave around it.
std::string setting(const char* key, const char* fallback = "") {
    const char* v = getsyscfg(key);
    std::string s = v != nullptr ? v : "";
    // A value of blanks alone counts as unset and gives the fallback. For " 12\r\n" b is 1 and the
    // last kept character is at 2, so two characters, "12", remain.
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return fallback;
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Takes the stored value only when all of it is a decimal number within lo..hi. Anything else
// gives the fallback and is not clamped: a FLEET_KEEPALIVE of "30s" or "4" both end up as 30.
int number_setting(const char* key, int fallback, int lo, int hi) {
    const std::string v = setting(key);
    if (v.empty()) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (*end != '\0' || n < lo || n > hi) return fallback;
    return static_cast<int>(n);
}

// Several numbers share the text "unknown", among them 4 and the -1 that note_event() uses for a
// missing field, so equal texts do not imply equal numbers.
const char* registration_text(int stat) {
    switch (stat) {
        case 0: return "not registered";
        case 1: return "registered";
        case 2: return "searching";
        case 3: return "denied";
        case 5: return "roaming";
        default: return "unknown";
    }
}

// Creates the parent directories of path, not its last component, because only a '/' triggers a
// mkdir: "/a/b/c" makes "/a" and "/a/b". Starting at 1 skips the leading slash. Results are
// ignored since the directories usually exist already; a real failure shows when the caller uses
// the path.
void make_dirs(const std::string& path) {
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        ::mkdir(path.substr(0, i).c_str(), 0755);
    }
}

}  // namespace

bridge_settings read_bridge_settings() {
    bridge_settings s;
    const std::string broker = setting("FLEET_BROKER");
    const std::size_t colon = broker.rfind(':');
    s.host = colon == std::string::npos ? broker : broker.substr(0, colon);
    if (colon != std::string::npos) s.port = std::atoi(broker.c_str() + colon + 1);
    s.id = setting("FLEET_ID", setting("GSM_IMEI").c_str());
    s.base = setting("FLEET_TOPIC", "ata");
    const char* d = getsyscfg("FLEET_DISCOVERY");
    s.discovery = d != nullptr ? d : "homeassistant";  // empty: no discovery
    s.user = setting("FLEET_USER");
    s.password = setting("FLEET_PASSWORD");
    s.cafile = setting("FLEET_CAFILE");
    s.insecure = number_setting("FLEET_INSECURE", 0, 0, 1) == 1;
    s.keepalive = number_setting("FLEET_KEEPALIVE", 30, 5, 3600);
    s.cmd_max_age = number_setting("FLEET_CMD_MAX_AGE", 300, 0, 86400);
    s.outbox_max = number_setting("FLEET_OUTBOX_MAX", OUTBOX_DEFAULT_MAX, 100, 1000000);
    s.lines = number_setting("TELPORT", 4, 0, 8);
    if (s.host.empty()) s.why_not = "FLEET_BROKER is not set";
    else if (s.port <= 0 || s.port > 65535) s.why_not = "FLEET_BROKER has no usable port";
    else if (s.id.empty()) s.why_not = "no FLEET_ID, and the module's serial number (GSM_IMEI) is not known yet";
    else if (!topic_level_ok(s.id)) s.why_not = "FLEET_ID may not hold '/', '+', '#' or control characters";
    else if (!topic_base_ok(s.base)) s.why_not = "FLEET_TOPIC may not hold '+', '#', empty levels or control characters";
    else if (!s.discovery.empty() && !topic_base_ok(s.discovery)) s.why_not = "FLEET_DISCOVERY is no topic";
    else if (!s.discovery.empty() && !discovery_id_ok(s.id))
        s.why_not = "FLEET_ID \"" + s.id + "\" may hold only letters, digits, '_' and '-' (the ids of Home Assistant's "
                    "discovery); another FLEET_ID, or FLEET_DISCOVERY empty";
    else if (!s.password.empty() && s.cafile.empty() && !s.insecure)
        s.why_not = "FLEET_PASSWORD would go in plain text: set FLEET_CAFILE for TLS (or FLEET_INSECURE 1 to allow it)";
    return s;
}

bridge::bridge(std::unique_ptr<mqtt_link> (*make_link)(mqtt_events*)) : link_(make_link(this)) {
    status_.version = ATA_VERSION;
    fig_.version = ATA_VERSION;
}

bridge::~bridge() {
    for (timer_handle t : {reconnect_, refresh_, ack_flush_, records_, liveness_}) destroy_timer(t);
    if (stream_fd_ >= 0) ::close(stream_fd_);
    http_close();
}

int bridge::start() {
    // The stream's socket: the daemon sends to it, whoever binds it first after a restart.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = ata::root_path(ata::events::SOCKET_PATH);
    if (path.size() >= sizeof a.sun_path) {
        ATA_LOG(FAILED, "FAILED: stream socket path %s too long", path.c_str());
        return -1;
    }
    std::memcpy(a.sun_path, path.data(), path.size());
    make_dirs(path);
    stream_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (stream_fd_ < 0 || ::bind(stream_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        ATA_LOG(FAILED, "FAILED: cannot bind the event stream socket %s", path.c_str());
        return -1;
    }
    int big = 1 << 20;
    ::setsockopt(stream_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    register_sock(stream_fd_, 1, this, stream_readable);

    const std::string box = ata::root_path(OUTBOX_PATH);
    make_dirs(box);
    std::string error;
    if (box_.open(box, &error) != 0) {
        ATA_LOG(FAILED, "FAILED: outbox %s", error.c_str());
        return -1;
    }
    fig_.outbox_depth = box_.depth();
    fig_.started_at = ata::wall_time();
    fig_.calls.load(box_.counters());
    for (token_row& r : box_.tokens_since(ata::wall_time() - TOKEN_KEEP_S)) tokens_[r.token] = std::move(r);
    if (fig_.outbox_depth > 0) ATA_LOG(INFO, "outbox holds %lld messages from before", static_cast<long long>(fig_.outbox_depth));

    reconnect_ = create_timer(RECONNECT_FIRST_MS, this, on_reconnect);
    refresh_ = create_timer(REFRESH_MS, this, on_refresh);
    ack_flush_ = create_timer(ACK_FLUSH_MS, this, on_ack_flush);
    liveness_ = create_timer(LIVENESS_MS, this, on_liveness);
    start_timer(liveness_, -1);
    records_ = create_timer(RECORDS_READ_MS, this, [](void* self) {
        static_cast<bridge*>(self)->read_records();
        return 0;
    });
    const std::string port = setting("FLEET_METRICS_PORT");
    if (!port.empty())
        http_listen(setting("FLEET_METRICS_ADDR", "127.0.0.1"), std::atoi(port.c_str()),
                    [](void* self) { return static_cast<bridge*>(self)->metrics_text(); }, this);
    refresh();
    read_records();
    start_timer(refresh_, -1);
    connect();
    return 0;
}

void bridge::stop() {
    stopping_ = true;
    flush_window();
    if (connected_) {
        status_.online = false;
        link_->publish(topic("status"), offline_payload(cfg_.id), 1, true);
    }
    link_->stop(true);
    connected_ = false;
    box_.close();
}

std::string bridge::topic(std::string_view rel) const {
    // With base "ata" and id "123", "status" becomes "ata/123/status".
    return cfg_.base + "/" + cfg_.id + "/" + std::string(rel);
}

void bridge::connect() {
    if (stopping_ || connecting_ || connected_) return;
    bridge_settings s = read_bridge_settings();
    if (!s.why_not.empty()) {
        if (s.why_not != last_why_) ATA_LOG(FAILED,
            "FAILED: not connecting: %s", s.why_not.c_str());
        last_why_ = s.why_not;
        backoff_ms_ = REFRESH_MS;
        schedule_reconnect();
        return;
    }
    last_why_.clear();
    cfg_ = s;
    status_.id = cfg_.id;
    mqtt_options o;
    o.host = cfg_.host;
    o.port = cfg_.port;
    // A stable client id and a kept session: commands sent while the bridge reconnects arrive.
    o.client_id = "atafleet-" + cfg_.id;
    o.clean = false;
    o.max_payload = JSON_MAX;
    o.user = cfg_.user;
    o.password = cfg_.password;
    o.cafile = cfg_.cafile;
    o.keepalive = cfg_.keepalive;
    o.will_topic = topic("status");
    o.will_payload = offline_payload(cfg_.id);
    if (!cfg_.password.empty() && cfg_.cafile.empty())
        ATA_LOG(FAILED, "FAILED: broker %s:%d: the password goes in plain text (no FLEET_CAFILE; FLEET_INSECURE is 1)",
                cfg_.host.c_str(), cfg_.port);
    std::string error;
    if (!link_->start(o, &error)) {
        ATA_LOG(FAILED, "FAILED: broker %s:%d: %s", cfg_.host.c_str(), cfg_.port, error.c_str());
        schedule_reconnect();
        return;
    }
    connecting_ = true;
}

void bridge::schedule_reconnect() {
    if (stopping_) return;
    // The current delay is used first and doubled afterwards: 1, 2, 4, 8, 16 and 32 seconds, then
    // 60 from there on, since 64 is cut to RECONNECT_MAX_MS. on_connected() sets it back to 1
    // second.
    set_timer_interval(reconnect_, backoff_ms_);
    start_timer(reconnect_, 1);
    backoff_ms_ = std::min(backoff_ms_ * 2, RECONNECT_MAX_MS);
}

int bridge::on_reconnect(void* self) {
    static_cast<bridge*>(self)->connect();
    return 0;
}

void bridge::on_connected() {
    connecting_ = false;
    connected_ = true;
    backoff_ms_ = RECONNECT_FIRST_MS;
    ++fig_.broker_connects;
    fig_.broker_connected = true;
    ATA_LOG(INFO, "broker %s:%d: connected as %s", cfg_.host.c_str(), cfg_.port, cfg_.id.c_str());
    link_->subscribe(topic("cmd"), 1);
    if (!cfg_.discovery.empty()) link_->subscribe(cfg_.discovery + "/status", 1);
    status_.online = true;
    publish_status();
    for (int i = 0; i < cfg_.lines; ++i) publish_line(i);
    publish_discovery();
    inflight_.clear();
    sent_up_to_ = 0;
    // The window's messages taken while away follow the stored ones once they are stored too.
    publish_outbox();
}

void bridge::publish_discovery() {
    if (!connected_ || cfg_.discovery.empty()) return;
    for (const message& m : discovery_messages(cfg_.discovery, cfg_.base, cfg_.id, cfg_.lines, status_))
        link_->publish(m.topic, m.payload, 1, true);
}

void bridge::on_lost(const std::string& why) {
    const bool was = connected_;
    connected_ = connecting_ = false;
    fig_.broker_connected = false;
    drop_flight();
    flush_window();
    if (was) ATA_LOG(FAILED, "FAILED: broker %s:%d: connection lost: %s", cfg_.host.c_str(), cfg_.port, why.c_str());
    else ATA_LOG(FAILED, "FAILED: broker %s:%d: %s; again in %d s", cfg_.host.c_str(), cfg_.port, why.c_str(), backoff_ms_ / 1000);
    schedule_reconnect();
}

// The connection went: what was on its way is sent again on the next one, but what the broker
// acknowledged stays acknowledged.
void bridge::drop_flight() {
    inflight_.clear();
    for (fresh_msg& f : fresh_) f.mid = -1;
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [this](int64_t id) { return std::find(acked_.begin(), acked_.end(), id) == acked_.end(); }),
                held_.end());
}

void bridge::on_acked(int mid) {
    ++fig_.published;
    auto it = inflight_.find(mid);
    if (it == inflight_.end()) return;  // a retained status or discovery document
    const flight f = it->second;
    inflight_.erase(it);
    if (f.row > 0) {
        acked_.push_back(f.row);
    } else if (f.key >= fresh_key_ && f.key - fresh_key_ < fresh_.size()) {
        fresh_[f.key - fresh_key_].acked = true;
    }
    if (!timer_is_running(ack_flush_)) start_timer(ack_flush_, 1);
}

int bridge::on_ack_flush(void* self) {
    auto* b = static_cast<bridge*>(self);
    b->flush_window();
    b->publish_outbox();
    return 0;
}

bool bridge::backlog() const {
    if (box_.last_id() > sent_up_to_) return true;
    for (const fresh_msg& f : fresh_)
        if (!f.acked && f.mid < 0) return true;
    return false;
}

int bridge::publish_row(const outbox_row& r) {
    return link_->publish(r.absolute ? r.topic : topic(r.topic), r.payload, 1, false, r.correlation);
}

// The window's end: what the broker acknowledged in it never reaches the file; the rest is
// written with the removal of the acknowledged rows, in one transaction. When the file takes
// nothing, what is on its way to the broker stays in memory until it is acknowledged, and what
// is neither is lost, and counted.
void bridge::flush_window() {
    std::vector<outbox_row*> add;
    for (fresh_msg& f : fresh_)
        if (!f.acked) add.push_back(&f.row);
    const int64_t now = ata::wall_time();
    const uint64_t lost_before = status_.lost;
    const bool nothing = add.empty() && acked_.empty() && new_tokens_.empty();
    const bool stored = box_.commit(add, acked_, cfg_.outbox_max > 0 ? cfg_.outbox_max : OUTBOX_DEFAULT_MAX, new_tokens_,
                    now - TOKEN_KEEP_S) == 0;
    if (stored) {
        for (std::size_t i = 0; i < fresh_.size(); ++i) {
            const fresh_msg& f = fresh_[i];
            if (f.acked || f.mid < 0) continue;
            inflight_[f.mid] = {f.row.id, 0};
            held_.push_back(f.row.id);
        }
        for (int64_t id : acked_) held_.erase(std::remove(held_.begin(), held_.end(), id), held_.end());
        acked_.clear();
        new_tokens_.clear();
        fresh_key_ += fresh_.size();
        fresh_.clear();
    } else {
        std::vector<fresh_msg> keep;
        uint64_t key = fresh_key_ + fresh_.size();
        for (fresh_msg& f : fresh_) {
            if (f.acked) continue;
            if (f.mid < 0 && connected_ && !stopping_) f.mid = publish_row(f.row);
            if (f.mid < 0) {
                ++fig_.unstored_lost;
                continue;
            }
            keep.push_back(std::move(f));
        }
        // The ones kept take new keys, after every key given so far.
        fresh_key_ = key;
        fresh_ = std::move(keep);
        for (std::size_t i = 0; i < fresh_.size(); ++i) inflight_[fresh_[i].mid] = {0, fresh_key_ + i};
        if (!fresh_.empty() && !stopping_) start_timer(ack_flush_, 1);
    }
    fig_.outbox_depth = box_.depth();
    fig_.outbox_dropped = box_.dropped();
    if (!nothing) fig_.outbox_failing = !stored;
    status_.lost = fig_.unstored_lost + box_.dropped();
    if (status_.lost != lost_before && !stopping_) publish_status();
}

void bridge::publish_outbox() {
    if (!connected_) return;
    int room = OUTBOX_WINDOW - static_cast<int>(inflight_.size());
    while (room > 0 && box_.last_id() > sent_up_to_) {
        const std::vector<outbox_row> rows = box_.after(sent_up_to_, room);
        if (rows.empty()) {
            sent_up_to_ = box_.last_id();
            break;
        }
        for (const outbox_row& r : rows) {
            if (std::find(held_.begin(), held_.end(), r.id) != held_.end()) {
                sent_up_to_ = r.id;
                continue;
            }
            const int mid = publish_row(r);
            if (mid < 0) return;  // this row first, next time
            sent_up_to_ = r.id;
            inflight_[mid] = {r.id, 0};
            held_.push_back(r.id);
            --room;
        }
    }
}

void bridge::queue_messages(std::vector<message> msgs, const request* rq) {
    if (msgs.empty()) return;
    const int64_t now = ata::wall_time();
    const std::size_t first = fresh_.size();
    for (message& m : msgs) {
        fresh_msg f;
        f.row.topic = std::move(m.topic);
        f.row.payload = std::move(m.payload);
        f.row.at = now;
        if (rq != nullptr && !rq->response_topic.empty()) {
            f.row.topic = rq->response_topic;
            f.row.absolute = true;
            f.row.correlation = rq->correlation;
        }
        // Published at once unless older messages wait for their turn.
        if (connected_ && !backlog()) {
            f.mid = publish_row(f.row);
            if (f.mid >= 0) inflight_[f.mid] = {0, fresh_key_ + fresh_.size()};
        }
        fresh_.push_back(std::move(f));
    }
    // Noted at once, so that a bridge killed before the window's commit loses none of them.
    std::vector<const outbox_row*> taken;
    for (std::size_t i = first; i < fresh_.size(); ++i) taken.push_back(&fresh_[i].row);
    box_.note(taken);
    if (!timer_is_running(ack_flush_)) start_timer(ack_flush_, 1);
}

void bridge::publish_status() {
    if (connected_) link_->publish(topic("status"), status_payload(status_), 1, true);
}

void bridge::publish_line(int line) {
    // Nothing is lost by returning here: the state stays in lines_, and on_connected() publishes
    // the configured lines again.
    if (!connected_) return;
    line_status& l = lines_[line];
    l.line = line;
    link_->publish(topic("line/" + std::to_string(line) + "/status"), line_payload(l), 1, true);
}

void bridge::stream_readable(void* self, int events, int fd) {
    if ((events & ATA_EV_READ) == 0) return;
    auto* b = static_cast<bridge*>(self);
    // The extra byte reveals oversized datagrams: recv() cuts them to the buffer size, so n above
    // DATAGRAM_MAX means too long, and the event is counted as bad.
    char buf[ata::events::DATAGRAM_MAX + 1];
    std::vector<message> out;
    // Bounded so that a steady flow of events cannot keep the other callbacks waiting. The
    // messages of the whole batch then go to the outbox in one call.
    for (int i = 0; i < STREAM_BATCH; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) break;
        stream_event e;
        if (static_cast<std::size_t>(n) > ata::events::DATAGRAM_MAX ||
            !read_event(std::string_view(buf, static_cast<std::size_t>(n)), &e)) {
            ++b->fig_.stream_bad;
            continue;
        }
        b->note_event(e, &out);
    }
    b->queue_messages(std::move(out));
}

void bridge::take_datagram(std::string_view bytes) {
    stream_event e;
    if (!read_event(bytes, &e)) {
        ++fig_.stream_bad;
        return;
    }
    std::vector<message> out;
    note_event(e, &out);
    queue_messages(std::move(out));
}

void bridge::note_event(const stream_event& e, std::vector<message>* out) {
    using ata::events::kind;
    ++fig_.events_received;
    last_event_ms_ = ata::now_ms();
    fig_.last_event_wall = ata::wall_time();
    const bool was_seen = status_.daemon_seen;
    status_.daemon_seen = true;
    if (e.boot != boot_) {
        if (boot_ != 0) dropped_base_ += dropped_now_;
        boot_ = e.boot;
        last_seq_ = 0;
        dropped_now_ = 0;
        last_module_state_.clear();
    }
    if (last_seq_ != 0 && e.seq > last_seq_ + 1) fig_.stream_lost += e.seq - last_seq_ - 1;
    if (e.seq > last_seq_) last_seq_ = e.seq;
    if (e.dropped > dropped_now_) dropped_now_ = e.dropped;
    fig_.daemon_dropped = dropped_base_ + dropped_now_;
    bool publish = true, status_changed = !was_seen;
    switch (e.kind) {
        case kind::line_state: {
            const int line = static_cast<int>(e.number("line", -1));
            const std::string* state = e.get("state");
            if (line < 0 || line > 7 || state == nullptr) break;
            lines_[line].state = *state;
            fig_.line_busy[line] = line_busy(*state) ? 1 : 0;
            publish_line(line);
            break;
        }
        case kind::module_state: {
            const std::string* state = e.get("state");
            if (state == nullptr) break;
            if (*state == "GSM INIT STATE" && !last_module_state_.empty() &&
                last_module_state_ != *state)
                ++fig_.module_restarts;
            last_module_state_ = *state;
            status_.module_state = *state;
            status_changed = true;
            break;
        }
        case kind::registration: {
            const int stat = static_cast<int>(e.number("stat", -1));
            const std::string text = registration_text(stat);
            publish = text != status_.registration;
            status_changed = publish;
            status_.registration = text;
            fig_.registration = text;
            fig_.registered = e.number("registered", 0) == 1 ? 1 : 0;
            break;
        }
        case kind::signal: {
            // The first value the stream tells is an event even when the store told it before.
            const int rssi = static_cast<int>(e.number("rssi", -1));
            publish = rssi != status_.rssi || !signal_told_;
            signal_told_ = true;
            status_changed = publish;
            status_.rssi = rssi;
            fig_.rssi = rssi;
            if (const std::string* csq = e.get("csq")) status_.signal = *csq;
            break;
        }
        case kind::sim:
            if (const std::string* s = e.get("state")) status_.sim = fig_.sim = *s;
            status_changed = true;
            break;
        case kind::module:
            if (const std::string* s = e.get("imei")) status_.imei = *s;
            status_changed = true;
            break;
        case kind::stats:
            publish = false;
            fig_.daemon_queue = e.number("queue", -1);
            fig_.gsm_chores = e.number("gsm_chores", -1);
            fig_.gsm_calls = e.number("gsm_calls", -1);
            fig_.store_pending = e.number("store_pending", -1);
            break;
        case kind::call_end: {
            // The record reaches the store from the daemon's timer: read it a moment later, and
            // again until the record of the id told is there.
            const int64_t id = e.number("record_id", 0);
            if (id > record_wanted_) {
                record_wanted_ = id;
                record_wanted_ms_ = ata::now_ms();
            }
            if (!timer_is_running(records_)) start_timer(records_, 1);
            break;
        }
        case kind::sms:
            ++fig_.sms_received;
            break;
        case kind::call_start:
        case kind::call_answer:
        case kind::ussd:
            break;
    }
    if (status_changed) publish_status();
    if (publish) out->push_back(event_message(e, ata::wall_time()));
}

void bridge::on_message(const mqtt_message& m) {
    if (!connected_) return;
    // Home Assistant came (back): its entities are told again.
    if (!cfg_.discovery.empty() && m.topic == cfg_.discovery + "/status") {
        if (m.payload == "online") publish_discovery();
        return;
    }
    // Only our own command topic counts: a message for another gateway is none of ours.
    if (m.topic != topic("cmd")) return;
    // An empty payload is the broker's way of clearing a retained message: nothing to answer.
    if (m.payload.empty() && m.oversize == 0) return;
    ++fig_.commands;
    request rq;
    if (topic_name_ok(m.response_topic)) {
        rq.response_topic = std::string(m.response_topic);
        rq.correlation = std::string(m.correlation.substr(0, CORRELATION_MAX));
    }
    fleet_command c;
    if (m.oversize > 0) {
        refuse(c, rq, "larger than " + std::to_string(JSON_MAX) + " bytes (" + std::to_string(m.oversize) + ")");
        return;
    }
    std::string error;
    if (!parse_command(m.payload, &c, &error)) {
        refuse(c, rq, error);
        return;
    }
    // A retained command would run again at every subscription: never carried out, and cleared.
    if (m.retain) {
        refuse(c, rq, "a retained command is not carried out: publish commands without the retain flag");
        link_->publish(topic("cmd"), {}, 1, true);
        return;
    }
    if (!c.id.empty() && c.id != cfg_.id) {
        refuse(c, rq, "for another gateway");
        return;
    }
    const int64_t now = ata::wall_time();
    if (c.have_token) {
        forget_tokens(now);
        auto it = tokens_.find(c.token);
        if (it != tokens_.end()) {
            ++fig_.commands_repeated;
            ATA_LOG(INFO, "command %s: token seen before: answered again, not carried out", c.cmd.c_str());
            std::vector<message> msg;
            msg.push_back({"reply", it->second.reply});
            queue_messages(std::move(msg), &rq);
            return;
        }
    }
    if (cfg_.cmd_max_age > 0 && c.ts >= 0 && (now - c.ts > cfg_.cmd_max_age || c.ts - now > cfg_.cmd_max_age)) {
        refuse(c, rq, "sent at " + std::to_string(c.ts) + ", " + std::to_string(now - c.ts) +
                          " s ago: older than FLEET_CMD_MAX_AGE (" + std::to_string(cfg_.cmd_max_age) + " s)");
        return;
    }
    carry_out(c, rq);
}

void bridge::forget_tokens(int64_t now) {
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        if (it->second.at < now - TOKEN_KEEP_S) it = tokens_.erase(it);
        else ++it;
    }
    // Beyond the bound the oldest go.
    while (tokens_.size() >= TOKENS_MAX) {
        auto oldest = tokens_.begin();
        for (auto it = tokens_.begin(); it != tokens_.end(); ++it)
            if (it->second.at < oldest->second.at) oldest = it;
        tokens_.erase(oldest);
    }
}

void bridge::refuse(const fleet_command& c, const request& rq, const std::string& why) {
    ++fig_.commands_refused;
    if (c.cmd == "sms") ++fig_.sms_refused;
    ATA_LOG_INPUT(ata::log_input::datagram, FAILED, "FAILED: command refused: %s", why.c_str());
    reply(c, rq, false, why);
}

void bridge::carry_out(const fleet_command& c, const request& rq) {
    switch (c.kind) {
        case command_kind::sms:
        case command_kind::ussd: {
            const std::string line = pipe_line(c);
            int fd = ::open(ata::root_path("/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                ++fig_.commands_refused;
                if (c.kind == command_kind::sms) ++fig_.sms_refused;
                reply(c, rq, false, errno == ENXIO ? "the daemon does not read its control pipe"
                                                   : std::string("control pipe: ") + std::strerror(errno), true);
                return;
            }
            const ssize_t n = ::write(fd, line.data(), line.size());
            const int err = errno;
            ::close(fd);
            if (n != static_cast<ssize_t>(line.size())) {
                ++fig_.commands_refused;
                if (c.kind == command_kind::sms) ++fig_.sms_refused;
                reply(c, rq, false, std::string("control pipe: ") + (n < 0 ? std::strerror(err) : "short write"), true);
                return;
            }
            if (c.kind == command_kind::sms) ++fig_.sms_passed;
            reply(c, rq, true, "passed to the daemon", true);
            return;
        }
        case command_kind::reboot: {
            reply(c, rq, true, "rebooting", true);
            flush_window();  // the answer and its token reach the file before the board goes
            const int pid = dev_reboot();
            if (pid < 0) ATA_LOG(FAILED, "FAILED: reboot command: /sbin/reboot did not start");
            return;
        }
        case command_kind::set: {
            std::string why;
            const ata::setting_def* row = ata::match_setting(c.key);
            if (!ata::setting_may_store(c.key, c.value, false, &why)) {
                ++fig_.commands_refused;
                reply(c, rq, false, why, true);
                return;
            }
            // Only the rows marked for it: never the bridge's own connection, a secret or the stream.
            if (row == nullptr || !row->remote || row->secret) {
                ++fig_.commands_refused;
                reply(c, rq, false, c.key + " may not be set over MQTT (only with syscfg on the gateway)", true);
                return;
            }
            if (setsyscfg(c.key.c_str(), c.value.c_str()) != 0) {
                ++fig_.commands_refused;
                reply(c, rq, false, "cannot store " + c.key, true);
                return;
            }
            ATA_LOG(INFO, "setting %s changed by a command", c.key.c_str());
            reply(c, rq, true, "stored " + c.key, true);
            return;
        }
        case command_kind::status:
            publish_status();
            for (const auto& [line, l] : lines_) publish_line(line);
            reply(c, rq, true, status_payload(status_), true);
            return;
    }
}

void bridge::reply(const fleet_command& c, const request& rq, bool ok, const std::string& text, bool remember) {
    std::vector<message> m;
    m.push_back({"reply", reply_payload(c.token, c.have_token, c.cmd, ok, text)});
    if (remember && c.have_token) {
        token_row r{c.token, ata::wall_time(), m.back().payload};
        tokens_[c.token] = r;
        new_tokens_.push_back(std::move(r));
    }
    queue_messages(std::move(m), &rq);
}

int bridge::on_liveness(void* self) {
    auto* b = static_cast<bridge*>(self);
    if (b->status_.daemon_seen && b->last_event_ms_ >= 0 && ata::now_ms() - b->last_event_ms_ >= DAEMON_SILENCE_MS) {
        ATA_LOG(FAILED, "FAILED: no event from the daemon for %d s: taken for not running", DAEMON_SILENCE_MS / 1000);
        b->status_.daemon_seen = false;
        b->publish_status();
    }
    return 0;
}

int bridge::on_refresh(void* self) {
    static_cast<bridge*>(self)->refresh();
    return 0;
}

void bridge::refresh() {
    // What the store holds stands in until the stream tells more.
    bool changed = false;
    auto take = [&changed](std::string* field, const std::string& value) {
        if (value.empty() || *field == value) return;
        *field = value;
        changed = true;
    };
    if (status_.model.empty()) take(&status_.model, setting("GSM_MODEL"));
    if (status_.imei.empty()) take(&status_.imei, setting("GSM_IMEI"));
    if (status_.sim.empty()) take(&status_.sim, setting("GSM_SIM"));
    fig_.sim = status_.sim;
    if (status_.registration.empty()) {
        const std::string s = setting("GSM_STATUS");
        if (!s.empty()) take(&status_.registration, s == "LOGIN" ? "registered" : "not registered");
        if (!s.empty()) fig_.registered = s == "LOGIN" ? 1 : 0;
        fig_.registration = status_.registration;
    }
    const std::string rat = setting("GSM_RAT");
    if (rat != fig_.rat) fig_.rat = rat;
    if (status_.rssi < 0) {
        const std::string csq = setting("GSM_SIGNAL");
        if (!csq.empty() && csq[0] >= '0' && csq[0] <= '9') {
            status_.rssi = fig_.rssi = std::atoi(csq.c_str());
            status_.signal = csq;
            changed = true;
        }
    }
    for (int i = 0; i < cfg_.lines; ++i) {
        const char* v = get_syscfg("STATUS_LINE%d", i);
        const std::string voip = v != nullptr ? v : "";
        fig_.voip[i] = voip;
        if (lines_[i].voip != voip) {
            lines_[i].voip = voip;
            publish_line(i);
        }
    }
    if (changed) publish_status();
    // A changed identity or broker: connect anew.
    if (connected_) {
        bridge_settings s = read_bridge_settings();
        // Settings that no longer allow this connection end it too (connect() says why).
        if (!s.why_not.empty() || (s.id != cfg_.id || s.host != cfg_.host || s.port != cfg_.port ||
                                  s.base != cfg_.base || s.user != cfg_.user ||
                                  s.password != cfg_.password || s.cafile != cfg_.cafile ||
                                  s.insecure != cfg_.insecure)) {
            ATA_LOG(INFO, "broker settings changed: connecting anew");
            link_->publish(topic("status"), offline_payload(cfg_.id), 1, true);
            link_->stop(true);
            connected_ = false;
            fig_.broker_connected = false;
            drop_flight();
            backoff_ms_ = RECONNECT_FIRST_MS;
            connect();
        }
    } else if (!connecting_ && !timer_is_running(reconnect_)) {
        connect();
    }
}

void bridge::read_records() {
    std::vector<call_row> rows;
    std::string error;
    int64_t newest = 0;
    const bool read = read_call_rows(ata::app_syscfg_path(), fig_.calls.last_id, &rows, &newest, &error) == 0;
    // Counted once across restarts: the counts are kept with the last id counted.
    if (read && fig_.calls.count(rows, newest)) box_.save_counters(fig_.calls.saved());
    // A record the daemon told of and has not written yet (its store busy, or a later call's
    // batch): looked for again, for a while.
    if (record_wanted_ == 0 || (read && newest >= record_wanted_)) {
        record_wanted_ = 0;
        return;
    }
    if (ata::now_ms() - record_wanted_ms_ >= RECORD_WAIT_MS) {
        ATA_LOG(INFO, "call record %lld not in the store after %d s: counted when a later read finds it",
                static_cast<long long>(record_wanted_), RECORD_WAIT_MS / 1000);
        record_wanted_ = 0;
        return;
    }
    if (records_ != nullptr && !timer_is_running(records_)) start_timer(records_, 1);
}

std::string bridge::metrics_text() {
    fig_.outbox_depth = box_.depth();
    int64_t oldest = box_.oldest_at();
    for (const fresh_msg& f : fresh_) {
        if (f.acked) continue;
        ++fig_.outbox_depth;
        if (oldest == 0 || f.row.at < oldest) oldest = f.row.at;
    }
    fig_.outbox_oldest_at = oldest;
    fig_.now = ata::wall_time();
    fig_.lines = cfg_.lines;
    fig_.daemon_up = status_.daemon_seen;
    std::string text = exposition(fig_);
    process_exposition(fig_.started_at, &text);
    return text;
}

}  // namespace ata::fleet
