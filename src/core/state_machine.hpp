// The state machine engine shared by every active object (line channels, the GSM module, LEDs).
// A state is a table of rows, event name and handler; an event is a text matched ignoring case.
#pragma once

#include <cstdint>

#include "platform/framework.hpp"
#include "util/text.hpp"

struct ata_state_machine;

struct state_entry {
    const char* event;  // null ends the table
    int (*handler)(ata_state_machine* machine, const char* event, void* arg);
};

// Every machine object derives from this header, so a pointer to the object is a pointer to
// its machine.
struct ata_state_machine {
    timer_handle timer;
    const char* state_name;
    const state_entry* state_table;
    ata::text<128> timeout_event;
    ata::text<128> digit_buf;
};

// The event a state's time limit raises when its load names none of its own.
inline constexpr char ATA_ON_TIMED_OUT[] = "OnTimedOut";

// Time-out codes: > 0 seconds, or milliseconds when this bit is set; 0 or -1 no time limit.
constexpr int32_t ATA_MS = 0x40000000;

void ata_state_machine_init(ata_state_machine* machine);
void _ata_load_state(ata_state_machine* machine, const char* state_name, const state_entry* table,
                     int32_t timeout, int clear, const char* timeout_event);
int ata_emit_event(ata_state_machine* machine, const char* event, void* arg);
// Told of every change of a machine's state name (not of a state loaded again); wired once at
// start-up (the event stream). Null: nobody is told.
using state_change_hook = void (*)(ata_state_machine* machine, const char* state_name);
void ata_set_state_hook(state_change_hook hook);

// Table editing. capacity is the number of rows the destination array holds, its terminator
// included; a copy that would not fit writes nothing and returns -1. Otherwise 0.
void reset_state_entry(state_entry* table);
int reload_state(state_entry* destination, int capacity, const state_entry* source);
int replace_state(state_entry* destination, int capacity, const state_entry* source);

// Handlers receive their own machine type: ATA_ROW(fxo_channel, "IPPINFO_RG", rg_in_idle)
// wraps `int rg_in_idle(fxo_channel*, const char*, void*)` for the table.
template <class M, int (*F)(M*, const char*, void*)>
int ata_handler_thunk(ata_state_machine* m, const char* event, void* arg) {
    return F(static_cast<M*>(m), event, arg);
}
#define ATA_ROW(type, name, fn) state_entry{(name), &ata_handler_thunk<type, fn>}
#define ATA_END state_entry{nullptr, nullptr}
