/*
 * Runs an MQTT client inside the program's own event loop. Socket events and two timers drive the
 * library's read, write and housekeeping steps, and the library's callbacks only queue what they
 * are told. after_call() empties that queue once the library has returned and calls the owner's
 * handlers, which may then publish, subscribe or stop without entering the library from within
 * itself. A connection that fails or ends later, or that is not accepted in time, goes through
 * lose(), which frees the client before it tells the owner.
 */
#include "fleet/mqtt.hpp"

#include <mosquitto.h>

#include <cstring>
#include <vector>

#include "platform/framework.hpp"
#include "platform/log.hpp"

namespace ata::fleet {
namespace {

constexpr int MISC_MS = 1000;   // keep-alive and retries of the library
constexpr int WRITE_MS = 20;    // while the socket has more to take
// QoS 1 messages that may await their acknowledgement at once; the library holds further ones back
// until there is room.
constexpr int INFLIGHT = 100;

// What the library told us inside one of its calls, handed on once it has returned.
struct told {
    enum class what { connected, refused, lost, message, acked };
    what w;
    // The library's result code for connected, refused and lost; the message id for acked.
    int code = 0;
    std::string topic = {}, payload = {};
};

// Without mosq_ there is no client; with mosq_ set and connected_ false the broker's answer is
// awaited; with both set messages can go out. after_call() and pump() can free the client, so
// mosq_ has to be tested again after either before it is used.
class link final : public mqtt_link {
public:
    // The static flag keeps the library's setup to once per process, however many links are made.
    // The timers are only created here; start() and pump() set them going.
    explicit link(mqtt_events* e) : events_(e) {
        static bool library = false;
        if (!library) {
            mosquitto_lib_init();
            library = true;
        }
        misc_ = create_timer(MISC_MS, this, [](void* self) {
            static_cast<link*>(self)->misc();
            return 0;
        });
        write_ = create_timer(WRITE_MS, this, [](void* self) {
            static_cast<link*>(self)->pump();
            return 0;
        });
    }
    // close_now() stops both timers through their handles, so they are destroyed after it.
    ~link() override {
        close_now();
        destroy_timer(misc_);
        destroy_timer(write_);
    }

