// The fleet bridge: the daemon's event stream in, the broker out. It reads the stream's
// datagrams, keeps what they tell (the gateway's and the lines' status, the figures), writes
// each event into the outbox and publishes the outbox with QoS 1; it publishes the retained
// status with a Last Will that marks the gateway offline, the Home Assistant discovery
// documents, and answers the commands on its own topic. It talks to the daemon only as any
// program of the device does: the stream, the control pipe, the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fleet/command.hpp"
#include "fleet/event_read.hpp"
#include "fleet/metrics.hpp"
#include "fleet/mqtt.hpp"
#include "fleet/outbox.hpp"
#include "fleet/payload.hpp"
#include "platform/framework.hpp"

namespace ata::fleet {

constexpr int RECONNECT_FIRST_MS = 1000;   // back-off after a failed or lost connection, doubling
constexpr int RECONNECT_MAX_MS = 60000;
constexpr int REFRESH_MS = 5000;           // settings, store values and call records read again
constexpr int OUTBOX_WINDOW = 100;         // outbox rows published and not yet acknowledged
constexpr int ACK_FLUSH_MS = 100;          // acknowledged rows leave the outbox together
constexpr int STREAM_BATCH = 256;          // datagrams read in one wake-up

struct bridge_settings {
    std::string host;
    int port = 1883;
    std::string id, base, discovery;
    std::string user, password, cafile;
    int keepalive = 30;
    int outbox_max = OUTBOX_DEFAULT_MAX;
    int lines = 4;
    std::string why_not;  // set when the bridge cannot connect with these
};
// Reads the settings (FLEET_*, GSM_IMEI for a missing FLEET_ID, TELPORT).
bridge_settings read_bridge_settings();

class bridge final : public mqtt_events {
public:
    // link: the broker connection (the program passes mosquitto_link).
    explicit bridge(std::unique_ptr<mqtt_link> (*make_link)(mqtt_events*));
    ~bridge() override;
    // Binds the stream socket, opens the outbox, starts the metrics port and connecting.
    // 0, or -1 (logged) when the stream socket or the outbox cannot be had.
    int start();
    // The end: an offline status, a clean disconnect, the outbox closed.
    void stop();

    // The stream (the socket's callback, and tests).
    void take_datagram(std::string_view bytes);
    // A command as it came from the broker.
    void on_message(std::string_view topic, std::string_view payload) override;
    void on_connected() override;
    void on_lost(const std::string& why) override;
    void on_acked(int mid) override;

    std::string metrics_text();
    const figures& numbers() const { return fig_; }
    const gateway_status& status() const { return status_; }

private:
    static void stream_readable(void* self, int events, int fd);
    static int on_reconnect(void* self);
    static int on_refresh(void* self);
    static int on_ack_flush(void* self);
    void connect();
    void schedule_reconnect();
    void refresh();
    void read_records();
    void publish_outbox();
    void flush_acked();
    void queue_messages(std::vector<message> msgs);
    void publish_status();
    void publish_line(int line);
    void reply(const fleet_command& c, bool ok, const std::string& text);
    void carry_out(const fleet_command& c);
    std::string topic(std::string_view rel) const;
    void note_event(const stream_event& e, std::vector<message>* out);

    std::unique_ptr<mqtt_link> link_;
    bridge_settings cfg_;          // of the connection up or being made
    bool connected_ = false, connecting_ = false, stopping_ = false;
    int backoff_ms_ = RECONNECT_FIRST_MS;
    std::string last_why_;         // the last reason not to connect, logged once
    int stream_fd_ = -1;
    outbox box_;
    std::map<int, int64_t> inflight_;  // message id -> outbox row
    int64_t sent_up_to_ = 0;           // rows up to this id were published on this connection
    std::vector<int64_t> acked_;
    gateway_status status_;
    std::map<int, line_status> lines_;
    figures fig_;
    int64_t boot_ = 0;
    uint64_t last_seq_ = 0, dropped_base_ = 0, dropped_now_ = 0;
    std::string last_module_state_;
    timer_handle reconnect_ = nullptr, refresh_ = nullptr, ack_flush_ = nullptr, records_ = nullptr;
};

}  // namespace ata::fleet
