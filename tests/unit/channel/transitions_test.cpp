// Every transition of the call-state table once: the line is brought into the state by real
// traffic, one stimulus is applied, and the new state, what the media process received and the
// commands the module got are checked. Each result is also checked against the catalogue the
// state diagram is drawn from, so the diagram cannot claim a move the code does not make.
#include <strings.h>

#include <functional>
#include <sstream>

#include "line_fixture.hpp"
#include "platform/board_wire.hpp"

namespace callstate {
namespace {

using step = std::function<void(line&)>;
using strings = std::vector<std::string>;

// One row of the table. Reach and act are kept apart because the test clears its records between
// them, so mg, commands and check see only what the stimulus caused.
struct transition {
    const char* name;
    step reach;              // into the state under test
    const char* event;       // the row under test (for the catalogue check)
    step act;                // delivers it
    const state_entry* next; // table after the event
    strings mg;              // messages the media process received during act, in order
    strings commands;        // call commands the module got during act, in order
    // Left null, it is an empty function, which the test must not call and therefore checks for
    // first.
    step check = nullptr;    // anything else
};

// Ways into the states.
void idle(line&) {}
// The pump delivers the datagram, so the line has handled RSIP before the stimulus arrives.
void logged_out(line& l) {
    l.mg.say("RSIP");
    l.pump();
}
// The second field of +CREG is the registration status, and 2 means not registered but searching.
void gsm_unregistered(line& l) {
    l.from_modem("+CREG: 0,2");
}
// Only stores the setting, so it has to run before the ring that it steers: with it a ring leads
// to the waiting state, without it to the dial state.
void fw_num(line& l) { l.set("L1_FW_NUM_TO_VOIP", "801"); }
void waiting(line& l) {
    fw_num(l);
    l.ring();
}
// With this password set, a ring is answered and leads to the password state instead of the dial
// state.
void pstn_auth(line& l) {
    l.set("L1_FW_TO_VOIP_PASSWD", "4711");
    l.ring();
}
// The "dl" arms the PSTNAuth timeout and the 1500 ms then let it fire, which starts the prompt.
// The pump has to come between them, or time would pass before the timeout is armed.
void pstn_auth_prompted(line& l) {
    pstn_auth(l);
    l.mg.say("dl");
    l.pump();
    l.advance(1500);
}
void dialing(line& l) { l.ring(); }
void dialing2(line& l) {
    // PSTN_FW_FAIL decides what a busy answer does to a waiting line: 2 gives the caller a dial
    // state of its own, while without the setting the call is refused (WaitingBusyRefuses).
    fw_num(l);
    l.set("PSTN_FW_FAIL", "2");
    l.ring();
    l.mg.say("bz");
    l.pump();
}
// The ring leads to the dial state, where *01 is taken as a star code instead of a number to call.
void star_cmd(line& l) {
    l.ring();
    l.keys("*01");
}
// A GSM call forwarded to the VoIP side and connected there. The ATA sent on CONNECTED belongs to
// this step, so rows starting here do not list it.
void gsm_calling(line& l) {
    waiting(l);
    l.mg.say("CONNECTED");
    l.pump();
}
// Needs both settings: the right password then goes straight to the fixed number and the calling
// state, where without one it would lead to the dial state.
void forward_after_passwd(line& l) {
    fw_num(l);
    pstn_auth_prompted(l);
    l.keys("4711#");
}
// An incoming VoIP call makes the line ask the module for its status with AT+CPAS, and the line
// stays in this state until the answer, a drop or a timeout.
void preparing(line& l) {
    l.mg.say("rg");
    l.pump();
}
// Answers the AT+CPAS query: 0 means the module is ready. The rows also use 3, ringing, and 4,
// call in progress.
void gsm_free(line& l) {
    l.from_modem("+CPAS: 0");
}
// The password has to be set before the module's answer, since that answer is the moment when the
// line chooses between asking for it and giving a dial tone.
void voip_auth(line& l) {
    l.set("L1_FW_TO_PSTN_PASSWD", "42");
    preparing(l);
    gsm_free(l);
}
// The password tone starts 500 ms after the state is entered, so keys sent from here on arrive
// after the prompt.
void voip_auth_prompted(line& l) {
    voip_auth(l);
    l.advance(500);
}
void user_dialing(line& l) {
    preparing(l);
    gsm_free(l);
}
// The endpoint type is read when the module reports free: SIP leads to the second dialing table
// instead of the first.
void user_dialing2(line& l) {
    l.set("ENDPOINT_TYPE", "SIP");
    user_dialing(l);
}
// With a fixed number the line dials as soon as the module is free, so it reaches the calling
// state without a key press; the ATD is part of this step.
void voip_calling(line& l) {
    l.set("L1_FW_NUM_TO_PSTN", "5550000");
    preparing(l);
    gsm_free(l);
}

// The lambda keeps the pointer and not the text, so the text must outlive the table; the rows pass
// string literals. The same holds for the other step makers that take text.
step mg_says(const char* text) {
    return [text](line& l) {
        l.mg.say(text);
        l.pump();
    };
}
step modem_says(const char* text) {
    return [text](line& l) {
        l.from_modem(text);
    };
}
step keyed(const char* k) {
    return [k](line& l) { l.keys(k); };
}
// Raises an event directly on the line. The argument is copied because the call wants a writable
// pointer, and the copy lives until after the pump, so work done there can still read it. A null
// argument is passed on as null.
step emit(const char* event, const char* arg = nullptr) {
    return [event, arg](line& l) {
        std::string a = arg != nullptr ? arg : "";
        ata_emit_event(l.ch, event, arg != nullptr ? a.data() : nullptr);
        l.pump();
    };
}
// Moves time only; the event named in the row has to come from a timer that the reaching step left
// running.
step after(int64_t ms) {
    return [ms](line& l) { l.advance(ms); };
}
// The steps from here on are objects that the table copies while it is built. Objects in one
// source file are initialised from top to bottom, so they have to stay above the table.
step ringing = [](line& l) { l.ring(); };
// The number follows the RING in a line of its own, and GSM_CALL_IN_MS then passes. In
// IdleRingForward this brings "RPID 5551234" to the media process ahead of the number to call.
step ringing_with_clip = [](line& l) {
    l.from_modem("RING");
    l.from_modem("+CLIP: \"5551234\",129");
    l.advance(GSM_CALL_IN_MS);
};

// Rows are grouped by starting state. An empty list for mg or commands is an expectation too:
// nothing may be sent. The event is used only for the catalogue check, so it has to name what act
// really triggers.
const transition cases[] = {
    // FXO IDLE STATE
    {"IdleRingLoggedOut", logged_out, "GSMIncoming", ringing, fxo_dial_state, {}, {"ATA"},
     [](line& l) { EXPECT_EQ(l.codec().front(), ata::board::DSP_CODEC_START); }},
    {"IdleRingPassword",
     [](line& l) { l.set("L1_FW_TO_VOIP_PASSWD", "4711"); }, "GSMIncoming", ringing,
     pstn_auth_state, {"hd"}, {"ATA"}},
    {"IdleRingForward", fw_num, "GSMIncoming", ringing_with_clip, fxo_waiting_answer_state,
     {"hd", "RPID 5551234", "801"}, {},
     [](line& l) {
         // The caller is not answered yet, hence no ATA in this row; that waits for CONNECTED
         // (WaitingConnected).
         EXPECT_EQ(l.ch->in_use, 2);
         EXPECT_EQ(l.ch->forwarding, 1);
     }},
    {"IdleRingTwoStage", idle, "GSMIncoming", ringing, fxo_dial_state, {"hd"}, {"ATA"}},
    {"IdleUserDial", idle, "USERDIAL", emit("USERDIAL"), fxo_dial_state, {"hd"}, {}},
    {"IdleVoipRing", idle, "IPPINFO_RG", mg_says("rg"), prepare_outgoing_call_state, {}, {},
     [](line& l) { EXPECT_TRUE(l.queued("AT+CPAS")); }},
    {"IdleVoipRingGsmUnregistered", gsm_unregistered, "IPPINFO_RG", mg_says("rg"),
     fxo_idle_state, {"hu"}, {},
     [](line& l) { EXPECT_FALSE(l.queued("AT+CPAS")); }},
    {"IdleForwardRequest", idle, "GateWayFW", mg_says("fw 555"), prepare_outgoing_call_state,
     {}, {},
     [](line& l) {
         // Only the number after "fw " is kept, while the module is still being asked whether it
         // is free.
         EXPECT_EQ(l.ch->gw_fw_num.view(), "555");
         EXPECT_TRUE(l.queued("AT+CPAS"));
     }},
    {"IdleDropCall", idle, "GSMDropCall", modem_says("NO CARRIER"), fxo_idle_state, {"hu"}, {}},
    {"IdleHookDownAfterBusyPrompt",
     [](line& l) {
         // With PSTN_FW_FAIL at 1 the busy answer does not end the GSM call at once. The "hu" and
         // the ATH come only within the 3500 ms of the stimulus.
         l.set("PSTN_FW_FAIL", "1");
         waiting(l);
         l.mg.say("bz");
         l.pump();
     },
     "HookDown", after(3500), fxo_idle_state, {"hu"}, {"ATH"},
     [](line& l) { EXPECT_STREQ(l.gsm_state(), "GSM IDLE STATE"); }},

    // FXO WAITING ANSWER STATE
    {"WaitingRingAgain", waiting, "GSMIncoming", ringing, fxo_waiting_answer_state, {}, {}},
    {"WaitingConnected", waiting, "IPPINFO_CNT", mg_says("CONNECTED"), fxo_calling_state,
     {"hd"}, {"ATA"},
     [](line& l) { EXPECT_STREQ(l.gsm_state(), "GSM IN CALL STATE"); }},
    {"WaitingBusyRefuses", waiting, "IPPINFO_BZ_TONE", mg_says("bz"), fxo_idle_state,
     {"hu", "hu"}, {"ATH"}},
    {"WaitingDropCall", waiting, "GSMDropCall", modem_says("NO CARRIER"), fxo_idle_state,
     {"hu"}, {}},
    {"WaitingTimedOut", waiting, "OnTimedOut", after(6000), fxo_idle_state, {"hu"}, {}},
    {"WaitingVoipIdle", waiting, "IPPINFO_IDLE", mg_says("idle"), fxo_idle_state, {"hu"}, {}},

    // PREPARE OUTGOING CALL STATE
    {"PrepareGsmFreeOutDisabled",
     [](line& l) {
         // The refusal comes when the module reports free: the VoIP side gets "hu" and nothing is
         // dialled.
         l.set("L1_DISABLE_OUT", "1");
         preparing(l);
     },
     "GSMIdle", modem_says("+CPAS: 0"), fxo_idle_state, {"hu"}, {}},
    {"PrepareGsmFreePassword",
     [](line& l) {
         // The VoIP caller is connected with "hd" at once so that the password can be asked for;
         // voip_auth stays 1 until the password is accepted or the attempt ends.
         l.set("L1_FW_TO_PSTN_PASSWD", "42");
         preparing(l);
     },
     "GSMIdle", modem_says("+CPAS: 0"), voip_auth_state, {"hd"}, {},
     [](line& l) { EXPECT_EQ(l.ch->voip_auth, 1); }},
    {"PrepareGsmFreeDialTone", preparing, "GSMIdle", modem_says("+CPAS: 0"),
     voip_user_dialing_state, {}, {},
     [](line& l) {
         EXPECT_EQ(l.tones().back(), static_cast<uint32_t>(TONE_VOIP_DIAL));
         EXPECT_EQ(l.key_modes(), (std::vector<uint32_t>{2, 0, 1}));
         // The value is 1 after the first dial tone, 2 after the repeat (UserDialingToneAgain) and
         // 0 once dialing is over.
         EXPECT_EQ(l.ch->user_dialing, 1);
     }},
    {"PrepareGsmFreeFixedNumber",
     [](line& l) {
         // The number goes out without any user dialing, hence ATD5550000; with the closing
         // semicolon that asks the module for a voice call.
         l.set("L1_FW_NUM_TO_PSTN", "5550000");
         preparing(l);
     },
     "GSMIdle", modem_says("+CPAS: 0"), fxo_calling_state, {}, {"ATD5550000;"}},
    {"PrepareGsmInUse", preparing, "GSMInUsed", modem_says("+CPAS: 3"), fxo_idle_state, {"hu"},
     {}},
    {"PrepareGsmInCall", preparing, "GSMInCalling", modem_says("+CPAS: 4"), fxo_idle_state,
     {"hu"}, {}},
    {"PrepareNoReply", preparing, "OnTimedOut", after(12000), fxo_idle_state, {"hu"}, {}},
    {"PrepareVoipIdle", preparing, "IPPINFO_IDLE", mg_says("idle"), fxo_idle_state, {"hu"}, {}},

    // VOIP AUTH STATE
    {"VoipAuthToneStart", voip_auth, "VoIPAuthToneStart", after(500), voip_auth_state, {}, {},
     [](line& l) {
         // The whole list is compared, so the order counts: whatever tone was on is switched off
         // before the password tone starts.
         EXPECT_EQ(l.tones(), (std::vector<uint32_t>{static_cast<uint32_t>(TONE_OFF),
                                                     static_cast<uint32_t>(TONE_VOIP_PASSWD)}));
         EXPECT_EQ(l.key_modes(), (std::vector<uint32_t>{2, 0, 1}));
     }},
    {"VoipAuthToneStop", voip_auth_prompted, "VoIPAuthToneStop", emit("VoIPAuthToneStop"),
     voip_auth_state, {}, {}},
    {"VoipAuthDigit", voip_auth_prompted, "DTMFKeyPress", mg_says("DTMF 4"), voip_auth_state,
     {}, {},
     [](line& l) {
         // The digit comes from the media process here and not from keyed(), and ipp_keys records
         // that. The test requires it to be 0 again in every row that ends idle.
         EXPECT_EQ(l.ch->digit_buf.view(), "4");
         EXPECT_EQ(l.ch->ipp_keys, 1);
     }},
    {"VoipAuthStar", voip_auth_prompted, "StarKeyPress", mg_says("DTMF *"), voip_auth_state,
     {}, {}, [](line& l) { EXPECT_EQ(l.ch->digit_buf.view(), "*"); }},
    {"VoipAuthDigitPasswordGone",
     [](line& l) {
         // The password is removed while the line is waiting for it. The next digit then ends the
         // check, and the caller may dial without entering anything.
         voip_auth_prompted(l);
         ASSERT_EQ(unsetsyscfg("L1_FW_TO_PSTN_PASSWD"), 0);
     },
     "DTMFKeyPress", keyed("4"), voip_user_dialing_state, {}, {},
     [](line& l) { EXPECT_EQ(l.ch->voip_auth, 0); }},
    {"VoipAuthRight", voip_auth_prompted, "PoundKeyPress", keyed("42#"),
     voip_user_dialing_state, {}, {},
     [](line& l) {
         // The buffer must be empty as well, or the password 42 would become the start of the
         // number dialled next.
         EXPECT_EQ(l.ch->voip_auth, 0);
         EXPECT_TRUE(l.ch->digit_buf.empty());
     }},
    {"VoipAuthWrong", voip_auth_prompted, "PoundKeyPress", keyed("43#"), fxo_idle_state,
     {"hu"}, {}},
    {"VoipAuthTimedOut", voip_auth_prompted, "OnTimedOut", after(15000), fxo_idle_state, {"hu"},
     {}, [](line& l) { EXPECT_EQ(l.ch->voip_auth, 0); }},
    {"VoipAuthVoipIdle", voip_auth_prompted, "IPPINFO_IDLE", mg_says("idle"), fxo_idle_state,
     {"hu"}, {}, [](line& l) { EXPECT_EQ(l.key_modes(), (std::vector<uint32_t>{2, 0, 7})); }},
    {"VoipAuthDropCall", voip_auth_prompted, "GSMDropCall", modem_says("NO CARRIER"),
     fxo_idle_state, {"hu"}, {}},
    {"VoipAuthBusy", voip_auth_prompted, "IPPINFO_BZ_TONE", mg_says("bz"), fxo_idle_state,
     {"hu"}, {}, [](line& l) { EXPECT_EQ(l.ch->voip_auth, 0); }},
    {"VoipAuthProtocolDial", voip_auth_prompted, "PDIAL", emit("PDIAL", " 0123"),
     fxo_calling_state, {}, {"ATD0123;"}},
    {"VoipAuthProtocolDialEmpty", voip_auth_prompted, "PDIAL", emit("PDIAL", "  "),
     voip_auth_state, {}, {}},

    // FXO USER DIALING STATE
    {"UserDialingToneAgain", user_dialing, "DIAL_TONE", after(2000), voip_user_dialing_state,
     {}, {}, [](line& l) { EXPECT_EQ(l.ch->user_dialing, 2); }},
    {"UserDialingComplete",
     [](line& l) {
         // Three digits complete this map, so 138 is dialled on the last of them, without a pound
         // key or a timeout. All three arrive in one message, one per line, and have to be taken
         // in order.
         l.set("L1_P_DIGIT_MAP", "13x");
         user_dialing(l);
     },
     "DTMFKeyPress", mg_says("DTMF 1\nDTMF 3\nDTMF 8"), fxo_calling_state, {}, {"ATD138;"},
     [](line& l) {
         EXPECT_EQ(l.ch->user_dialing, 0);
         EXPECT_EQ(l.key_modes().back(), 7u);
     }},
    {"UserDialingIncomplete", user_dialing, "DTMFKeyPress", keyed("1"), voip_user_dialing_state,
     {}, {}, [](line& l) { EXPECT_STREQ(l.ch->timeout_event.c_str(), "AutoDialOut"); }},
    {"UserDialingStar", user_dialing, "StarKeyPress", keyed("*"), voip_user_dialing_state, {},
     {}, [](line& l) { EXPECT_EQ(l.ch->digit_buf.view(), "*"); }},
    {"UserDialingPound", user_dialing, "PoundKeyPress", keyed("12#"), fxo_calling_state, {},
     {"ATD12;"}},
    {"UserDialingPoundNothing", user_dialing, "PoundKeyPress", keyed("#"), fxo_idle_state,
     {"hu"}, {}},
    {"UserDialingAutoDial", user_dialing, "AutoDialOut",
     [](line& l) {
         // 55 completes no number, so each key leaves AutoDialOut as the pending timeout, and 5000
         // ms without another key dials what is there.
         l.keys("55");
         l.advance(5000);
     },
     fxo_calling_state, {}, {"ATD55;"}},
    {"UserDialingConnected", user_dialing, "IPPINFO_CNT", mg_says("CONNECTED"),
     fxo_calling_state, {"hd"}, {}},
    {"UserDialingGsmInCall", user_dialing, "GSMInCalling", modem_says("+CPAS: 4"),
     fxo_calling_state, {"hd"}, {}},
    {"UserDialingTimedOut", user_dialing, "OnTimedOut", emit("OnTimedOut"), fxo_idle_state,
     {"hu"}, {}},
    {"UserDialingVoipIdle", user_dialing, "IPPINFO_IDLE", mg_says("idle"), fxo_idle_state,
     {"hu"}, {},
     [](line& l) {
         EXPECT_EQ(l.ch->user_dialing, 0);
         EXPECT_EQ(l.key_modes(), (std::vector<uint32_t>{2, 0, 7}));
     }},
    {"UserDialingBusy", user_dialing, "IPPINFO_BZ_TONE", mg_says("bz"), fxo_idle_state, {"hu"},
     {}, [](line& l) { EXPECT_EQ(l.key_modes(), (std::vector<uint32_t>{2, 0, 7})); }},
    {"UserDialing2Entered",
     [](line& l) {
         // Unlike the first dialing table, this one connects the VoIP side with "hd" on entry.
         l.set("ENDPOINT_TYPE", "SIP");
         preparing(l);
     },
     "GSMIdle", gsm_free, voip_user_dialing2_state, {"hd"}, {}},
    {"UserDialing2Key", user_dialing2, "DTMFKeyPress", keyed("7"), voip_user_dialing2_state, {},
     {}},
    {"UserDialing2ToneAgain", user_dialing2, "DIAL_TONE", after(2000), voip_user_dialing2_state,
     {}, {}},

    // FXO CALLING STATE
    {"CallingRing", voip_calling, "GSMIncoming", ringing, fxo_dial_state, {"hd"}, {"ATA"}},
    // The module rings on for the GSM call the line serves: nothing is offered again.
    {"CallingRingOfItsOwnCall", gsm_calling, "GSMIncoming", ringing_with_clip, fxo_calling_state,
     {}, {}},
    {"CallingKeyRelayed", gsm_calling, "DTMFKeyPress", keyed("5"), fxo_calling_state, {"5"},
     {}},
    {"CallingStarRelayed", gsm_calling, "StarKeyPress", keyed("*"), fxo_calling_state, {"*"},
     {}},
    {"CallingPoundRelayed", gsm_calling, "PoundKeyPress", keyed("#"), fxo_calling_state, {"#"},
     {}},
    {"CallingStopSound", gsm_calling, "IPPINFO_SS", mg_says("ss"), fxo_calling_state, {}, {},
     [](line& l) { EXPECT_EQ(l.tones(), (std::vector<uint32_t>{0})); }},
    {"CallingWaitTone", gsm_calling, "IPPINFO_WT_TONE", mg_says("wt"), fxo_calling_state, {},
     {}, [](line& l) { EXPECT_EQ(l.tones(), (std::vector<uint32_t>{2})); }},
    {"CallingMusic", gsm_calling, "IPPINFO_MUSIC", mg_says("music"), fxo_calling_state, {}, {},
     [](line& l) { EXPECT_EQ(l.codec(), (std::vector<uint32_t>{ata::board::DSP_CODEC_START})); }},
    // The GSM call is answered already: a second "ATA" would end it.
    {"CallingConnectedAgain", gsm_calling, "IPPINFO_CNT", mg_says("CONNECTED"),
     fxo_calling_state, {"hd"}, {}},
    {"CallingGsmInCall", voip_calling, "GSMInCalling", modem_says("+CPAS: 4"),
     fxo_calling_state, {"hd"}, {}},
    // The module is already in its call and ignores a second dial.
    {"CallingProtocolDial", voip_calling, "PDIAL", emit("PDIAL", "0777"), fxo_calling_state,
     {}, {}, [](line& l) { EXPECT_TRUE(l.box.logged("pstn dial out: 0777")); }},
    {"CallingReleaseForward", forward_after_passwd, "PSTNReleaseCall", emit("PSTNReleaseCall"),
     fxo_idle_state, {"hu"}, {}, [](line& l) { EXPECT_EQ(l.ch->in_use, 0); }},
    {"CallingReleaseNotForward", gsm_calling, "PSTNReleaseCall", emit("PSTNReleaseCall"),
     fxo_calling_state, {}, {}, [](line& l) { EXPECT_TRUE(l.box.logged("in_use=1")); }},
    {"CallingTimedOut",
     [](line& l) {
         // 9# puts the line into the calling state, but the media process never reports a
         // connection. After 60000 ms both sides are released: "hu" for VoIP and ATH for the
         // answered GSM call.
         l.ring();
         l.keys("9#");
     },
     "OnTimedOut", after(60000), fxo_idle_state, {"hu"}, {"ATH"}},
    {"CallingVoipIdle", gsm_calling, "IPPINFO_IDLE", mg_says("idle"), fxo_idle_state, {"hu"},
     {"ATH"}},
    {"CallingDropCall", voip_calling, "GSMDropCall", modem_says("NO CARRIER"), fxo_idle_state,
     {"hu"}, {"ATH"}},
    {"CallingBusy", voip_calling, "IPPINFO_BZ_TONE", mg_says("bz"), fxo_idle_state, {"hu"},
     {"ATH"}},

    // FXO DIAL STATE (both tables)
    {"DialComplete",
     [](line& l) {
         // This map serves calls towards VoIP: the completed 801 goes to the media process and no
         // ATD is sent. L1_P_DIGIT_MAP serves the other direction.
         l.set("L1_V_DIGIT_MAP", "8xx");
         dialing(l);
     },
     "DTMFKeyPress", keyed("801"), fxo_calling_state, {"801"}, {}},
    {"DialStarCommand", dialing, "DTMFKeyPress", keyed("*01"), star_cmd_state, {}, {},
     [](line& l) { EXPECT_EQ(l.ch->audio.lang.view(), "en_US"); }},
    {"DialIncomplete", dialing, "DTMFKeyPress", keyed("0"), fxo_dial_state, {}, {},
     [](line& l) { EXPECT_EQ(l.ch->digit_buf.view(), "0"); }},
    {"DialStar", dialing, "StarKeyPress", keyed("*"), fxo_dial_state, {}, {}},
    {"DialPound", dialing, "PoundKeyPress", keyed("021#"), fxo_calling_state, {"021#"}, {}},
    {"DialTimedOutDigits", dialing, "OnTimedOut",
     [](line& l) {
         // Once digits are there, 5000 ms of silence sends them as the number. With none, the line
         // waits 30000 ms and hangs up (DialTimedOutNothing).
         l.keys("021");
         l.advance(5000);
     },
     fxo_calling_state, {"021"}, {}},
    {"DialTimedOutNothing", dialing, "OnTimedOut", after(30000), fxo_idle_state, {"hu"},
     {"ATH"}},
    {"DialTone", dialing, "IPPINFO_DL_TONE", mg_says("dl"), fxo_dial_state, {}, {},
     [](line& l) { EXPECT_EQ(l.tones(), (std::vector<uint32_t>{1})); }},
    {"DialWaitTone", dialing, "IPPINFO_WT_TONE", mg_says("wt"), fxo_dial_state, {}, {}},
    {"DialStopSound", dialing, "IPPINFO_SS", mg_says("ss"), fxo_dial_state, {}, {}},
    {"DialMusicIgnored", dialing, "IPPINFO_MUSIC", mg_says("music"), fxo_dial_state, {}, {},
     [](line& l) { EXPECT_TRUE(l.codec().empty()); }},
    {"DialVoipIdle", dialing, "IPPINFO_IDLE", mg_says("idle"), fxo_idle_state, {"hu"}, {"ATH"},
     [](line& l) { EXPECT_TRUE(l.key_modes().empty()); }},
    {"DialDropCall", dialing, "GSMDropCall", modem_says("NO CARRIER"), fxo_idle_state, {"hu"},
     {"ATH"}},
    {"DialBusy", dialing, "IPPINFO_BZ_TONE", mg_says("bz"), fxo_idle_state, {"hu"}, {"ATH"}},
    {"Dial2VoipIdleIgnored", dialing2, "IPPINFO_IDLE", mg_says("idle"), fxo_dial2_state, {},
     {}},
    {"Dial2FirstKeyLeavesIt", dialing2, "DTMFKeyPress", keyed("0"), fxo_dial_state, {}, {}},
    {"Dial2DropCall", dialing2, "GSMDropCall", modem_says("NO CARRIER"), fxo_idle_state, {"hu"},
     {"ATH"}},

    // PSTN AUTH STATE
    {"PstnAuthDialTone", pstn_auth, "IPPINFO_DL_TONE", mg_says("dl"), pstn_auth_state, {}, {},
     [](line& l) { EXPECT_STREQ(l.ch->timeout_event.c_str(), "PSTNAuth"); }},
    {"PstnAuthPrompt",
     [](line& l) {
         // Stops short of pstn_auth_prompted, because the 1500 ms that bring the prompt are the
         // stimulus here.
         pstn_auth(l);
         l.mg.say("dl");
         l.pump();
     },
     "PSTNAuth", after(1500), pstn_auth_state, {}, {},
     [](line& l) { EXPECT_EQ(l.codec(), (std::vector<uint32_t>{ata::board::DSP_CODEC_START})); }},
    {"PstnAuthDigit", pstn_auth_prompted, "DTMFKeyPress", keyed("4"), pstn_auth_state, {}, {},
     [](line& l) { EXPECT_EQ(l.ch->digit_buf.view(), "4"); }},
    {"PstnAuthStar", pstn_auth_prompted, "StarKeyPress", keyed("*"), pstn_auth_state, {}, {}},
    {"PstnAuthRight", pstn_auth_prompted, "PoundKeyPress", keyed("4711#"), fxo_dial_state, {},
     {}, [](line& l) { EXPECT_TRUE(l.ch->digit_buf.empty()); }},
    {"PstnAuthRightForward", [](line& l) { fw_num(l); pstn_auth_prompted(l); },
     "PoundKeyPress", keyed("4711#"), fxo_calling_state, {"hd", "801"}, {},
     [](line& l) { EXPECT_EQ(l.ch->forwarding, 1); }},
    // Forwarded after the password: a media process that never connects cannot hold the
    // answered caller in silence.
    {"PstnAuthRightForwardNeverConnected", forward_after_passwd, "OnTimedOut", after(60000),
     fxo_idle_state, {"hu"}, {"ATH"}},
    {"PstnAuthWrong", pstn_auth_prompted, "PoundKeyPress", keyed("4712#"), pstn_auth_state, {},
     {}, [](line& l) { EXPECT_STREQ(l.ch->timeout_event.c_str(), "AuthFail"); }},
    {"PstnAuthTimedOutNothing", pstn_auth_prompted, "OnTimedOut", after(15000), fxo_idle_state,
     {"hu", "hu"}, {}},
    {"PstnAuthTimedOutPartial",
     [](line& l) {
         // Two of the four digits are in the buffer when the timeout fires. The state is kept and
         // no timer runs afterwards, whereas a timeout with nothing typed goes to idle.
         pstn_auth_prompted(l);
         l.keys("47");
     },
     "OnTimedOut", after(15000), pstn_auth_state, {}, {},
     [](line& l) { EXPECT_FALSE(timer_is_running(l.ch->timer)); }},
    {"PstnAuthFailReleases",
     [](line& l) {
         // The wrong password leaves AuthFail as the pending timeout (PstnAuthWrong), so the
         // release follows 2000 ms later and not on the pound key.
         pstn_auth_prompted(l);
         l.keys("1#");
     },
     "AuthFail", after(2000), fxo_idle_state, {"hu"}, {"ATH"}},
    {"PstnAuthVoipIdle", pstn_auth, "IPPINFO_IDLE", mg_says("idle"), fxo_idle_state, {"hu"},
     {"ATH"}},
    {"PstnAuthDropCall", pstn_auth, "GSMDropCall", modem_says("NO CARRIER"), fxo_idle_state,
     {"hu"}, {"ATH"}},
    {"PstnAuthBusy", pstn_auth, "IPPINFO_BZ_TONE", mg_says("bz"), fxo_idle_state, {"hu"},
     {"ATH"}},

    // STAR CMD STATE
    {"StarVoipIdle", star_cmd, "IPPINFO_IDLE", mg_says("idle"), fxo_idle_state, {"hu"}, {"ATH"},
     [](line& l) {
         // An ASSERT because back() on an empty list is undefined. The last codec request must be
         // the stop, so the read-out does not go on after the call has ended.
         ASSERT_FALSE(l.codec().empty());
         EXPECT_EQ(l.codec().back(), ata::board::DSP_CODEC_STOP);
     }},
    {"StarDropCall", star_cmd, "GSMDropCall", modem_says("NO CARRIER"), fxo_idle_state, {"hu"},
     {"ATH"}},
    {"StarBusy", star_cmd, "IPPINFO_BZ_TONE", mg_says("bz"), fxo_idle_state, {"hu"}, {"ATH"}},
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// reports instead of its raw bytes.
void PrintTo(const transition& t, std::ostream* os) { *os << t.name; }

// GoogleTest builds a new fixture for each row, so no setting, timer or queued command passes from
// one row to the next.
struct Transition : line, ::testing::WithParamInterface<transition> {};

// Whether the catalogue allows `to` after `event` in `from`: one of the row handler's
// targets, or `from` itself (kept without a reload, or no row at all).
bool catalogue_allows(const state_entry* from, const char* event, const state_entry* to) {
    if (to == from) return true;
    // A table ends with a row whose event is null, and that has to be tested before the names are
    // compared. Case is ignored and the first matching row decides.
    const state_entry* row = from;
    while (row->event != nullptr && strcasecmp(row->event, event) != 0) ++row;
    if (row->event == nullptr) return false;
    // The row is tied to the catalogue by its handler's address, so rows that share a handler
    // share its list of targets.
    for (const fxo_handler_info& h : fxo_handler_catalogue()) {
        if (h.handler != row->handler) continue;
        // The targets are one string of table names with white space between them, and each is
        // compared as a whole. A name containing a space could not match.
        std::istringstream targets(h.targets);
        std::string t;
        while (targets >> t)
            if (t == fxo_state_of(to)->table) return true;
        return false;
    }
    // A handler that is absent from the catalogue counts as a move the diagram does not show.
    return false;
}

// What `after` holds beyond `before`: the module drops a queued answer or hang-up that belongs
// to a call that has ended, so an entry of `before` may be missing from `after`.
strings commands_added(const strings& before, const strings& after) {
    // Counts how many entries of before are still at the head of after. With {ATA, ATD1;} before
    // and {ATD1;, ATH} after, ATA is skipped, ATD1; matches, and {ATH} is returned. This relies on
    // the queue keeping its order and on new commands being added at the end.
    std::size_t i = 0;
    for (const std::string& b : before)
        if (i < after.size() && after[i] == b) ++i;
    return strings(after.begin() + static_cast<std::ptrdiff_t>(i), after.end());
}

TEST_P(Transition, MovesAsTheTableSays) {
    const transition& c = GetParam();
    c.reach(*this);
    // Commands the reaching step queued are not part of the result.
    const strings before = call_commands();
    // Everything recorded so far is thrown away, so checks that compare whole lists, such as the
    // key modes {2, 0, 7}, see only what the stimulus caused.
    mg.take();
    ctl.requests.clear();
    audio.requests.clear();
    // Saved before the stimulus, which may replace the line's table; the catalogue is asked about
    // the row of the old one.
    const state_entry* from = ch->state_table;

    c.act(*this);

    EXPECT_STREQ(fxo_state_of(ch->state_table)->table, fxo_state_of(c.next)->table);
    // Compares the complete list in order, so an extra or repeated "hu" fails the row as much as a
    // missing one.
    EXPECT_EQ(mg.take(), c.mg);
    EXPECT_EQ(commands_added(before, call_commands()), c.commands);
    // Uses the state really reached and not the expected one, so a wrong move is also reported
    // here if the diagram lacks it.
    EXPECT_TRUE(catalogue_allows(from, c.event, ch->state_table))
        << fxo_state_of(from)->table << " on " << c.event << " reached "
        << fxo_state_of(ch->state_table)->table << ", which the diagram does not show";
    // Holds for every way back to idle: neither a half-finished password check nor the mark for
    // keys from the media process may carry over into the next call.
    if (ch->state_table == fxo_idle_state) {
        EXPECT_EQ(ch->voip_auth, 0);
        EXPECT_EQ(ch->ipp_keys, 0);
    }
    // Runs last, so it can read the final state of the line. An ASSERT inside a check or a
    // reaching step leaves only that lambda, not the test.
    if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(CallStates, Transition, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<transition>& i) {
                             // The name becomes part of the test's name, so it must be unique
                             // among the rows and made of letters, digits and underscores only.
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace callstate
