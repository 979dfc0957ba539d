/*
 * Runs one MQTT connection at a time on libmosquitto from the framework's event loop, without a
 * thread of its own. The library's callbacks only append to pending_. Each entry point (socket
 * event, timer, publish, subscribe) first makes its library call, then after_call() turns the
 * queue into mqtt_events calls, then pump() writes what is left and renews the socket watch. A
 * loss ends in lose(), which closes the client before it tells the listener. start() must come
 * first. The choice between v5 and 3.1.1 outlives a connection, so that a fallback takes effect at
 * the next start().
 */
#include "fleet/mqtt.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/framework.hpp"
#include "util/log.hpp"

namespace ata::fleet {
namespace {

constexpr int MISC_MS = 1000;   // keep-alive and retries of the library
constexpr int INFLIGHT = 100;
constexpr std::size_t PACKET_OVERHEAD = 1024;  // fixed header, topic, properties
constexpr std::size_t RESPONSE_MAX = 256;      // a longer response topic is refused as one

// What the library told us inside one of its calls, handed on once it has returned.
struct told {
    // acked stands for the library's publish callback, and its code is the message id. For
    // connected, refused and lost, code is the library's result, and for message it stays 0.
    enum class what { connected, refused, lost, message, acked };
    what w;
    int code = 0;
    std::string topic = {}, payload = {};
    bool retain = false;
    std::size_t oversize = 0;
    std::string response = {}, correlation = {};
};

// mosq_ is null whenever there is no client, and nearly every method tests it first. Any call that
// reaches after_call() may run a handler that stops the link, so mosq_ has to be tested again
// after it.
class link final : public mqtt_link {
public:
    explicit link(mqtt_events* e) : events_(e) {
        // The library is initialised once per process, however many links are made.
        static bool library = false;
        if (!library) {
            mosquitto_lib_init();
            library = true;
        }
        misc_ = create_timer(MISC_MS, this, [](void* self) {
            static_cast<link*>(self)->misc();
            return 0;
        });
    }
    ~link() override {
        // Closing stops the timer, so it comes before the timer is destroyed.
        close_now();
        destroy_timer(misc_);
    }

    bool start(const mqtt_options& o, std::string* error) override {
        close_now();
        // A fallback to 3.1.1 is remembered per host: the same host keeps v5_ false on the next
        // start, a different one is tried with v5 again.
        if (o.host != host_) v5_ = true;  // another broker may have what the last lacked
        host_ = o.host;
        max_payload_ = o.max_payload;
        mosq_ = mosquitto_new(o.client_id.c_str(), o.clean, this);
        if (mosq_ == nullptr) {
            *error = "cannot make a client";
            return false;
        }
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, v5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
        // The callbacks carry no state, so each gets the link back through the pointer given to
        // mosquitto_new.
        mosquitto_connect_v5_callback_set(mosq_, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<link*>(self)->note({rc == 0 ? told::what::connected : told::what::refused, rc});
        });
        mosquitto_disconnect_v5_callback_set(mosq_, [](mosquitto*, void* self, int rc, const mosquitto_property*) {
            static_cast<link*>(self)->note({told::what::lost, rc});
        });
        mosquitto_publish_v5_callback_set(mosq_, [](mosquitto*, void* self, int mid, int, const mosquitto_property*) {
            static_cast<link*>(self)->note({told::what::acked, mid});
        });
        mosquitto_message_v5_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m,
                                                    const mosquitto_property* props) {
            static_cast<link*>(self)->message(m, props);
        });
        // Bounds the QoS 1 messages sent and not yet acknowledged at one time; further ones wait
        // inside the library.
        mosquitto_max_inflight_messages_set(mosq_, INFLIGHT);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        // Each step below runs only if the earlier ones succeeded, so the first error is the one
        // that reaches *error. Login, TLS and will have to be set before the connect, which uses
        // them.
        int rc = MOSQ_ERR_SUCCESS;
        if (!o.user.empty())
            rc = mosquitto_username_pw_set(mosq_, o.user.c_str(),
                                           o.password.empty() ? nullptr : o.password.c_str());
        if (rc == MOSQ_ERR_SUCCESS && !o.cafile.empty())
            rc = mosquitto_tls_set(mosq_, o.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS && !o.will_topic.empty())
            rc = mosquitto_will_set(mosq_, o.will_topic.c_str(), static_cast<int>(o.will_payload.size()),
                                    o.will_payload.data(), 1, true);
        // With the default max_payload of 4096 the broker is told 4096 + 1024 = 5120 bytes. The
        // expiry is sent only for a kept session, since in v5 a session without one ends with its
        // connection.
        mosquitto_property* props = nullptr;
        if (v5_) {
            // Room for the topic and the properties besides the largest payload taken.
            mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                         static_cast<uint32_t>(o.max_payload + PACKET_OVERHEAD));
            if (!o.clean)
                mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                             static_cast<uint32_t>(o.session_expiry_s));
        }
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_connect_bind_v5(mosq_, o.host.c_str(), o.port, o.keepalive, nullptr, props);
        // The property list stays ours, so it is freed whether the connect worked or not.
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            // Also clears whatever the callbacks had noted, so a failed start is told by the
            // return value alone and not by on_lost as well.
            close_now();
            return false;
        }
        // The socket may be up by now, but connected_ waits for the broker's CONNACK. Until then
        // misc() compares the clock with deadline_.
        connected_ = false;
        deadline_ = ata::now_ms() + o.connect_timeout_ms;
        watch();
        start_timer(misc_, -1);
        pump();
        return true;
    }

    int publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                std::string_view correlation) override {
        // Refused until the CONNACK has been handled, even though the library itself would already
        // queue the message.
        if (mosq_ == nullptr || !connected_) return -1;
        int mid = 0;
        mosquitto_property* props = nullptr;
        if (v5_ && !correlation.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          static_cast<uint16_t>(correlation.size()));
        int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), qos, retain, props);
        mosquitto_property_free_all(&props);
        after_call();
        if (rc != MOSQ_ERR_SUCCESS) return -1;
        ++in_flight_;
        pump();
        return mid;
    }

    bool subscribe(const std::string& topic, int qos) override {
        // Needs only a client, not a finished connection, unlike publish().
        if (mosq_ == nullptr) return false;
        // On v5 the retain flag is kept as published, so that a retained message shows as one.
        int rc = v5_ ? mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), qos,
                                              MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr)
                     : mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
        after_call();
        pump();
        return rc == MOSQ_ERR_SUCCESS;
    }

    void stop(bool clean) override {
        if (mosq_ == nullptr) return;
        // The DISCONNECT has to be written before the client is destroyed. Without it the broker
        // takes the end for a loss and publishes the will. Neither way calls on_lost, as the
        // caller asked for the end.
        if (clean && connected_) {
            mosquitto_disconnect(mosq_);
            mosquitto_loop_write(mosq_, 1);
        }
        close_now();
    }

    int in_flight() const override { return in_flight_; }
    int protocol() const override { return v5_ ? 5 : 4; }

