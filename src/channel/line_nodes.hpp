// What a line needs from outside to serve calls: its DSP control device and its link socket.
// Either may be missing at start-up or go away later (the driver, or the process that serves
// them, ends or restarts); the daemon never ends for it. The line then waits in
// "FXO NO SERVICE STATE": its call released at once (the module's "ATH" among it), logged out
// (LED blinking fast, "STATUS_LINE%d" "LOGOUT"), a GSM call that rings refused at once. Its
// nodes are tried again every LINE_NODES_RETRY_MS, under the same descriptor numbers, until
// they answer; the line is then idle as after a start.
#pragma once

#include "channel/line.hpp"

constexpr int LINE_NODES_RETRY_MS = 1000;

// Opens the line's control device under its descriptor number (a reserved number when it
// cannot be opened) and binds its link when it is not bound. True when both answer.
bool line_nodes_open(fxo_channel* channel);
// The line cannot be served: what its call held is released and the line waits. what names
// the node for the log. Nothing happens when it waits already.
void line_nodes_lost(fxo_channel* channel, const char* what);
// The media process spoke on the line's link (it is back, and so may be the nodes it serves):
// a waiting line tries its nodes now rather than at its next second, so that a call that rings
// as soon as the line shows registered finds it serving.
void line_nodes_heard(fxo_channel* channel);
// True while the line waits for its nodes.
bool line_nodes_waiting(const fxo_channel* channel);
// The waiting state and its one row (a ringing GSM call is refused).
extern const state_entry fxo_no_service_state[];
int32_t gsm_incoming_no_service(fxo_channel* channel, const char* event, void* arg);
