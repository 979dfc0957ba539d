/*
 * Carries events from the daemon's datagram socket to an MQTT broker and commands from the broker
 * back to the device. A datagram is decoded, updates the status and figures in note_event(), and
 * usually becomes a row in the outbox; publish_outbox() sends the rows, and a row is removed only
 * after the broker has acknowledged it. Status, line and discovery documents bypass the outbox as
 * retained messages, since only their latest value matters. Timers drive reconnecting, re-reading
 * of settings and batched removal of rows. start() must come before the rest, because it opens the
 * outbox and creates the timers that the other methods use.
 */
#include "fleet/bridge.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fleet/http.hpp"
#include "platform/call_log.hpp"
#include "platform/log.hpp"
#include "platform/log_input.hpp"
#include "platform/path_root.hpp"
#include "platform/process.hpp"
#include "platform/setting_check.hpp"
#include "platform/startup.hpp"
#include "platform/syscfg.hpp"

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
    // The last colon separates the port: "broker.lan:8883" gives host "broker.lan" and port 8883.
    // Without a colon the default port of the struct stays. Text that is no number becomes port 0,
    // which the check below reports.
    const std::size_t colon = broker.rfind(':');
    s.host = colon == std::string::npos ? broker : broker.substr(0, colon);
    if (colon != std::string::npos) s.port = std::atoi(broker.c_str() + colon + 1);
    s.id = setting("FLEET_ID", setting("GSM_IMEI").c_str());
    s.base = setting("FLEET_TOPIC", "ata");
    // Read directly and not through setting(), which would replace a stored empty value by the
    // fallback and so make it impossible to switch discovery off.
    const char* d = getsyscfg("FLEET_DISCOVERY");
    s.discovery = d != nullptr ? d : "homeassistant";  // empty: no discovery
    s.user = setting("FLEET_USER");
    s.password = setting("FLEET_PASSWORD");
    s.cafile = setting("FLEET_CAFILE");
    s.keepalive = number_setting("FLEET_KEEPALIVE", 30, 5, 3600);
    s.outbox_max = number_setting("FLEET_OUTBOX_MAX", OUTBOX_DEFAULT_MAX, 100, 1000000);
    s.lines = number_setting("TELPORT", 4, 0, 8);
    // The first failing check supplies the reason, and an empty why_not is what callers take as
    // "usable". The id and base checks matter because both become parts of each topic, where '+'
    // and '#' are MQTT wildcards.
    if (s.host.empty()) s.why_not = "FLEET_BROKER is not set";
    else if (s.port <= 0 || s.port > 65535) s.why_not = "FLEET_BROKER has no usable port";
    else if (s.id.empty()) s.why_not = "no FLEET_ID, and the module's serial number (GSM_IMEI) is not known yet";
    else if (!topic_level_ok(s.id)) s.why_not = "FLEET_ID may not hold '/', '+', '#' or control characters";
    else if (!topic_base_ok(s.base)) s.why_not = "FLEET_TOPIC may not hold '+', '#', empty levels or control characters";
    else if (!s.discovery.empty() && !topic_base_ok(s.discovery)) s.why_not = "FLEET_DISCOVERY is no topic";
    return s;
}

// The factory gets this while the members after link_ are not yet constructed, so it may keep the
// pointer but must not call back into the bridge.
bridge::bridge(std::unique_ptr<mqtt_link> (*make_link)(mqtt_events*)) : link_(make_link(this)) {
    status_.version = ATA_VERSION;
}

// Releases the timers, the socket and the metrics port only. Publishing the offline status and
// closing the outbox is the work of stop().
bridge::~bridge() {
    for (timer_handle t : {reconnect_, refresh_, ack_flush_, records_}) destroy_timer(t);
    if (stream_fd_ >= 0) ::close(stream_fd_);
    http_close();
}

