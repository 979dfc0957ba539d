// The module's command queue: every AT command of the daemon waits here until the pump writes
// it. Two lanes, each first in first out: call control (answer, hang up, dial, the call's
// state queries and key tones) and housekeeping (set-up, polls, messages, pipe lines, call
// forwarding). One command at a time is out at the module: it is done at its final result
// ("OK", "ERROR", "+CME ERROR", ...) or when its pause has run out. Call control goes as soon
// as the command before it is done, never over it: its answer would be taken for the call's
// (a housekeeping command without a reader is waited for GSM_ANSWER_WAIT_MS at most, its pause
// being pacing rather than an answer time). It goes ahead of housekeeping, which keeps its
// pauses relative to itself (or, when its reader says so, waits for its answer with its pause
// as the longest wait). While a call is offered or answered (calls_only) no housekeeping
// starts at all, so that nothing is in flight when the call's answer is due; a message whose
// command is out at its prompt is cancelled (ESC) and goes again, command and body, once the
// call is answered, rather than holding the answer back for the network. Key tones come in
// a steady flow: a housekeeping command queued before a tone goes before it, and one that a
// flow of tones has passed over for GSM_CHORE_WAIT_MS goes next. A command that
// expects an answer carries its own reader. No clock, descriptor or log here but the refusals:
// the module machine gives the time and writes what this hands out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gsm/at_parse.hpp"
#include "util/datalist.hpp"

// What a command that expects an answer reads of it while it is out at the module.
struct gsm_reader {
    // A line that is no final result; true when it was the command's own (nothing else reads it).
    bool (*line)(void* ctx, std::string_view line) = nullptr;
    // The final result, or at_final::none when the pause ran out first or the command was
    // dropped unwritten.
    void (*done)(void* ctx, ata::gsm::at_final result, std::string_view line) = nullptr;
    void* ctx = nullptr;
    // Housekeeping that waits for its answer and no longer: its final result ends its pause,
    // which is then only the longest wait.
    bool answer_ends_pause = false;
};

struct gsm_cmd {
    std::string text;  // the command without its line end
    int32_t delay;     // ms to wait after writing it
    uint32_t call = 0;             // call control: the call it acts on; 0 for none in particular
    const char* tag = nullptr;     // housekeeping where only the latest wanted state counts
    bool poll = false;             // a periodic query: never queued twice
    bool joined = false;           // the next housekeeping entry follows it directly
    bool outside = false;          // outside input (the control pipe): refused first
    bool cancel = false;           // ESC that ends a message at its prompt: goes while a call
                                   // is offered
    int64_t queued_at = 0;         // set by the one who queues it
    gsm_reader reader;
};

constexpr int GSM_PUMP_MS = 1000;  // pump interval; also the pause of a negative delay
// Housekeeping entries at most. Outside input takes at most GSM_OUTSIDE_MAX of them, so the
// daemon's own bursts (the set-up's 8, polls, message replies) always find room; when the
// queue is full all the same, the newest outside entry gives way to the daemon's command.
constexpr int32_t GSM_CHORES_MAX = 32;
constexpr int32_t GSM_OUTSIDE_MAX = 16;
// Call-control entries at most; a hang-up is never refused.
constexpr int32_t GSM_CALLS_MAX = 16;
// Call control waits this long at most for the answer of a housekeeping command that has no
// reader of its own.
constexpr int64_t GSM_ANSWER_WAIT_MS = 5000;
// A housekeeping command passed over by key tones for this long goes next.
constexpr int64_t GSM_CHORE_WAIT_MS = 1000;

struct gsm_queue {
    datalist* cmd_queue = nullptr;   // housekeeping gsm_cmd*, oldest first
    datalist* call_queue = nullptr;  // call-control gsm_cmd*, oldest first
    int64_t chores_ready = 0;        // earliest time for the next housekeeping command
    bool in_unit = false;            // a joined entry went out; its partner must be next
    gsm_cmd* out = nullptr;          // the command out at the module, owned
    bool out_call = false;           // its lane
    int64_t out_at = 0;              // when it was written
    int64_t out_until = 0;           // when its pause runs out
    int64_t chore_passed = -1;       // since when call control goes ahead of a ready
                                     // housekeeping command; -1 while none is passed over
    bool calls_only = false;         // a call is offered or answered: housekeeping waits
    gsm_cmd* unit_head = nullptr;    // a copy of the message command out while its body waits
    uint32_t refused = 0;            // housekeeping entries refused in this burst
    uint32_t refused_calls = 0;      // call-control entries refused in this burst
};

// A record for text (null: none). delay < 0 means GSM_PUMP_MS.
gsm_cmd* cmd_create(const char* text, int32_t delay_ms);
void cmd_destory(gsm_cmd* cmd);

// False (logged) when the lists cannot be made.
bool gsm_queue_init(gsm_queue& q);
// Every command dropped unwritten, the one out too; the lists freed.
void gsm_queue_free(gsm_queue& q);

// Each push takes the record: queued, or destroyed when refused (false).
bool gsm_queue_chore(gsm_queue& q, gsm_cmd* cmd);
// A message: its command and its body, back to back, both or neither.
bool gsm_queue_pair(gsm_queue& q, gsm_cmd* head, gsm_cmd* body);
// A wanted state: the queued entry of the same tag goes, the new one is queued at the end,
// where the newest request stands.
bool gsm_queue_latest(gsm_queue& q, gsm_cmd* cmd);
bool gsm_queue_call(gsm_queue& q, gsm_cmd* cmd);

// The first queued entry of a lane for which match is true, or null.
template <typename F>
gsm_cmd* gsm_queue_find(datalist* lane, F&& match);
// Takes a queued entry off its lane unwritten; its reader hears at_final::none.
void gsm_queue_drop(datalist* lane, gsm_cmd* cmd);

// The command to write at now, or null; *call: its lane; *due: when to look again when null.
gsm_cmd* gsm_queue_next(gsm_queue& q, int64_t now, bool* call, int64_t* due);
// cmd, handed out by gsm_queue_next, was written at now: off its lane and out at the module.
void gsm_queue_written(gsm_queue& q, gsm_cmd* cmd, bool call, int64_t now);
// True when the line is the module's echo of a line of the message body out: our own text,
// whatever it says.
bool gsm_queue_echo(const gsm_queue& q, std::string_view line);
// A module line while a command is out: true when its reader took it.
bool gsm_queue_line(gsm_queue& q, std::string_view line);
// A final result: the command out is done. True when call control waits that may go now.
bool gsm_queue_final(gsm_queue& q, ata::gsm::at_final result, std::string_view line,
                     int64_t now);
// The command out at the module, or null.
const gsm_cmd* gsm_queue_out(const gsm_queue& q);

template <typename F>
gsm_cmd* gsm_queue_find(datalist* lane, F&& match) {
    for (datalist_node* n = datalist_first(lane); n != nullptr; n = datalist_next(n)) {
        auto* cmd = static_cast<gsm_cmd*>(datalist_itdata(n));
        if (match(*cmd)) return cmd;
    }
    return nullptr;
}
