/*
 * Keeps one call record in each line and carries it from the first ring or request through the
 * answer to the release. The call_open flag guards it: numbers, answers and releases that come
 * without an open record change nothing. Each stage is told to the event stream, and the finished
 * record also goes to the call records. Wall time stamps the record, while its length comes from
 * the monotonic clock.
 */
#include "channel/call_rec.hpp"

#include <cstring>

#include "channel/line.hpp"
#include "events/events.hpp"
#include "platform/framework.hpp"
#include "channel/line_events.hpp"

void fxo_call_begin(fxo_channel* channel, ata::call_direction direction, std::string_view caller) {
    // Has to come before the reset below, which would wipe a record still open before it was
    // logged.
    fxo_call_end(channel, ata::call_end::released_gsm);
    channel->call = ata::call_record{};
    channel->call.start = ata::wall_time();
    channel->call.line = channel->id;
    channel->call.direction = direction;
    channel->call.caller.assign(caller);
    channel->call_start_ms = ata::now_ms();
    channel->call_open = true;
    ata::events::call(ata::events::kind::call_start, channel->call);
}

void fxo_call_caller(fxo_channel* channel, std::string_view number) {
    if (channel->call_open) channel->call.caller.assign(number);
}

void fxo_call_called(fxo_channel* channel, std::string_view number) {
    if (channel->call_open) channel->call.called.assign(number);
}

void fxo_call_answered(fxo_channel* channel) {
    // A negative time means not answered yet, so a second answer cannot move the first.
    if (channel->call_open && channel->call.answered < 0) {
        channel->call.answered = ata::wall_time();
        ata::events::call(ata::events::kind::call_answer, channel->call);
    }
}

void fxo_call_end(fxo_channel* channel, ata::call_end end) {
    if (!channel->call_open) return;
    // Cleared before the record is handed out, so a release reached again from there finds nothing
    // to close.
    channel->call_open = false;
    ata::call_record& r = channel->call;
    r.end = r.answered >= 0 ? ata::call_end::answered : end;
    // The monotonic clock: a change of the time of day must not make a call last for years.
    int64_t ms = ata::now_ms() - channel->call_start_ms;
    // Counted from the start of the call, not from the answer, and cut to whole seconds: 61999 ms
    // gives 61.
    r.duration = ms > 0 ? static_cast<int32_t>(ms / 1000) : 0;
    ata::call_log_add_numbered(r);
    ata::events::call(ata::events::kind::call_end, r);
}

ata::call_end fxo_call_end_of_event(const char* event) {
    if (event == nullptr) return ata::call_end::no_answer;
    if (std::strcmp(event, line_event::GSM_DROP_CALL) == 0) return ata::call_end::released_gsm;
    if (std::strcmp(event, line_event::IPP_IDLE) == 0) return ata::call_end::released_voip;
    if (std::strcmp(event, line_event::AUTH_FAIL) == 0) return ata::call_end::password_failed;
    return ata::call_end::no_answer;  // "OnTimedOut" and the limits on dialling
}
