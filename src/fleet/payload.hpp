// What the fleet bridge publishes, as topics under "FLEET_TOPIC/FLEET_ID/" and JSON payloads:
// the events, the retained status of the gateway and of each line, the replies to commands and
// the Home Assistant discovery documents. Pure: values in, text out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/event_read.hpp"

namespace ata::fleet {

// The event under "event/<type>" with a JSON object whose "type" is the event's type word and
// whose other members are its fields (numbers as numbers, "registered" as true/false).
struct message {
    std::string topic;  // relative to "FLEET_TOPIC/FLEET_ID/"
    std::string payload;
};
message event_message(const stream_event& e, int64_t received_at);

// What the bridge knows of the gateway, published retained under "status".
struct gateway_status {
    bool online = true;
    std::string id, version, imei, model, module_state, sim, registration, signal;
    int rssi = -1;
    bool daemon_seen = false;  // an event came from the daemon within its silence bound
    uint64_t lost = 0;         // messages the bridge could neither store nor send
};
// The signal in dBm of a +CSQ index (0 -113 or less, 31 -51 or more); false for 99 (unknown)
// and what is no index.
bool csq_dbm(int csq, int* dbm);
std::string status_payload(const gateway_status& s);
// The Last Will: {"online":false,"id":ID}.
std::string offline_payload(std::string_view id);

struct line_status {
    int line = 0;
    std::string state;   // the call state's name
    std::string voip;    // "STATUS_LINE%d": LOGIN, LOGOUT, DOWN or empty
};
std::string line_payload(const line_status& l);
// A line's state name tells whether a call is up or being set up.
bool line_busy(std::string_view state);

// The reply to a command under "reply": {"token":..,"cmd":..,"ok":..,"result"|"error":..}.
std::string reply_payload(std::string_view token, bool have_token, std::string_view cmd, bool ok,
                          std::string_view text);

// Home Assistant discovery: topic (under the discovery prefix) and retained document for each
// entity of the gateway: registration, signal (dBm), one occupancy sensor per line, a button
// that reboots, a text entity that sends a message ("NUMBER text"), device triggers for a
// received message and a call; and empty documents that delete the lines beyond lines.
std::vector<message> discovery_messages(std::string_view prefix, std::string_view base,
                                        std::string_view id, int lines, const gateway_status& s);
constexpr int DISCOVERY_LINES_MAX = 8;  // lines whose documents are deleted when not there
// Home Assistant's node and object ids: letters, digits, '_' and '-'.
bool discovery_id_ok(std::string_view id);

// A topic level of our own making may not hold the wildcards, '/' or control bytes, and may not
// be empty; FLEET_TOPIC may hold '/' between levels. Pure.
bool topic_level_ok(std::string_view level);
bool topic_base_ok(std::string_view base);
// A topic to publish to (a request's response topic): no wildcard, no control byte, at most
// 256 bytes, not empty.
bool topic_name_ok(std::string_view topic);

}  // namespace ata::fleet
