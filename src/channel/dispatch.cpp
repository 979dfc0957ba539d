/*
 * Turns the text that the media process sends into events and actions on a line, and sends text
 * back to it. A datagram enters at ipp_datagram and is cut into lines, except one starting with
 * "MSG", which goes on whole; process_ipp_info then tries the command table first and the special
 * kinds after it. The SVRD and RSIP handlers keep the login flag, the watchdog state, the stored
 * line status and the LED in step. A failed write ends in the RSIP handler too, so a lost peer and
 * a reported logout leave the line alike.
 */
#include "channel/dispatch.hpp"

#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "channel/line.hpp"
#include "device/auto_reload.hpp"
#include "device/led.hpp"
#include "dialplan/dial_plan.hpp"
#include "gsm/gsm.hpp"
#include "gsm/sms.hpp"
#include "link/callback.hpp"
#include "link/ippmsg.hpp"
#include "media/audio.hpp"
#include "platform/process.hpp"
#include "platform/syscfg.hpp"
#include "util/text.hpp"
#include "channel/line_events.hpp"
#include "device/led_events.hpp"
#include "util/log.hpp"

namespace {

void emit_key(fxo_channel* channel, char key) {
    // Handlers get the key as a one-character string that lives only until this function returns;
    // one that needs it longer must copy it.
    char arg[2] = {key, '\0'};
    if (key == '*') {
        ata_emit_event(channel, line_event::STAR_KEY, arg);
    } else if (key == '#') {
        ata_emit_event(channel, line_event::POUND_KEY, arg);
    } else if (key >= '0' && key <= '9') {
        ata_emit_event(channel, line_event::DTMF_KEY, arg);
    }
    // A-D: the call states know no such keys.
}

void handle_dtmf_line(fxo_channel* channel, std::string_view line) {
    char key = ata::ipp::dtmf_line_key(line);
    if (!ata::ipp::is_dtmf_key(key)) {
        ATA_LOG(INFO, "channel %d: DTMF line without a valid key ignored", channel->id);
        return;
    }
    // With neither a VoIP password nor dialling under way, the key is meant for the GSM side: a 5
    // goes to the module as "AT+VTS=5".
    if (channel->voip_auth == 0 && channel->user_dialing == 0) {
        // While the GSM caller keys the line password no call is connected: a key heard here
        // may be a password digit, and the module's command log would show it.
        if (fxo_keys_secret(channel)) {
            ATA_LOG(INFO, "channel %d: key not relayed during the line password", channel->id);
            return;
        }
        ata::text<16> cmd;
        cmd.format("AT+VTS=%c", key);
        gsm_push_call_cmd(channel->gsm, cmd.c_str(), -1);
        return;
    }
    // Set only while the VoIP password is being asked; keys that arrive during dialling alone
    // leave it as it is.
    if (channel->voip_auth != 0) channel->ipp_keys = 1;
    dtmf_decode_detect(channel->audio.ctl_fd, 0);
    emit_key(channel, key);
}

void handle_pdial_line(fxo_channel* channel, std::string_view line) {
    // Emptied first, so that a line whose number comes out empty does not leave the number of an
    // earlier call in place.
    channel->pdial_num.reset();
    ata::text<ata::ipp::kLineMax> number;
    number.assign(ata::ipp::pdial_number(line));
    const char* rewritten = get_pdial_num(channel, number.data(), sizeof number.buf);
    // The result points into the local buffer, so it is copied into a string before that buffer
    // goes.
    if (rewritten[0] != '\0') channel->pdial_num = std::string(rewritten);
}

void relay_msg_line(fxo_channel* channel, std::string_view rest) {
    // In the other modes the message is dropped here without a log line.
    if (sms_mode() != 2) return;
    ata::ipp::msg_relay m = ata::ipp::parse_msg_relay(rest);
    if (!m.ok) {
        if (m.reason != nullptr) ATA_LOG(INFO, "MSG relay not sent: %s", m.reason);
        return;
    }
    // Copied into strings because send_sms takes terminated text.
    std::string number(m.number);
    std::string body(m.body);
    send_sms(channel->gsm, number.c_str(), body.c_str(), 1);
}

}  // namespace

void fxo_send_text(fxo_channel* channel, const char* text) {
    unix_write(channel, text, std::strlen(text));
}

int unix_write(fxo_channel* channel, const char* text, std::size_t len) {
    if (channel == nullptr || channel->link == nullptr) return -1;
    ATA_LOG(INFO, "channel id=%d login=%d text=%.*s", channel->id, channel->login,
            static_cast<int>(len), text);
    int sent = link_send(channel->link, text, len);
    if (sent >= 0) return sent;
    // Must stay ahead of handle_RSIP_info, which sets login to 0. That also means a run of failed
    // writes ends "mg" only once, until an SVRD line sets login to 1 again.
    if (channel->login == 1) killall("mg", SIGTERM);
    handle_RSIP_info(channel);
    return -1;
}

void ipp_datagram(void* owner, char* buf, std::size_t n) {
    ipp_dispatch_datagram(static_cast<fxo_channel*>(owner), buf, n);
}

