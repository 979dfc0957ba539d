// The record of the call a line carries, kept in the line from the first ring or request to
// the release and handed to the call records then. Closing is idempotent, so every release
// path may close and the first one's reason stands.
#pragma once

#include <string_view>

#include "platform/call_log.hpp"

struct fxo_channel;

// A new call on the line, with its caller when known already (the start is told with it); a
// record still open is closed first as released by GSM.
void fxo_call_begin(fxo_channel* channel, ata::call_direction direction,
                    std::string_view caller = {});
// The calling or called number, once known (the last one given stands).
void fxo_call_caller(fxo_channel* channel, std::string_view number);
void fxo_call_called(fxo_channel* channel, std::string_view number);
// Both sides are connected; only the first answer counts.
void fxo_call_answered(fxo_channel* channel);
// The call is over: recorded with `end`, or as "answered" once it was answered. Nothing
// happens without an open record.
void fxo_call_end(fxo_channel* channel, ata::call_end end);
// How a release by this event ends a call that was not answered.
ata::call_end fxo_call_end_of_event(const char* event);