private:
    // Runs inside a library call, where a handler that closed the link would destroy the client
    // under the library's feet. Hence it only queues.
    void note(told t) { pending_.push_back(std::move(t)); }

    // A payload above the bound is not copied: only its size is told.
    void message(const mosquitto_message* m, const mosquitto_property* props) {
        told t{told::what::message, 0};
        t.topic = m->topic != nullptr ? m->topic : "";
        t.retain = m->retain;
        const auto len = static_cast<std::size_t>(m->payloadlen > 0 ? m->payloadlen : 0);
        if (len > max_payload_) t.oversize = len;
        else if (len > 0) t.payload.assign(static_cast<const char*>(m->payload), len);
        // The library allocates the strings it reads out of the properties, so they are copied and
        // freed here. A response topic is cut at 257 bytes: one of 300 arrives as 257, which the
        // listener can still tell from a permitted 256.
        char* response = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) != nullptr &&
            response != nullptr) {
            t.response.assign(response, std::min<std::size_t>(std::strlen(response), RESPONSE_MAX + 1));
        }
        std::free(response);
        void* data = nullptr;
        uint16_t data_len = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &data_len, false) != nullptr &&
            data != nullptr)
            t.correlation.assign(static_cast<const char*>(data), data_len);
        std::free(data);
        note(std::move(t));
    }

    // Adds the step and the number to the text, so a read that failed with 7 ends in "(read 7)".
    static std::string why(int rc, const char* step) {
        // The library's own text table lacks this one.
        if (rc == MOSQ_ERR_KEEPALIVE) return "no answer from the broker within the keep-alive";
        const char* text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        return std::string(text) + " (" + step + " " + std::to_string(rc) + ")";
    }

    // Registers a socket once, when its number differs from the one watched. close_now() sets fd_
    // back to -1, because a new connection may get the same number and must be registered again.
    void watch() {
        const int fd = mosquitto_socket(mosq_);
        if (fd >= 0 && fd != fd_) register_sock(fd, 1, this, [](void* self, int ev, int) {
            auto* l = static_cast<link*>(self);
            // An event for writing alone needs no read. One that also carries data or an error
            // goes to readable(), which ends in pump() anyway.
            if ((ev & ATA_EV_WRITE) != 0 && (ev & (ATA_EV_READ | ATA_EV_ERROR)) == 0) {
                l->pump();
                return;
            }
            l->readable(ev);
        });
        fd_ = fd;
    }

    void readable(int ev) {
        if (mosq_ == nullptr || (ev & (ATA_EV_READ | ATA_EV_ERROR)) == 0) return;
        int rc = mosquitto_loop_read(mosq_, 1);
        // Only the first reason is kept, as later errors tend to be consequences of it.
        // after_call() then delivers the messages read before the failure and reports the loss
        // last.
        if (rc != MOSQ_ERR_SUCCESS && lost_why_.empty()) lost_why_ = why(rc, "read");
        after_call();
        pump();
    }

    void pump() {
        if (mosq_ == nullptr) return;
        if (mosquitto_want_write(mosq_)) {
            int rc = mosquitto_loop_write(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS && lost_why_.empty())
                lost_why_ = why(rc, "write");
            after_call();
        }
        // after_call() may have closed the link, and a null client must not reach the library.
        if (mosq_ == nullptr) return;
        watch();
        // The loop says when the socket takes more: nothing polls for it.
        ata::watch_writable(fd_, mosquitto_want_write(mosq_));
    }

    void misc() {
        if (mosq_ == nullptr) return;
        // The connect timeout is checked only on this timer, so the loss is told at the first tick
        // at or after the deadline.
        if (!connected_ && ata::now_ms() >= deadline_) {
            lose("no answer from the broker");
            return;
        }
        int rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN && lost_why_.empty())
            lost_why_ = why(rc, "misc");
        // This result says only that there is no socket, so it gets a plain text and never
        // replaces a reason found earlier.
        if (rc == MOSQ_ERR_NO_CONN && lost_why_.empty()) lost_why_ = "connection lost";
        after_call();
        pump();
    }

    // Hands on what the library told, then a loss it reported by its result alone.
    void after_call() {
        // The queue is swapped out first because a handler may call publish() or subscribe(),
        // which come back into this method. They then find only what is new, and the vector being
        // walked does not change.
        std::vector<told> now;
        now.swap(pending_);
        for (told& t : now) {
            // A handler may have stopped the link; the rest of the old connection's events is then
            // dropped.
            if (mosq_ == nullptr) return;
            switch (t.w) {
                case told::what::connected:
                    connected_ = true;
                    events_->on_connected();
                    continue;
                case told::what::refused:
                    // Code 1 is how a 3.1.1 CONNACK refuses the protocol version, the other
                    // constant how a v5 one does. The attempt still counts as lost, and the
                    // caller's next start() to this host uses 3.1.1.
                    if (v5_ && (t.code == 1 || t.code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
                        v5_ = false;
                        lose("the broker has no MQTT v5: MQTT 3.1.1 from now on");
                        return;
                    }
                    lose(std::string("refused: ") +
                         (v5_ ? mosquitto_reason_string(t.code) : mosquitto_connack_string(t.code)));
                    return;
                case told::what::lost:
                    // A broker of 3.1.1 only may answer a v5 CONNACK the library cannot read.
                    if (v5_ && !connected_ && t.code == MOSQ_ERR_PROTOCOL) {
                        v5_ = false;
                        lose("the broker has no MQTT v5: MQTT 3.1.1 from now on");
                        return;
                    }
                    lose(t.code == 0 ? std::string("disconnected") : why(t.code, "lost"));
                    return;
                case told::what::message: {
                    // The views point into t, which lives in the local vector, so they hold for
                    // the whole call even if the handler closes the link.
                    mqtt_message m;
                    m.topic = t.topic;
                    m.payload = t.payload;
                    m.retain = t.retain;
                    m.oversize = t.oversize;
                    m.response_topic = t.response;
                    m.correlation = t.correlation;
                    events_->on_message(m);
                    continue;
                }
                case told::what::acked:
                    if (in_flight_ > 0) --in_flight_;
                    events_->on_acked(t.code);
                    continue;
            }
        }
        // Reached only if no queued event ended the connection. A loss known both from a callback
        // and from a result is therefore told once.
        if (mosq_ != nullptr && !lost_why_.empty()) lose(lost_why_);
    }

    // Closes before it calls on_lost, so a handler may call start() right there without its new
    // connection being torn down afterwards.
    void lose(std::string why) {  // a copy: closing clears lost_why_
        close_now();
        events_->on_lost(why);
    }

    // Puts back all state of one connection and may be called when there is none. v5_ and host_
    // are left alone, as start() needs them to remember a fallback.
    void close_now() {
        stop_timer(misc_);
        if (mosq_ != nullptr) mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        fd_ = -1;
        connected_ = false;
        in_flight_ = 0;
        pending_.clear();
        lost_why_.clear();
    }

    // Borrowed, not owned: it must stay alive as long as the link can run.
    mqtt_events* events_;
    mosquitto* mosq_ = nullptr;
    bool v5_ = true;
    std::string host_;
    std::size_t max_payload_ = 4096;
    int fd_ = -1;
    bool connected_ = false;
    int in_flight_ = 0;
    int64_t deadline_ = 0;
    std::string lost_why_;
    std::vector<told> pending_;
    timer_handle misc_ = nullptr;
};

}  // namespace

std::unique_ptr<mqtt_link> mosquitto_link(mqtt_events* events) {
    return std::make_unique<link>(events);
}

}  // namespace ata::fleet
