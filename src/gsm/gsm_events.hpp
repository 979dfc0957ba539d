// Event names of the GSM side, written once: those the module's machine takes, and those the
// module sends to the GSM line it serves (the line's own list, channel/line_events.hpp, takes
// them from here, since the line stands above the module).
#pragma once

#include "core/state_machine.hpp"

// Taken by the module's machine.
namespace gsm_event {
inline constexpr char DIAL[] = "GSMDial";            // the line calls out; argument: the number
inline constexpr char ANSWER[] = "GSMAnswer";        // the line answers the ringing call
inline constexpr char REJECT[] = "GSMReject";        // the line refuses it
inline constexpr char OUT_CALL[] = "GSMOutCall";     // the call is over, whatever its stage
inline constexpr char IN_CALL[] = "GSMInCall";       // a call rings (the ring announcement)
inline constexpr char IN_CALLING[] = "GSMInCalling";  // the call is up
inline constexpr char MODEL[] = "ATCGMM";            // the model reply; argument: the line
inline constexpr char HEART_BEAT[] = "GSMHeartBeat"; // the module is alive
inline constexpr char DISCONNECT[] = "GSMDiscnt";    // the module fell silent, or its port is back
inline constexpr char POWER_HIGH[] = "GSMPWH";       // the power pulse is due
inline constexpr char POWER_LOW[] = "GSMPWL";        // the power pulse ends
inline constexpr const char* TIMED_OUT = ATA_ON_TIMED_OUT;  // no heartbeat for 20 s
}  // namespace gsm_event

// Sent by the module to its GSM line.
namespace gsm_line_event {
inline constexpr char INCOMING[] = "GSMIncoming";    // a call rings; argument: the caller or null
inline constexpr char DROP_CALL[] = "GSMDropCall";   // the call ended on the module's side
inline constexpr char IDLE[] = "GSMIdle";            // "+CPAS: 0": the module is free
inline constexpr char IN_CALLING[] = "GSMInCalling";  // "+CPAS: 4": a call is up
inline constexpr char IN_USED[] = "GSMInUsed";       // "+CPAS" with another activity
}  // namespace gsm_line_event
