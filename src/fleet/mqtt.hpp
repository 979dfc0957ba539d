// The fleet bridge's one seam to the broker: a connection that lives in our framework's loop.
// The program uses Debian's libmosquitto behind it (mosquitto_link); a test can stand in a
// link of its own. Every callback runs from the loop, never from inside the library's calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ata::fleet {

struct mqtt_options {
    std::string host;
    int port = 1883;
    std::string client_id;
    std::string user, password;  // empty user: none
    std::string cafile;          // set: TLS, the broker's certificate checked against it
    int keepalive = 30;          // seconds
    std::string will_topic, will_payload;  // retained, QoS 1
    int connect_timeout_ms = 10000;        // no CONNACK by then: the attempt failed
    bool clean = false;          // false: the broker keeps the session (and its QoS 1 messages)
    int session_expiry_s = 86400;          // MQTT v5: how long it keeps it after a loss
    std::size_t max_payload = 4096;        // a larger message is dropped unread; MQTT v5: the
                                           // broker is told (maximum packet size) not to send it
};

// One message from the broker. Everything but an oversize payload is a view into the library's
// buffer, valid during the call only.
struct mqtt_message {
    std::string_view topic, payload;
    bool retain = false;           // sent because it was retained (MQTT v5: also as published)
    std::size_t oversize = 0;      // > 0: the payload's size, larger than max_payload; not copied
    std::string_view response_topic, correlation;  // MQTT v5 request/response, when given
};

struct mqtt_events {
    virtual ~mqtt_events() = default;
    virtual void on_connected() = 0;             // the broker accepted the connection
    virtual void on_lost(const std::string& why) = 0;  // it went, or never came
    virtual void on_message(const mqtt_message& m) = 0;
    virtual void on_acked(int mid) = 0;          // a QoS 1 message reached the broker
};

class mqtt_link {
public:
    virtual ~mqtt_link() = default;
    // Begins a connection without waiting for it; false with *error when it cannot even start
    // (on_lost is not called then).
    virtual bool start(const mqtt_options& options, std::string* error) = 0;
    // The message id (> 0) of a queued message, or -1 when there is no connection. correlation:
    // MQTT v5 correlation data of a response (left out on 3.1.1).
    virtual int publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                        std::string_view correlation = {}) = 0;
    virtual bool subscribe(const std::string& topic, int qos) = 0;
    // Ends the connection: clean (the will is not published) or as a loss.
    virtual void stop(bool clean) = 0;
    // Messages queued in the library and not yet written or acknowledged.
    virtual int in_flight() const = 0;
    // The protocol of the connection up or being made: 5, or 4 (3.1.1) with a broker that has
    // no MQTT v5.
    virtual int protocol() const = 0;
};

std::unique_ptr<mqtt_link> mosquitto_link(mqtt_events* events);

}  // namespace ata::fleet
