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
constexpr int ACK_FLUSH_MS = 50;           // the outbox's window: one transaction for what it took
constexpr int LIVENESS_MS = 5000;          // the daemon's silence looked at
constexpr int DAEMON_SILENCE_MS = 45000;   // three of its "stats" events missed: taken for dead
constexpr int TOKEN_KEEP_S = 3600;         // a token answered again, not carried out again
constexpr std::size_t TOKENS_MAX = 4096;   // tokens remembered at most
constexpr std::size_t CORRELATION_MAX = 64;  // bytes of a request's correlation data handed back
constexpr int STREAM_BATCH = 256;          // datagrams read in one wake-up
constexpr int RECORDS_READ_MS = 1500;      // a call's end to the read of its record
constexpr int RECORD_WAIT_MS = 120000;     // a record the daemon told of, looked for so long

struct bridge_settings {
    std::string host;
    int port = 1883;
    std::string id, base, discovery;
    std::string user, password, cafile;
    bool insecure = false;  // FLEET_INSECURE: a password without TLS allowed
    int keepalive = 30;
    int cmd_max_age = 300;  // s; 0 no limit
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
    void on_message(const mqtt_message& m) override;
    // A plain message (tests).
    void on_message(std::string_view topic, std::string_view payload) {
        mqtt_message m;
        m.topic = topic;
        m.payload = payload;
        on_message(m);
    }
    void on_connected() override;
    void on_lost(const std::string& why) override;
    void on_acked(int mid) override;

    std::string metrics_text();
    const figures& numbers() const { return fig_; }
    const gateway_status& status() const { return status_; }
    outbox& box() { return box_; }

private:
    // A message taken in the outbox's window and not in its file yet.
    struct fresh_msg {
        outbox_row row;
        int mid = -1;   // published on this connection
        bool acked = false;
    };
    struct flight {
        int64_t row = 0;    // the stored row, or 0: the fresh message of key
        uint64_t key = 0;
    };
    // Where a reply goes: the request's own response topic (MQTT v5) or "reply".
    struct request {
        std::string response_topic, correlation;
    };
    static void stream_readable(void* self, int events, int fd);
    static int on_reconnect(void* self);
    static int on_refresh(void* self);
    static int on_ack_flush(void* self);
    static int on_liveness(void* self);
    void connect();
    void schedule_reconnect();
    void refresh();
    void read_records();
    void publish_outbox();
    void flush_window();
    void drop_flight();
    bool backlog() const;
    int publish_row(const outbox_row& r);
    void queue_messages(std::vector<message> msgs, const request* rq = nullptr);
    void publish_status();
    void publish_line(int line);
    void publish_discovery();
    void reply(const fleet_command& c, const request& rq, bool ok, const std::string& text,
               bool remember = false);
    void refuse(const fleet_command& c, const request& rq, const std::string& why);
    void carry_out(const fleet_command& c, const request& rq);
    std::string topic(std::string_view rel) const;
    void note_event(const stream_event& e, std::vector<message>* out);
    void forget_tokens(int64_t now);

    std::unique_ptr<mqtt_link> link_;
    bridge_settings cfg_;          // of the connection up or being made
    bool connected_ = false, connecting_ = false, stopping_ = false;
    int backoff_ms_ = RECONNECT_FIRST_MS;
    std::string last_why_;         // the last reason not to connect, logged once
    int stream_fd_ = -1;
    outbox box_;
    std::vector<fresh_msg> fresh_;     // the window's messages, oldest first
    uint64_t fresh_key_ = 0;           // key of fresh_[0]
    std::map<int, flight> inflight_;   // message id -> what it carries
    std::vector<int64_t> held_;        // stored rows in flight or acknowledged, not yet removed
    int64_t sent_up_to_ = 0;           // rows up to this id were published on this connection
    std::vector<int64_t> acked_;
    std::map<std::string, token_row> tokens_;  // answered commands by token
    std::vector<token_row> new_tokens_;        // not in the file yet
    gateway_status status_;
    std::map<int, line_status> lines_;
    figures fig_;
    int64_t boot_ = 0;
    uint64_t last_seq_ = 0, dropped_base_ = 0, dropped_now_ = 0;
    int64_t last_event_ms_ = -1;
    std::string last_module_state_;
    bool signal_told_ = false;         // a signal event went out since the start
    int64_t record_wanted_ = 0;        // the latest call record the stream told of (its id)
    int64_t record_wanted_ms_ = 0;     // when it told of it
    timer_handle reconnect_ = nullptr, refresh_ = nullptr, ack_flush_ = nullptr, records_ = nullptr,
                 liveness_ = nullptr;
};

}  // namespace ata::fleet