    bool start(const mqtt_options& o, std::string* error) override {
        // A client from an earlier start() is dropped here without on_lost().
        close_now();
        // true asks for a clean session: the broker keeps no subscriptions for this client, so
        // they must be made again after each on_connected(). this comes back to the callbacks as
        // self.
        mosq_ = mosquitto_new(o.client_id.c_str(), true, this);
        if (mosq_ == nullptr) {
            *error = "cannot make a client";
            return false;
        }
        mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            static_cast<link*>(self)->note({rc == 0 ? told::what::connected : told::what::refused, rc});
        });
        mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
            static_cast<link*>(self)->note({told::what::lost, rc});
        });
        mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
            static_cast<link*>(self)->note({told::what::acked, mid});
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            // The topic and payload belong to the library and are gone after the callback, hence
            // the copies. A message without a payload is handed on with an empty one.
            told t{told::what::message, 0};
            t.topic = m->topic != nullptr ? m->topic : "";
            if (m->payload != nullptr && m->payloadlen > 0)
                t.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
            static_cast<link*>(self)->note(std::move(t));
        });
        mosquitto_max_inflight_messages_set(mosq_, INFLIGHT);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        // Each step runs only if those before it succeeded, so rc holds the first failure. Login,
        // TLS and will have to be set before connecting, since the CONNECT packet carries the
        // login and the will.
        int rc = MOSQ_ERR_SUCCESS;
        if (!o.user.empty())
            rc = mosquitto_username_pw_set(mosq_, o.user.c_str(),
                                           o.password.empty() ? nullptr : o.password.c_str());
        if (rc == MOSQ_ERR_SUCCESS && !o.cafile.empty())
            rc = mosquitto_tls_set(mosq_, o.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS && !o.will_topic.empty())
            rc = mosquitto_will_set(mosq_, o.will_topic.c_str(), static_cast<int>(o.will_payload.size()),
                                    o.will_payload.data(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_connect_async(mosq_, o.host.c_str(), o.port, o.keepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            close_now();
            return false;
        }
        connected_ = false;
        // Until the broker accepts, misc() compares the clock with this deadline once a second, so
        // a timeout of 10000 ms is noticed up to about a second late.
        deadline_ = ata::now_ms() + o.connect_timeout_ms;
        watch();
        start_timer(misc_, -1);
        pump();
        return true;
    }

    int publish(const std::string& topic, std::string_view payload, int qos, bool retain) override {
        // Having a client is not enough: until the broker has accepted, nothing is handed to the
        // library, and the caller keeps the message.
        if (mosq_ == nullptr || !connected_) return -1;
        int mid = 0;
        int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
        after_call();
        if (rc != MOSQ_ERR_SUCCESS) return -1;
        ++in_flight_;
        pump();
        return mid;
    }

    bool subscribe(const std::string& topic, int qos) override {
        if (mosq_ == nullptr) return false;
        int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
        after_call();
        pump();
        return rc == MOSQ_ERR_SUCCESS;
    }

    void stop(bool clean) override {
        if (mosq_ == nullptr) return;
        // DISCONNECT makes the broker discard the will, and the write pushes the packet out before
        // the client is destroyed. Otherwise the socket just closes and the broker publishes the
        // will. Neither way calls on_lost(), as close_now() empties the queue.
        if (clean && connected_) {
            mosquitto_disconnect(mosq_);
            mosquitto_loop_write(mosq_, 1);
        }
        close_now();
    }

    int in_flight() const override { return in_flight_; }

private:
    void note(told t) { pending_.push_back(std::move(t)); }

    static std::string why(int rc, const char* step) {
        // The library's own text table lacks this one.
        if (rc == MOSQ_ERR_KEEPALIVE) return "no answer from the broker within the keep-alive";
        const char* text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        return std::string(text) + " (" + step + " " + std::to_string(rc) + ")";
    }

    void watch() {
        const int fd = mosquitto_socket(mosq_);
        if (fd >= 0 && fd != fd_) register_sock(fd, 1, this, [](void* self, int ev, int) {
            static_cast<link*>(self)->readable(ev);
        });
        fd_ = fd;
    }

    void readable(int ev) {
        // An error is taken to the read step as well, whose result then names the cause. Writing
        // does not depend on this event; pump() and its timer see to it.
        if (mosq_ == nullptr || (ev & (ATA_EV_READ | ATA_EV_ERROR)) == 0) return;
        int rc = mosquitto_loop_read(mosq_, 1);
        // The first reason is kept, as later failures tend to be its consequences; after_call()
        // hands it on.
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
        // after_call() may have closed the client, through a loss or because a handler stopped it.
        if (mosq_ == nullptr) return;
        watch();
        // What the socket would not take is tried again every WRITE_MS, until nothing is left to
        // write.
        if (mosquitto_want_write(mosq_)) {
            if (!timer_is_running(write_)) start_timer(write_, -1);
        } else {
            stop_timer(write_);
        }
    }

    void misc() {
        if (mosq_ == nullptr) return;
        if (!connected_ && ata::now_ms() >= deadline_) {
            lose("no answer from the broker");
            return;
        }
        int rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN && lost_why_.empty())
            lost_why_ = why(rc, "misc");
        if (rc == MOSQ_ERR_NO_CONN && lost_why_.empty()) lost_why_ = "connection lost";
        after_call();
        pump();
    }

    // Hands on what the library told, then a loss it reported by its result alone.
    void after_call() {
        std::vector<told> now;
        // The queue is moved aside first: a handler may publish, which runs after_call() again,
        // and that inner run must not meet the same entries.
        now.swap(pending_);
        for (told& t : now) {
            if (mosq_ == nullptr) return;
            switch (t.w) {
                case told::what::connected:
                    connected_ = true;
                    events_->on_connected();
                    continue;
                case told::what::refused:
                    lose(std::string("refused: ") + mosquitto_connack_string(t.code));
                    return;
                case told::what::lost:
                    lose(t.code == 0 ? std::string("disconnected") : why(t.code, "lost"));
                    return;
                case told::what::message:
                    events_->on_message(t.topic, t.payload);
                    continue;
                case told::what::acked:
                    if (in_flight_ > 0) --in_flight_;
                    events_->on_acked(t.code);
                    continue;
            }
        }
        // Reached when no callback told of the end. If one did, lose() has cleared lost_why_ and
        // the loop has returned, so one loss gives one on_lost().
        if (mosq_ != nullptr && !lost_why_.empty()) lose(lost_why_);
    }

    void lose(std::string why) {  // a copy: closing clears lost_why_
        // The old client is gone before the handler runs, so on_lost() may call start() right
        // away.
        close_now();
        events_->on_lost(why);
    }

    void close_now() {
        stop_timer(misc_);
        stop_timer(write_);
        if (mosq_ != nullptr) mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        // A new connection may get the same descriptor number; without this reset watch() would
        // take it for registered already.
        fd_ = -1;
        connected_ = false;
        in_flight_ = 0;
        pending_.clear();
        lost_why_.clear();
    }

    mqtt_events* events_;
    mosquitto* mosq_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
    int in_flight_ = 0;
    int64_t deadline_ = 0;
    std::string lost_why_;
    std::vector<told> pending_;
    timer_handle misc_ = nullptr;
    timer_handle write_ = nullptr;
};

}  // namespace

std::unique_ptr<mqtt_link> mosquitto_link(mqtt_events* events) {
    return std::make_unique<link>(events);
}

}  // namespace ata::fleet