void ipp_dispatch_datagram(fxo_channel* channel, char* buf, std::size_t n) {
    std::string_view bytes(buf, n);
    // Not split, because a message body may itself contain line breaks. Only the pointer is passed
    // on, without n, so the text has to be terminated.
    if (bytes.substr(0, 3) == "MSG") {
        process_ipp_info(channel, buf);
        return;
    }
    ata::ipp::split_lines(
        bytes, [channel](char* line) { process_ipp_info(channel, line); },
        [] {
            ATA_LOG(FAILED, "FAILED: a line from the media process longer than 255 characters, "
                       "its start dropped");
        });
}

void process_ipp_info(fxo_channel* channel, char* text) {
    char* line = ata::ipp::chop(text);
    std::string_view v(line);
    ata::ipp::special kind = ata::ipp::classify_special(v);
    // More than five characters means that a key follows the word and its separator, as in "DTMF
    // 5" with six; a shorter line has no key to hide and is logged as it came.
    if (kind == ata::ipp::special::dtmf && fxo_keys_secret(channel) && v.size() > 5) {
        // The VoIP caller is keying the line password: do not log the key.
        ATA_LOG(INFO, "channel %d: DTMF %c", channel->id, FXO_KEY_MASK);
    } else {
        ATA_LOG(INFO, "channel %d: %s", channel->id, line);
    }
    // Table commands win over the special kinds below. The event's argument is the rest of the
    // line after the matched word; it points into the received buffer, so it holds only while the
    // event is handled.
    if (const ata::ipp::command_row* row = ata::ipp::match_command(v)) {
        ata_emit_event(channel, row->event, line + row->len);
        return;
    }
    switch (kind) {
        case ata::ipp::special::svrd:
            handle_SVRD_info(channel);
            return;
        case ata::ipp::special::rsip:
            handle_RSIP_info(channel);
            return;
        case ata::ipp::special::dtmf:
            handle_dtmf_line(channel, v);
            return;
        case ata::ipp::special::pdial:
            handle_pdial_line(channel, v);
            return;
        case ata::ipp::special::msg:
            // Skips "MSG" and the character after it; a line of four characters or fewer gives an
            // empty rest.
            relay_msg_line(channel, v.size() > 4 ? v.substr(4) : std::string_view());
            return;
        case ata::ipp::special::display:
            if (ata::ipp::is_vacant_display(v)) channel->vacant = 1;
            return;
        case ata::ipp::special::none:
            return;
    }
}

// "STATUS_LINE%d" (the 0-based index) tells other programs whether the line is registered.
static void set_line_status(const fxo_channel* channel, const char* value) {
    // Line numbers end at 7, so the longest key, "STATUS_LINE7", has 12 characters and fits.
    ata::text<16> key;
    key.format("STATUS_LINE%d", channel->id);
    setsyscfg(key.c_str(), value);
}

void handle_SVRD_info(fxo_channel* channel) {
    channel->login = 1;
    set_watchdog_state("1000");
    set_line_status(channel, "LOGIN");
    status_led* led = channel->led;
    // The flag, the watchdog and the status are already set, so a line without an LED still
    // reports its login.
    if (led == nullptr) return;
    // This mode leaves blinking altogether, so the period is not touched; in the other modes only
    // the period changes, to the slow one.
    if (led->blink_mode == 2) {
        emit_event_to_all_leds(led_event::SYNC, nullptr);
        _ata_load_state(led, LED_NO_BLINKING, led_no_blinking_state, -1, 0, nullptr);
        return;
    }
    // Set before the SYNC event, so that the new period is in place when the LEDs are brought into
    // step.
    led->period = LED_SLOW_MS;
    emit_event_to_all_leds(led_event::SYNC, nullptr);
}

void handle_RSIP_info(fxo_channel* channel) {
    channel->login = 0;
    set_watchdog_state("100");
    set_line_status(channel, "LOGOUT");
    status_led* led = channel->led;
    if (led == nullptr) return;
    // At 0 or below the LED keeps its present state and only its period is changed.
    if (led->blink_mode > 0)
        _ata_load_state(led, LED_BLINKING, led_blinking_state, LED_FAST_MS | ATA_MS, 0, nullptr);
    led->period = LED_FAST_MS;
    emit_event_to_all_leds(led_event::SYNC, nullptr);
}

// Rewrites the number inside the caller's buffer by the line's PSTN dial plan. The result points
// into that buffer, past leading white space, so it lives no longer than the buffer and need not
// equal text.
char* get_pdial_num(fxo_channel* channel, char* text, std::size_t size) {
    channel->clear_match();
    char* number = text;
    while (*number == ' ' || (*number >= '\t' && *number <= '\r')) ++number;
    line_plan_text plan;
    plan.clear();
    get_pstn_dial_plan(channel->id, plan);
    // The skipped white space is taken off the room for the rewrite: a 64-byte buffer with two
    // leading spaces leaves 62, which keeps a longer number within the buffer.
    std::size_t room = size - static_cast<std::size_t>(number - text);
    dial_plan_matching(number, room, plan.view(), channel->match_plan.view());
    // The match state is cleared after the lookup as well as before it, so this number leaves
    // nothing behind for the digits dialled next.
    channel->match_plan.clear();
    channel->match_exact = 0;
    return number;
}
