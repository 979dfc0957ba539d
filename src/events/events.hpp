// The event stream: what happens on the lines and the module, told as datagrams to the socket
// that the fleet bridge binds ("/run/ata/events" under the root, in the directory only the
// daemon's user can enter: no other user can bind it and read the events). Off unless "EVENT_STREAM" is
// "1"; off, nothing is built and no socket is made. Sending never waits: a datagram the bridge
// cannot take now (not running, its buffer full) is kept, in order, and tried again from a
// timer; beyond EVENTS_QUEUE_MAX datagrams (or EVENTS_QUEUE_BYTES) the oldest is dropped and
// counted, and every datagram carries the count.
//
// One datagram is one event, text:
//   ata-event/1 <type>\n
//   seq=<n>\nboot=<wall time the daemon started>\ndropped=<n>\n
//   <key>=<value>\n ...
// Values are escaped so that a line is always one field: '\\' "\\\\", LF "\\n", CR "\\r", TAB
// "\\t", other bytes below 0x20 and 0x7f "\\xHH"; all other bytes (UTF-8 text) as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/call_log.hpp"

namespace ata::events {

inline constexpr const char SOCKET_PATH[] = "/run/ata/events";
inline constexpr std::string_view MAGIC = "ata-event/1";
constexpr std::size_t DATAGRAM_MAX = 4096;     // a message text is cut to fit
constexpr std::size_t QUEUE_MAX = 256;         // datagrams kept while the bridge cannot take them
constexpr std::size_t QUEUE_BYTES = 128 * 1024;
constexpr int RETRY_MS = 50;                   // next try while datagrams are kept
constexpr int STATS_MS = 15000;                // the "stats" event, while the stream is on

enum class kind : uint8_t {
    line_state,    // line, state
    module_state,  // state
    call_start,    // the call record so far: line, direction, caller, called, start
    call_answer,   // ... answered
    call_end,      // ... duration, end, record_id (its row's id in the
                   //     store's call records, when known)
    sms,           // from, text
    registration,  // stat (the "+CREG" value), registered 0/1
    signal,        // csq (the reply's text), rssi
    sim,           // state
    ussd,          // text
    module,        // imei
    stats,         // queue, dropped, and what the start-up's source adds
};
constexpr int KIND_COUNT = 12;
// "line_state", "module_state", "call_start", ...: the type word of the datagram.
const char* kind_name(kind k);
bool kind_from_name(std::string_view name, kind* out);

// Appends value escaped as described above. Pure.
void escape_value(std::string_view value, std::string* out);

// True when "EVENT_STREAM" is "1": the store's value at every event, read again only when the
// store may have changed (platform/cached_setting.hpp).
bool enabled();

// One event being built; sent by send(). Built only when the stream is on: check enabled()
// first, or use the emitters below, which do.
class event {
public:
    explicit event(kind k);
    event& add(const char* key, std::string_view value);
    event& add(const char* key, int64_t value);
    // Queues the datagram and tries to send what is queued, oldest first.
    void send();
    const std::string& bytes() const { return text_; }

private:
    std::string text_;
};

void line_state(int line, const char* state);
void module_state(const char* state);
void call(kind phase, const ata::call_record& record);
void sms_received(std::string_view from, std::string_view text);
// A password of a short-message command that was not accepted: an "sms" event whose text is
// the command with its password masked, and refused= why (wrong, or not tried).
void password_refused(std::string_view from, std::string_view command, std::string_view why);
void registration(int stat, bool registered);
void signal(std::string_view csq);
void sim_status(const char* state);
void ussd_result(std::string_view text);
void module_identity(std::string_view imei);

// What the "stats" event carries besides the stream's own queue: set once at start-up.
using stats_source = void (*)(event& e);
void set_stats_source(stats_source source);
// Arms the "stats" timer (start-up); it sends only while the stream is on.
void start();

std::size_t queued();
uint64_t dropped();

// For tests only: the queue emptied, counters zeroed, socket closed, timers destroyed.
void reset_for_tests();

}  // namespace ata::events
