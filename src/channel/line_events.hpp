// Every event a line channel takes, by name, so that a misspelt event cannot compile. Those
// that lower floors send (the GSM module, the media process's lines) are written once where
// they are sent and named here; the line's own are written here.
#pragma once

#include "core/state_machine.hpp"
#include "gsm/gsm_events.hpp"
#include "link/ippmsg.hpp"

namespace line_event {

// From the GSM module.
inline constexpr const char* GSM_INCOMING = gsm_line_event::INCOMING;
inline constexpr const char* GSM_DROP_CALL = gsm_line_event::DROP_CALL;
inline constexpr const char* GSM_IDLE = gsm_line_event::IDLE;
inline constexpr const char* GSM_IN_CALLING = gsm_line_event::IN_CALLING;
inline constexpr const char* GSM_IN_USED = gsm_line_event::IN_USED;

// From the media process's lines.
inline constexpr const char* IPP_DL_TONE = ata::ipp::event::DL_TONE;
inline constexpr const char* IPP_WT_TONE = ata::ipp::event::WT_TONE;
inline constexpr const char* IPP_BZ_TONE = ata::ipp::event::BZ_TONE;
inline constexpr const char* IPP_RG = ata::ipp::event::RG;
inline constexpr const char* IPP_SS = ata::ipp::event::SS;
inline constexpr const char* IPP_IDLE = ata::ipp::event::IDLE;
inline constexpr const char* IPP_MUSIC = ata::ipp::event::MUSIC;
inline constexpr const char* IPP_CNT = ata::ipp::event::CNT;
inline constexpr const char* GATEWAY_FW = ata::ipp::event::GATEWAY_FW;

// Keys, from the DSP, the software detector and the media process's "DTMF" lines.
inline constexpr char DTMF_KEY[] = "DTMFKeyPress";
inline constexpr char STAR_KEY[] = "StarKeyPress";
inline constexpr char POUND_KEY[] = "PoundKeyPress";

// From the control pipe.
inline constexpr char UNPLUG[] = "UNPLUG";
inline constexpr char PLUG[] = "PLUG";

// The line's own timer: the events its state loads raise.
inline constexpr const char* TIMED_OUT = ATA_ON_TIMED_OUT;
inline constexpr char HOOK_DOWN[] = "HookDown";            // 3.5 s after the busy prompt
inline constexpr char DIAL_TONE[] = "DIAL_TONE";           // the dial tone again
inline constexpr char AUTO_DIAL_OUT[] = "AutoDialOut";     // 5 s after the last key
inline constexpr char VOIP_AUTH_TONE_START[] = "VoIPAuthToneStart";
inline constexpr char PSTN_AUTH[] = "PSTNAuth";            // the password prompt is due
inline constexpr char AUTH_FAIL[] = "AuthFail";            // the release after a wrong password

// Rows for other emitters; nothing in the daemon sends these yet.
inline constexpr char USER_DIAL[] = "USERDIAL";
inline constexpr char VOIP_AUTH_TONE_STOP[] = "VoIPAuthToneStop";
inline constexpr char PDIAL[] = "PDIAL";
inline constexpr char PSTN_RELEASE_CALL[] = "PSTNReleaseCall";

}  // namespace line_event
