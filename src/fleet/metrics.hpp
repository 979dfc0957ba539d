// The fleet bridge's figures in the Prometheus text format (version 0.0.4), served on
// "/metrics": the calls from the call records, the module as the events tell it, the queues of
// the daemon and of the bridge, and what was lost on the way.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/call_log.hpp"

namespace ata::fleet {

// The calls counted from the call records, each record once however often it is read again.
struct call_figures {
    std::map<std::tuple<int, std::string, std::string>, uint64_t> by_line;  // line, direction, end
    uint64_t total = 0, answered = 0;
    uint64_t answered_seconds = 0;   // sum of the durations of answered calls
    uint64_t answer_delay_seconds = 0;  // sum of answer minus start, answered calls
    int64_t newest_start = -1;          // the records counted: every one up to this start...
    std::vector<std::string> at_newest;  // ...and these of that very second
    // Counts the records not counted yet (rows are read again from their newest second).
    void count(const std::vector<ata::call_record>& rows);
};

struct figures {
    call_figures calls;
    int rssi = -1;            // 0..31, 99 unknown; -1 not heard of
    int registered = -1;      // 1, 0; -1 not heard of
    int registration_stat = -1;
    int64_t module_restarts = 0;
    std::map<int, int> line_busy;  // line -> 0/1
    int64_t daemon_queue = -1, gsm_chores = -1, gsm_calls = -1, store_pending = -1;
    uint64_t daemon_dropped = 0;  // as the daemon's latest event says (since its start)
    uint64_t stream_lost = 0;     // events the bridge saw missing by their sequence numbers
    uint64_t stream_bad = 0;      // datagrams that were no event
    uint64_t events_received = 0;
    int64_t outbox_depth = 0;
    uint64_t outbox_dropped = 0;
    uint64_t published = 0;       // acknowledged by the broker
    uint64_t commands = 0, commands_refused = 0;
    bool broker_connected = false;
    uint64_t broker_connects = 0;
};

// The exposition text. Pure.
std::string exposition(const figures& f);

}  // namespace ata::fleet
