// A stand-in for the broker connection (the seam of fleet/mqtt.hpp): what the bridge
// publishes and subscribes to, kept in order; the test connects, loses and acknowledges.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/mqtt.hpp"

namespace ata::fleet::test {

struct published {
    std::string topic, payload;
    int qos;
    bool retain;
    int mid;
    std::string correlation;
};

struct fake_link final : mqtt_link {
    mqtt_events* events;
    std::vector<mqtt_options> starts;
    std::vector<published> out;
    std::vector<std::string> subscribed;
    bool up = false;
    int next_mid = 1;
    explicit fake_link(mqtt_events* e) : events(e) {}
    bool start(const mqtt_options& o, std::string*) override {
        starts.push_back(o);
        return true;
    }
    int publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                std::string_view correlation) override {
        if (!up) return -1;
        if (topic == fail_once) {
            fail_once.clear();
            return -1;
        }
        out.push_back({topic, std::string(payload), qos, retain, next_mid, std::string(correlation)});
        return next_mid++;
    }
    bool subscribe(const std::string& topic, int) override {
        subscribed.push_back(topic);
        return true;
    }
    void stop(bool) override { up = false; }
    int in_flight() const override { return 0; }
    int protocol() const override { return 5; }
    // Acknowledges every message published so far.
    void ack_all(mqtt_events* e) {
        for (const published& p : out)
            if (acked.insert(p.mid).second) e->on_acked(p.mid);
    }
    std::set<int> acked;
    std::string fail_once;  // the next publish to this topic is not taken
    void connect() {
        up = true;
        events->on_connected();
    }
    void lose() {
        up = false;
        events->on_lost("test");
    }
    std::vector<published> on(const std::string& topic) const {
        std::vector<published> v;
        for (const published& p : out)
            if (p.topic == topic) v.push_back(p);
        return v;
    }
};

inline fake_link* last_link = nullptr;
inline std::unique_ptr<mqtt_link> make_fake(mqtt_events* e) {
    auto l = std::make_unique<fake_link>(e);
    last_link = l.get();
    return l;
}

}  // namespace ata::fleet::test
