// Call records: one row per call, both directions, every line, in the table "call_log" of the
// configuration store's database file; the last CALL_LOG_KEEP are kept. Recording never
// delays call control: the line keeps its record in memory during the call, call_log_add
// copies it into a small fixed queue at the end, and CALL_LOG_GATHER_MS later (on the next
// pass once half the queue waits) a framework timer writes every queued record in one
// transaction on the store's own connection, waiting
// for the lock no longer than the store's other writes. A store that is locked by another
// program keeps the records queued (bounded) and is tried again as the store's writes are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace ata {

enum class call_direction : uint8_t { gsm_to_voip, voip_to_gsm };
enum class call_end : uint8_t {
    answered,         // answered, then ended normally
    refused,          // the far side refused it
    busy,
    no_answer,
    password_failed,  // the caller did not get the line password right
    released_gsm,     // the GSM side hung up before it was answered
    released_voip,    // the VoIP side hung up before it was answered
};

// "gsm-to-voip", "voip-to-gsm"; "answered", "refused", "busy", "no answer", "password failed",
// "released by GSM", "released by VoIP": the texts stored and printed.
const char* call_direction_text(call_direction d);
const char* call_end_text(call_end e);

constexpr int CALL_LOG_KEEP = 1000;       // rows kept; older ones go in the same transaction
constexpr int CALL_LOG_QUEUE = 64;        // records waiting for the store
constexpr int CALL_LOG_GATHER_MS = 1000;  // from a batch's first record to its write
constexpr int CALL_LOG_CLOSE_BUSY_MS = 200;

struct call_record {
    int64_t start = 0;        // wall time, seconds since the epoch
    int32_t line = 0;         // line index, from 0
    call_direction direction = call_direction::gsm_to_voip;
    ata::text<64> caller;     // calling number ("" when withheld)
    ata::text<64> called;     // called number
    int64_t answered = -1;    // wall time of the answer; -1: never answered
    int32_t duration = 0;     // seconds from start to release
    call_end end = call_end::answered;
    int64_t id = 0;           // its row's id in "call_log", given when it is queued; 0: none
    call_record() {
        caller.clear();
        called.clear();
    }
};

// Daemon side, on the store syscfg_open opened. Makes the write timer. Returns 0, or -1.
int call_log_open();
// Makes the table now rather than at the first write. 0, or -1 when not open or the store
// cannot be written now (logged; the first write tries again).
int call_log_prepare();
// Queues a copy of the record and arms the write timer; never touches the database. Returns
// 0; 1 when the queue was full and its oldest record was dropped (logged); -1 when not open.
int call_log_add(const call_record& r);
// The same, and first sets r.id to the id its row will have, so that the call's end can be told
// with it before the row is written: the ids go on from the largest the table held when
// call_log_prepare (or the last write) read it; 0 while that is not known. A record whose id
// the table holds already by its write (another program wrote rows meanwhile) gets the next
// free one instead.
int call_log_add_numbered(call_record& r);
// Writes every queued record now, in one transaction (what the timer runs). Returns the number
// written (0: none queued), or -1 when the store was busy or failed: the records stay queued
// and the timer tries again after kSyscfgRetryMs.
int call_log_flush();
int call_log_pending();
// Drops the queued records unwritten (a factory reset takes the records with the settings, so
// the calls before it must not be written after it). Returns how many were dropped.
int call_log_discard();
// A last write, waiting up to CALL_LOG_CLOSE_BUSY_MS for the lock, then closes. Records still
// queued are logged as lost.
void call_log_close();

// Reading, for the syscfg tool and tests, on a connection of its own.
// Rows that started at or after `since`, oldest first. 0, or -1 (message in *error) when the
// store cannot be read. A store without the table has no rows; rows holding a direction or
// end text that this program does not write are left out.
int call_log_read(const char* db_path, int64_t since, std::vector<call_record>* out,
                  std::string* error);
// TIME: seconds since the epoch, or local time "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (a 'T'
// may stand for the blank). -1 when it is none of these.
int64_t call_log_parse_time(const char* text);
// A table with a heading (local times; control characters shown as '?'), or a JSON array
// with one object per line (times in seconds since the epoch, "answered" null when never).
void call_log_format(const std::vector<call_record>& rows, bool json, std::string* out);
// `syscfg calls [--since TIME] [--json]`: prints the rows to out. Returns 0; 1 when the store
// cannot be read; 2 for a TIME that is not one (messages on stderr).
int call_log_print(const char* db_path, const char* since, bool json, FILE* out);

}  // namespace ata