int bridge::start() {
    // The stream's socket: the daemon sends to it, whoever binds it first after a restart.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = ata::root_path(ata::events::SOCKET_PATH);
    // The >= keeps one byte of the zeroed sun_path for the terminating zero, so a path exactly as
    // long as the array is refused.
    if (path.size() >= sizeof a.sun_path) {
        ATA_LOG(2, "FAILED: stream socket path %s too long", path.c_str());
        return -1;
    }
    std::memcpy(a.sun_path, path.data(), path.size());
    make_dirs(path);
    // Datagrams keep one event per recv(), and the non-blocking mode lets stream_readable() read
    // until the socket is empty. The name is unlinked before the bind because a socket file left
    // by an earlier run would make bind() fail with EADDRINUSE.
    stream_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (stream_fd_ < 0 || ::bind(stream_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ATA_LOG(1, "SYS ERROR: %m");
        ATA_LOG(2, "FAILED: cannot bind the event stream socket %s", path.c_str());
        return -1;
    }
    // Asks for 1048576 bytes. The result is not checked, because the socket also works with the
    // size it has.
    int big = 1 << 20;
    ::setsockopt(stream_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    register_sock(stream_fd_, 1, this, stream_readable);

    const std::string box = ata::root_path(OUTBOX_PATH);
    make_dirs(box);
    std::string error;
    if (box_.open(box, &error) != 0) {
        ATA_LOG(2, "FAILED: outbox %s", error.c_str());
        return -1;
    }
    fig_.outbox_depth = box_.depth();
    if (fig_.outbox_depth > 0) ATA_LOG(4, "outbox holds %lld messages from before", static_cast<long long>(fig_.outbox_depth));

    // All four timers must exist before the first connect(), whose failure path arms reconnect_.
    // Here only refresh_ is started; the others are started when there is work for them:
    // reconnect_ by schedule_reconnect(), ack_flush_ by on_acked() and records_ by a call_end
    // event.
    reconnect_ = create_timer(RECONNECT_FIRST_MS, this, on_reconnect);
    refresh_ = create_timer(REFRESH_MS, this, on_refresh);
    ack_flush_ = create_timer(ACK_FLUSH_MS, this, on_ack_flush);
    records_ = create_timer(1500, this, [](void* self) {
        static_cast<bridge*>(self)->read_records();
        return 0;
    });
    const std::string port = setting("FLEET_METRICS_PORT");
    if (!port.empty())
        http_listen(setting("FLEET_METRICS_ADDR", "127.0.0.1"), std::atoi(port.c_str()),
                    [](void* self) { return static_cast<bridge*>(self)->metrics_text(); }, this);
    // With nothing connected and reconnect_ idle, this refresh() already makes the first
    // connection attempt. The connect() below returns at once when that attempt is under way.
    refresh();
    read_records();
    start_timer(refresh_, -1);
    connect();
    return 0;
}

void bridge::stop() {
    // Set first, so that a loss reported while the link is being stopped cannot arm the reconnect
    // timer or open a new connection.
    stopping_ = true;
    // Rows acknowledged but still waiting for the flush timer must go before the outbox closes, or
    // they would be published again after the next start.
    flush_acked();
    if (connected_) {
        status_.online = false;
        // Sent explicitly because a broker discards the Last Will on a clean disconnect; without
        // this the retained status would still say online.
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
    // Settings are read anew for each attempt, so a corrected value takes effect without a
    // restart.
    bridge_settings s = read_bridge_settings();
    if (!s.why_not.empty()) {
        // The same reason is logged once, not at each attempt. Setting the back-off to REFRESH_MS
        // each time cancels the doubling in schedule_reconnect(), so unusable settings are tried
        // again every 5 seconds.
        if (s.why_not != last_why_) ATA_LOG(2, "FAILED: not connecting: %s", s.why_not.c_str());
        last_why_ = s.why_not;
        backoff_ms_ = REFRESH_MS;
        schedule_reconnect();
        return;
    }
    last_why_.clear();
    // Must come before the topic() calls below, which build the will's topic from cfg_. Until this
    // point cfg_ still describes the previous connection.
    cfg_ = s;
    status_.id = cfg_.id;
    mqtt_options o;
    o.host = cfg_.host;
    o.port = cfg_.port;
    o.client_id = "atafleet-" + cfg_.id;
    o.user = cfg_.user;
    o.password = cfg_.password;
    o.cafile = cfg_.cafile;
    o.keepalive = cfg_.keepalive;
    o.will_topic = topic("status");
    o.will_payload = offline_payload(cfg_.id);
    std::string error;
    if (!link_->start(o, &error)) {
        ATA_LOG(2, "FAILED: broker %s:%d: %s", cfg_.host.c_str(), cfg_.port, error.c_str());
        schedule_reconnect();
        return;
    }
    // A successful start() only means that the attempt is under way. on_connected() or on_lost()
    // clears the flag; until then connect() does nothing.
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
    ATA_LOG(4, "broker %s:%d: connected as %s", cfg_.host.c_str(), cfg_.port, cfg_.id.c_str());
    link_->subscribe(topic("cmd"), 1);
    // The retained online status replaces the offline one that the will or an earlier stop() may
    // have left at the broker.
    status_.online = true;
    publish_status();
    for (int i = 0; i < cfg_.lines; ++i) publish_line(i);
    if (!cfg_.discovery.empty())
        for (const message& m : discovery_messages(cfg_.discovery, cfg_.base, cfg_.id, cfg_.lines))
            link_->publish(m.topic, m.payload, 1, true);
    // Message ids from an earlier connection mean nothing now. Going back to row 0 publishes again
    // whatever is still in the outbox, so a row whose acknowledgement was lost can arrive twice,
    // but none is skipped.
    inflight_.clear();
    sent_up_to_ = 0;
    publish_outbox();
}

void bridge::on_lost(const std::string& why) {
    // Kept before the flags are cleared, to tell a broken connection from an attempt that never
    // succeeded.
    const bool was = connected_;
    connected_ = connecting_ = false;
    fig_.broker_connected = false;
    inflight_.clear();
    // Only unacknowledged rows are forgotten above; those already acknowledged are removed now, so
    // the next connection does not send them again.
    flush_acked();
    if (was) ATA_LOG(2, "FAILED: broker %s:%d: connection lost: %s", cfg_.host.c_str(), cfg_.port, why.c_str());
    else ATA_LOG(2, "FAILED: broker %s:%d: %s; again in %d s", cfg_.host.c_str(), cfg_.port, why.c_str(), backoff_ms_ / 1000);
    // Called after the log line, because it doubles backoff_ms_ and the log would otherwise name
    // the wrong delay.
    schedule_reconnect();
}

void bridge::on_acked(int mid) {
    auto it = inflight_.find(mid);
    if (it == inflight_.end()) {
        ++fig_.published;  // a retained status or discovery document
        return;
    }
    // The row is not deleted here but collected, so that one outbox operation removes all rows
    // acknowledged within ACK_FLUSH_MS.
    acked_.push_back(it->second);
    inflight_.erase(it);
    ++fig_.published;
    if (!timer_is_running(ack_flush_)) start_timer(ack_flush_, 1);
}

int bridge::on_ack_flush(void* self) {
    auto* b = static_cast<bridge*>(self);
    b->flush_acked();
    // The acknowledgements have made room in the window, so the next rows go out here. This is
    // what keeps a long backlog moving when no new events arrive.
    b->publish_outbox();
    return 0;
}

void bridge::flush_acked() {
    if (acked_.empty()) return;
    box_.remove(acked_);
    acked_.clear();
    fig_.outbox_depth = box_.depth();
}

void bridge::publish_outbox() {
    if (!connected_) return;
    // Limits the rows awaiting acknowledgement: with 97 in flight, at most 3 more are read and
    // sent.
    const int room = OUTBOX_WINDOW - static_cast<int>(inflight_.size());
    if (room <= 0) return;
    for (const outbox_row& r : box_.after(sent_up_to_, room)) {
        const int mid = link_->publish(topic(r.topic), r.payload, 1, false);
        // sent_up_to_ has not moved past this row, so a refused publish leaves it to be taken
        // first next time.
        if (mid < 0) return;
        inflight_[mid] = r.id;
        sent_up_to_ = r.id;
    }
}

void bridge::queue_messages(std::vector<message> msgs) {
    if (msgs.empty()) return;
    // Messages are stored before any attempt to send, even while connected. Offline,
    // publish_outbox() does nothing and the rows wait for on_connected().
    box_.add(msgs, cfg_.outbox_max > 0 ? cfg_.outbox_max : OUTBOX_DEFAULT_MAX);
    fig_.outbox_depth = box_.depth();
    fig_.outbox_dropped = box_.dropped();
    publish_outbox();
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
    status_.daemon_seen = true;
    // A new boot value means that the daemon's counters start over. Its old drop count moves into
    // the base so the total never falls: 7 dropped before and 2 after the change give 9. The
    // sequence restarts too, so the jump is not counted as loss.
    if (e.boot != boot_) {
        if (boot_ != 0) dropped_base_ += dropped_now_;
        boot_ = e.boot;
        last_seq_ = 0;
        dropped_now_ = 0;
        last_module_state_.clear();
    }
    // A gap in the numbers is events that never arrived: 14 after 10 adds 3. Zero means that no
    // event of this boot was seen yet, so joining a running daemon counts nothing as lost.
    if (last_seq_ != 0 && e.seq > last_seq_ + 1) fig_.stream_lost += e.seq - last_seq_ - 1;
    if (e.seq > last_seq_) last_seq_ = e.seq;
    if (e.dropped > dropped_now_) dropped_now_ = e.dropped;
    fig_.daemon_dropped = dropped_base_ + dropped_now_;
    bool publish = true, status_changed = false;
    switch (e.kind) {
        case kind::line_state: {
            const int line = static_cast<int>(e.number("line", -1));
            const std::string* state = e.get("state");
            // Leaving the switch here skips only the line's status; publish is still true, so the
            // event itself goes to the outbox.
            if (line < 0 || line > 7 || state == nullptr) break;
            lines_[line].state = *state;
            fig_.line_busy[line] = line_busy(*state) ? 1 : 0;
            publish_line(line);
            break;
        }
        case kind::module_state: {
            const std::string* state = e.get("state");
            if (state == nullptr) break;
            // Counts entering the init state from a different known state. The first state seen
            // after a boot change and a repeated init state do not count.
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
            // A registration whose text has not changed goes neither to the outbox nor to the
            // status topic; the figures below are updated regardless.
            publish = text != status_.registration;
            status_changed = publish;
            status_.registration = text;
            fig_.registration_stat = stat;
            fig_.registered = e.number("registered", 0) == 1 ? 1 : 0;
            break;
        }
        case kind::signal: {
            const int rssi = static_cast<int>(e.number("rssi", -1));
            // Signal reports follow the same rule: an event with the rssi already known is not
            // passed on.
            publish = rssi != status_.rssi;
            status_changed = publish;
            status_.rssi = rssi;
            fig_.rssi = rssi;
            if (const std::string* csq = e.get("csq")) status_.signal = *csq;
            break;
        }
        case kind::sim:
            if (const std::string* s = e.get("state")) status_.sim = *s;
            status_changed = true;
            break;
        case kind::module:
            if (const std::string* s = e.get("imei")) status_.imei = *s;
            status_changed = true;
            break;
        case kind::stats:
            // These numbers only feed the metrics; -1 stands for a field the event lacks.
            publish = false;
            fig_.daemon_queue = e.number("queue", -1);
            fig_.gsm_chores = e.number("gsm_chores", -1);
            fig_.gsm_calls = e.number("gsm_calls", -1);
            fig_.store_pending = e.number("store_pending", -1);
            break;
        case kind::call_end:
            // The record reaches the store from the daemon's timer: read it a moment later.
            if (!timer_is_running(records_)) start_timer(records_, 1);
            break;
        case kind::call_start:
        case kind::call_answer:
        case kind::sms:
        case kind::ussd:
            break;
    }
    if (status_changed) publish_status();
    if (publish) out->push_back(event_message(e, ata::wall_time()));
}

void bridge::on_message(std::string_view t, std::string_view payload) {
    // Only our own command topic counts: a message for another gateway is none of ours.
    if (!connected_ || t != topic("cmd")) return;
    ++fig_.commands;
    fleet_command c;
    std::string error;
    if (!parse_command(payload, &c, &error)) {
        ++fig_.commands_refused;
        ATA_LOG_INPUT(ata::log_input::datagram, 2, "FAILED: command refused: %s", error.c_str());
        // c holds whatever was parsed before the failure, and the reply takes its token and
        // command name from it.
        reply(c, false, error);
        return;
    }
    // A command without an id is accepted, since it already arrived on this gateway's own topic.
    if (!c.id.empty() && c.id != cfg_.id) {
        ++fig_.commands_refused;
        reply(c, false, "for another gateway");
        return;
    }
    carry_out(c);
}

void bridge::carry_out(const fleet_command& c) {
    switch (c.kind) {
        case command_kind::sms:
        case command_kind::ussd: {
            const std::string line = pipe_line(c);
            // Without O_NONBLOCK, opening a pipe that nobody reads would block the whole bridge.
            // With it, open() fails at once with ENXIO, which gets its own wording below.
            int fd = ::open(ata::root_path("/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                ++fig_.commands_refused;
                reply(c, false, errno == ENXIO ? "the daemon does not read its control pipe"
                                               : std::string("control pipe: ") + std::strerror(errno));
                return;
            }
            const ssize_t n = ::write(fd, line.data(), line.size());
            // Saved before close(), which may overwrite errno.
            const int err = errno;
            ::close(fd);
            if (n != static_cast<ssize_t>(line.size())) {
                ++fig_.commands_refused;
                reply(c, false, std::string("control pipe: ") + (n < 0 ? std::strerror(err) : "short write"));
                return;
            }
            // Confirms only that the line was written to the pipe, not that the daemon carried it
            // out.
            reply(c, true, "passed to the daemon");
            return;
        }
        case command_kind::reboot: {
            // Queued before the reboot starts, so the answer is in the outbox even if the
            // connection ends before it is sent.
            reply(c, true, "rebooting");
            const int pid = dev_reboot();
            if (pid < 0) ATA_LOG(2, "FAILED: reboot command: /sbin/reboot did not start");
            return;
        }
        case command_kind::set: {
            std::string why;
            // The check comes before the write, so a refused key or value never reaches the store
            // and the sender gets the reason.
            if (!ata::setting_may_store(c.key, c.value, false, &why)) {
                ++fig_.commands_refused;
                reply(c, false, why);
                return;
            }
            if (setsyscfg(c.key.c_str(), c.value.c_str()) != 0) {
                ++fig_.commands_refused;
                reply(c, false, "cannot store " + c.key);
                return;
            }
            ATA_LOG(4, "setting %s changed by a command", c.key.c_str());
            reply(c, true, "stored " + c.key);
            return;
        }
        case command_kind::status:
            publish_status();
            for (const auto& [line, l] : lines_) publish_line(line);
            reply(c, true, status_payload(status_));
            return;
    }
}

void bridge::reply(const fleet_command& c, bool ok, const std::string& text) {
    std::vector<message> m;
    // Replies go through the outbox like events, so one produced just before a connection loss is
    // sent after the reconnect.
    m.push_back({"reply", reply_payload(c.token, c.have_token, c.cmd, ok, text)});
    queue_messages(std::move(m));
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
    // The store fills only fields that are still empty, so it does not overwrite what the stream
    // has reported.
    if (status_.model.empty()) take(&status_.model, setting("GSM_MODEL"));
    if (status_.imei.empty()) take(&status_.imei, setting("GSM_IMEI"));
    if (status_.sim.empty()) take(&status_.sim, setting("GSM_SIM"));
    if (status_.registration.empty()) {
        const std::string s = setting("GSM_STATUS");
        if (!s.empty()) take(&status_.registration, s == "LOGIN" ? "registered" : "not registered");
        if (!s.empty()) fig_.registered = s == "LOGIN" ? 1 : 0;
    }
    if (status_.rssi < 0) {
        const std::string csq = setting("GSM_SIGNAL");
        // A negative rssi means not known yet. The digit check keeps other text from being read as
        // 0, and atoi() stops at the first non-digit, so "17,99" gives 17.
        if (!csq.empty() && csq[0] >= '0' && csq[0] <= '9') {
            status_.rssi = fig_.rssi = std::atoi(csq.c_str());
            status_.signal = csq;
            changed = true;
        }
    }
    for (int i = 0; i < cfg_.lines; ++i) {
        // The VoIP state of a line comes only from the store, so it is compared on each refresh
        // and published when it differs.
        const char* v = get_syscfg("STATUS_LINE%d", i);
        const std::string voip = v != nullptr ? v : "";
        if (lines_[i].voip != voip) {
            lines_[i].voip = voip;
            publish_line(i);
        }
    }
    if (changed) publish_status();
    // A changed identity or broker: connect anew.
    if (connected_) {
        bridge_settings s = read_bridge_settings();
        // Reconnects only when the new settings are usable; otherwise the present connection stays
        // as it is.
        if (s.why_not.empty() && (s.id != cfg_.id || s.host != cfg_.host || s.port != cfg_.port ||
                                  s.base != cfg_.base || s.user != cfg_.user ||
                                  s.password != cfg_.password || s.cafile != cfg_.cafile)) {
            ATA_LOG(4, "broker settings changed: connecting anew");
            // Must be sent before connect() replaces cfg_, so that the offline mark lands on the
            // old topic.
            link_->publish(topic("status"), offline_payload(cfg_.id), 1, true);
            link_->stop(true);
            // Cleared by hand, because connect() returns at once while it is set.
            connected_ = false;
            fig_.broker_connected = false;
            inflight_.clear();
            backoff_ms_ = RECONNECT_FIRST_MS;
            connect();
        }
    } else if (!connecting_ && !timer_is_running(reconnect_)) {
        // Reached only when no attempt is under way and no retry is armed, so a refresh does not
        // cut the back-off short.
        connect();
    }
}

void bridge::read_records() {
    std::vector<ata::call_record> rows;
    std::string error;
    // A negative newest_start, meaning no record counted yet, becomes 0 and asks for the whole
    // log. A failed read leaves the figures alone, so the next read starts from the same point.
    const int64_t since = fig_.calls.newest_start < 0 ? 0 : fig_.calls.newest_start;
    if (ata::call_log_read(ata::app_syscfg_path(), since, &rows, &error) != 0) return;
    fig_.calls.count(rows);
}

std::string bridge::metrics_text() {
    // Metrics can still be requested after stop() has closed the outbox, hence the check.
    fig_.outbox_depth = box_.is_open() ? box_.depth() : 0;
    return exposition(fig_);
}

}  // namespace ata::fleet
