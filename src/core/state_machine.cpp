/*
 * Runs table-driven state machines. _ata_load_state makes a table current and arms its time limit;
 * ata_emit_event looks an event up in that table and calls the handler, which may load the next
 * state. An expired limit comes back through machine_timeout as an ordinary event. The
 * table-editing functions work on arrays ended by a null event, and each machine must be
 * initialised before its first load because loading uses its timer.
 */
#include "core/state_machine.hpp"

#include <strings.h>

#include <cstring>

namespace {

state_change_hook state_hook = nullptr;

int machine_timeout(void* arg) {
    auto* machine = static_cast<ata_state_machine*>(arg);
    // The handler gets a pointer into the machine's own timeout_event buffer, so the text changes
    // under it once it loads another state.
    return ata_emit_event(machine, machine->timeout_event.c_str(), nullptr);
}

// Rows in use, up to (not including) the terminator.
int rows_of(const state_entry* table) {
    int n = 0;
    while (table[n].event != nullptr) ++n;
    return n;
}

}  // namespace

void ata_state_machine_init(ata_state_machine* machine) {
    machine->timer = nullptr;
    machine->state_name = nullptr;
    machine->state_table = nullptr;
    machine->timeout_event.clear();
    machine->digit_buf.clear();
    machine->timer = create_timer(0, machine, machine_timeout);
}

void _ata_load_state(ata_state_machine* machine, const char* state_name, const state_entry* table,
                     int32_t timeout, int clear, const char* timeout_event) {
    // Stopped first, so the limit of the state being left cannot fire in the new one, even when
    // the new one has no limit.
    stop_timer(machine->timer);
    const char* old = machine->state_name;
    machine->state_name = state_name;
    machine->state_table = table;
    machine->timeout_event.assign(timeout_event != nullptr ? timeout_event : ATA_ON_TIMED_OUT);
    // The sign is tested before the unit bit, because -1 has the ATA_MS bit set too. A timeout of
    // 6 gives 6000 ms; ATA_MS | 500 gives 500 ms.
    if (timeout > 0) {
        int interval = (timeout & ATA_MS) != 0 ? (timeout & ~ATA_MS) : timeout * 1000;
        // Seconds beyond ~24 days would overflow the millisecond interval; clamp instead.
        if ((timeout & ATA_MS) == 0 && timeout > 0x7fffffff / 1000) interval = 0x7fffffff;
        set_timer_interval(machine->timer, interval);
        start_timer(machine->timer, 1);
    }
    if (clear != 0) machine->digit_buf.clear();
    const bool changed = state_name != nullptr &&
                         (old == nullptr || (old != state_name && std::strcmp(old, state_name) != 0));
    // Called last, so the hook sees the new table, timer and digit buffer already in place.
    if (changed && state_hook != nullptr) state_hook(machine, state_name);
}

void ata_set_state_hook(state_change_hook hook) { state_hook = hook; }

int ata_emit_event(ata_state_machine* machine, const char* event, void* arg) {
    if (machine->state_table == nullptr || event == nullptr) return -1;
    for (const state_entry* row = machine->state_table; row->event != nullptr; ++row) {
        // The first matching row wins, even if its handler is null. The loop returns straight
        // after the call, so a handler may switch tables. A -1 can mean no match or be the
        // handler's own result.
        if (strcasecmp(row->event, event) == 0) {
            if (row->handler == nullptr) return -1;
            return row->handler(machine, event, arg);
        }
    }
    return -1;
}

void reset_state_entry(state_entry* table) {
    for (state_entry* row = table; row->event != nullptr; ++row) {
        row->event = nullptr;
        row->handler = nullptr;
    }
}

int reload_state(state_entry* destination, int capacity, const state_entry* source) {
    int n = rows_of(source);
    if (n + 1 > capacity) return -1;
    reset_state_entry(destination);
    for (int i = 0; i < n; ++i) destination[i] = source[i];
    // Clears the rest of the array, which also supplies the terminator at row n.
    for (int i = n; i < capacity; ++i) destination[i] = state_entry{nullptr, nullptr};
    return 0;
}

int replace_state(state_entry* destination, int capacity, const state_entry* source) {
    // Count how many rows the result needs before touching anything, so a copy that does not
    // fit leaves the destination as it was.
    int have = rows_of(destination);
    int appended = 0;
    for (const state_entry* s = source; s->event != nullptr; ++s) {
        bool found = false;
        for (int i = 0; i < have && !found; ++i)
            found = strcasecmp(destination[i].event, s->event) == 0;
        if (!found) {
            // A name repeated in the source is appended only once; later rows replace it.
            bool earlier = false;
            for (const state_entry* p = source; p != s && !earlier; ++p)
                earlier = strcasecmp(p->event, s->event) == 0;
            if (!earlier) ++appended;
        }
    }
    // Destination {A, B} with source {B, C, c} has 2 rows and appends 1, so it needs a capacity of
    // 4 with the terminator.
    if (have + appended + 1 > capacity) return -1;
    for (const state_entry* s = source; s->event != nullptr; ++s) {
        // Counted again for each source row, since the previous one may have been appended.
        int n = rows_of(destination);
        int i = 0;
        while (i < n && strcasecmp(destination[i].event, s->event) != 0) ++i;
        if (i < n) {
            // Only the handler changes; the row keeps its place and its own spelling of the event.
            destination[i].handler = s->handler;
        } else {
            destination[n] = *s;
            destination[n + 1] = state_entry{nullptr, nullptr};
        }
    }
    return 0;
}
