#include "channel/sms_line.hpp"

#include <string>

#include "channel/coordinator.hpp"
#include "channel/fxo.hpp"
#include "channel/fxo_state.hpp"
#include "gsm/at_parse.hpp"
#include "gsm/pdu.hpp"
#include "gsm/sms.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "platform/log_input.hpp"
#include "platform/syscfg.hpp"
#include "platform/secrets.hpp"
#include "util/text.hpp"
#include "channel/line_events.hpp"
#include "util/log.hpp"

namespace {

constexpr std::size_t SMS_RELAY_MAX = 255;  // bytes of a relayed message, as the link takes it

void enter_waiting_answer(fxo_channel* channel) {
    _ata_load_state(channel, "FXO WAITING ANSWER STATE", fxo_waiting_answer_state, 6, 1,
                    line_event::TIMED_OUT);
}

}  // namespace

void sms_line_action(const sms_received& m) {
    int mode = sms_mode();
    if (mode == 1) {
        // A number that came without all its parts may be another number.
        if (!m.complete) {
            ATA_LOG_INPUT(ata::log_input::sms, FAILED,
                "FAILED: message came incomplete, not dialled");
            return;
        }
        handle_sms_dial(m);
    }
    if (mode == 2) handle_sms_relay(m);
}

void handle_sms_dial(const sms_received& m) {
    int v = is_sms_dial();
    if (v == 0) return;
    ata::text<256> number;
    number.assign(m.text);
    std::size_t len = number.size();
    if (len > 0 && (number.buf[len - 1] < '0' || number.buf[len - 1] > '9'))
        number.buf[len - 1] = '\0';
    filt_plus(number.data());
    // What is dialled must be a number, not text that the VoIP side could read as more.
    if (!ata::gsm::at_dialable(number.view())) {
        ATA_LOG_INPUT(ata::log_input::sms, FAILED, "FAILED: message is not a dialable number, not dialled");
        return;
    }
    fxo_channel* ch = get_channel_by_id(0);
    if (ch == nullptr) return;
    const std::string& sender = m.sender;
    if ((v == 1 || v == 2 || v == 3) && !ata::gsm::at_dialable(sender)) {
        ATA_LOG_INPUT(ata::log_input::sms, FAILED, "FAILED: sender is not a dialable number, not dialled");
        return;
    }
    if (v == 1) {
        ata::text<256> msg;
        msg.format("PNUM %s", sender.c_str());
        unix_write(ch, msg.c_str(), msg.size());
    } else if (v == 2) {
        setsyscfg("L1_T_FW_NUM_TO_PSTN", sender.c_str());
    }
    unix_write(ch, "hd", 2);
    ata::text<128> dial;
    const char* prefix = getsyscfg("SMS_PREFIX");
    if (prefix != nullptr && prefix[0] != '\0')
        dial.format("%s%s", prefix, number.c_str());
    else
        dial.assign(number.view());
    if (v == 3) dial.appendf("*%s", sender.c_str());
    unix_write(ch, dial.c_str(), dial.size());
    enter_waiting_answer(ch);
}

void handle_sms_relay(const sms_received& m) {
    const char* fw = getsyscfg("SMS_FW_NUM");
    if (fw == nullptr) return;
    std::string fw_num = fw;  // the store's text lives only until its next call
    fxo_channel* ch = get_channel_by_id(0);
    if (ch == nullptr) return;
    // The media process passes the text on: no password may travel with it.
    std::string shown = ata::mask_stored_secrets(m.text);
    if (!m.complete) shown = SMS_INCOMPLETE_MARK + shown;
    std::string msg = "MSG " + fw_num + "\n" + m.sender + "\n" + shown;
    // At most 255 bytes, cut between two characters.
    msg.resize(ata::gsm::utf8_cut(msg, SMS_RELAY_MAX));
    unix_write(ch, msg.c_str(), msg.size());
}
