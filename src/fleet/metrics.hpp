// The fleet bridge's figures in the Prometheus text format (version 0.0.4), served on
// "/metrics": counters and sums with their counts (never averages or ratios, which Prometheus
// makes from them), the module as the events tell it, state sets for the registration, the SIM
// and each line's VoIP registration, the queues of the daemon and of the bridge, what was lost
// on the way, and the process itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/call_log.hpp"

namespace ata::fleet {

// One row of the store's call records with its id (ids only grow while the store lives).
struct call_row {
    int64_t id = 0;
    int line = 0;
    std::string direction, end;
    int64_t start = 0, answered = -1;
    int duration = 0;
};
// The rows with an id above after, oldest first, read from the store at db_path on a
// connection of its own; *newest the largest id the table holds (0: none). 0, or -1.
int read_call_rows(const char* db_path, int64_t after, std::vector<call_row>* out, int64_t* newest,
                   std::string* error);

// The calls counted from the call records by their ids, so that each is counted once across
// restarts of the bridge (the counts are kept in its own file, see outbox).
struct call_figures {
    std::map<std::tuple<int, std::string, std::string>, uint64_t> by_line;  // line, direction, end
    uint64_t answered = 0;
    uint64_t answered_seconds = 0;      // sum of the durations of answered calls
    uint64_t answer_delay_seconds = 0;  // sum of answer minus start, answered calls
    int64_t last_id = 0;                // every record up to this id is counted
    // Counts the rows above last_id. newest below last_id: the store's records were reset, and
    // the counts start again (a reset of the counters, as Prometheus takes it). True when
    // anything changed.
    bool count(const std::vector<call_row>& rows, int64_t newest);
    // As name -> value pairs, to be kept and read back.
    std::map<std::string, int64_t> saved() const;
    void load(const std::map<std::string, int64_t>& kept);
};

struct figures {
    call_figures calls;
    int lines = 0;            // TELPORT: the lines whose call series start at 0
    std::string version;
    int rssi = -1;            // +CSQ index 0..31, 99 unknown; -1 not heard of
    int registered = -1;      // 1, 0; -1 not heard of
    std::string registration; // "registered", "roaming", ...; empty not heard of
    std::string sim;          // as GSM_SIM; empty not known
    std::string rat;          // GSM_RAT: the access technology; empty: not known
    std::map<int, std::string> voip;  // line -> STATUS_LINE%d
    int64_t module_restarts = 0;
    std::map<int, int> line_busy;  // line -> 0/1
    int64_t daemon_queue = -1, gsm_chores = -1, gsm_calls = -1, store_pending = -1;
    uint64_t daemon_dropped = 0;  // as the daemon's latest event says (since its start)
    uint64_t stream_lost = 0;     // events the bridge saw missing by their sequence numbers
    uint64_t stream_bad = 0;      // datagrams that were no event
    uint64_t events_received = 0;
    bool daemon_up = false;
    int64_t last_event_wall = 0;  // wall time of the daemon's last event; 0 none yet
    int64_t outbox_depth = 0;
    int64_t outbox_oldest_at = 0; // wall time the oldest message waiting was taken; 0 none
    bool outbox_failing = false;  // the outbox's file took nothing at its last window
    uint64_t outbox_dropped = 0;  // by its bound
    uint64_t unstored_lost = 0;   // neither stored nor sent
    uint64_t published = 0;       // acknowledged by the broker
    uint64_t commands = 0, commands_refused = 0, commands_repeated = 0;
    uint64_t sms_received = 0, sms_passed = 0, sms_refused = 0;
    bool broker_connected = false;
    uint64_t broker_connects = 0;
    int64_t now = 0;              // wall time of the exposition
    int64_t started_at = 0;       // wall time the bridge started
};

// The registration states of the state set.
inline constexpr const char* REGISTRATION_STATES[] = {"registered", "roaming", "searching", "denied",
                                                      "not registered", "unknown"};
inline constexpr const char* SIM_STATES[] = {"READY", "PIN", "PIN REFUSED", "PUK", "ABSENT", "LOCKED", "FAILURE"};
inline constexpr const char* VOIP_STATES[] = {"LOGIN", "LOGOUT", "DOWN"};

// The exposition text. Pure.
std::string exposition(const figures& f);
// The process's own figures (CPU, memory, descriptors), appended in the same format.
void process_exposition(int64_t started_at, std::string* out);

}  // namespace ata::fleet
