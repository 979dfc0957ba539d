// atamg's SIP side on libre: one transport (UDP, TCP or TLS), the registration of SIP_USER (or
// a trunk's lines logged in at once), calls out to sip:NUMBER@SIP_SERVER and calls in from SIP_SERVER or
// SIP_ALLOWED only, checked further by mg/sip_guard; every stranger's request gets one stateless
// 403. Calls up are watched (RTP time-out, session timers). News go to the lines (mg/line), their
// asks come back through sip_calls.
#pragma once

#include <cstdint>
#include <string>

#include "mg/daemon_msg.hpp"
#include "mg/line.hpp"

namespace ata::mg {

struct sip_settings {
    bool have_server = false;
    host_port server;        // SIP_SERVER
    uint32_t server_ip = 0;  // its IPv4 address (host order), 0 when it did not resolve
    std::string user, password;
    uint16_t port = 5060;    // SIP_PORT
    bool do_register = true; // SIP_REGISTER
    allowed_list allowed;    // SIP_ALLOWED
    int rtp_timeout_s = 30;  // SIP_RTP_TIMEOUT; 0 off
    bool inbound_auth = false;  // SIP_INBOUND_AUTH
    std::string dial_allowed;   // SIP_DIAL_ALLOWED
    int transport = 0;          // SIP_TRANSPORT as libre's enum sip_transp (UDP 0, TCP 1, TLS 2)
    std::string cafile;         // SIP_CAFILE
    std::string certfile;       // SIP_CERTFILE: atamg's own certificate and key (TLS), empty none
};
// Reads the settings from the store; what cannot be used is logged.
sip_settings sip_read_settings();

// The voice of a call: the media of the call on the module's line (line 0) when the module
// carries voice. Null hooks: no voice (keys only).
struct call_media;
struct voice_hooks {
    void* ctx = nullptr;
    void (*attach)(void* ctx, call_media* media) = nullptr;  // the call's media is up
    void (*detach)(void* ctx, call_media* media) = nullptr;  // and gone
    bool (*source)(void* ctx, int16_t* frame) = nullptr;     // frames toward the peer
};

// Needs libre initialised. 0, or -1 when SIP cannot serve (logged).
int sip_start(const sip_settings& s, const voice_hooks& voice);
void sip_stop();
sip_calls* sip_lines_port();  // what the lines ask through

// Refused INVITEs are logged at most once per this interval, with the count since.
constexpr int64_t kRefusalLogMs = 10000;
// Registration lifetime asked of the registrar (s).
constexpr uint32_t kRegisterExpires = 600;
// A registration that failed is tried again after this, doubled at each failure up to the
// most, so that a registrar that comes back is found soon and one that stays away is not
// flooded.
constexpr int kRegisterRetryFirstMs = 4000;
constexpr int kRegisterRetryMaxMs = 60000;
constexpr int kRegisterHandOverMs = 2000;  // from the old registration's end to the new one
// Calls up are looked at this often: a peer silent for SIP_RTP_TIMEOUT is gone; a held call
// (whose peer sends nothing) is asked by an in-dialog OPTIONS every SIP_RTP_TIMEOUT instead.
constexpr int kCallWatchMs = 1000;

}  // namespace ata::mg
