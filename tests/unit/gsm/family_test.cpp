// The module families: real lines of each family read as the machine reads them, and the
// machine with a module of each family on a real pty: its bring-up, registration in every
// domain, its rings and call ends, a second caller while a call is up, where new messages go.
#include <gtest/gtest.h>

#include <algorithm>

#include "gsm/at_parse.hpp"
#include "gsm/family.hpp"
#include "gsm_env.hpp"
#include "util/datalist.hpp"

using gsm_test::env;
using gsm_test::line_events;
using namespace ata::gsm;

namespace {

using strings = std::vector<std::string>;

// Whole strings are compared, so "AT+CREG=2" does not count as "AT+CREG?".
bool has(const strings& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Lists the texts in queue order without taking anything out, so a test can compare the queue
// before and after a step.
strings queued_chores() {
    strings out;
    for (datalist_node* n = datalist_first(gsm->cmd_queue); n != nullptr; n = datalist_next(n))
        out.push_back(static_cast<gsm_cmd*>(datalist_itdata(n))->text);
    return out;
}

// Call commands have a queue of their own, apart from the chores above.
strings queued_calls() {
    strings out;
    for (datalist_node* n = datalist_first(gsm->call_queue); n != nullptr; n = datalist_next(n))
        out.push_back(static_cast<gsm_cmd*>(datalist_itdata(n))->text);
    return out;
}

// Up with the model reply of a family, the pollers stopped, the queue empty.
void up_as(env& e, const char* answer) {
    // A failed ASSERT in a helper ends only the helper, not the test that called it, and it needs
    // a function returning void. After a failure here the caller runs on with a module that is not
    // up.
    ASSERT_NE(e.start(), nullptr);
    strings sent;
    // Nothing is answered in this loop; the machine has 40 steps of 100 ms, 4 seconds, to get to
    // the model question by itself.
    for (int i = 0; i < 40 && !has(sent, "AT+CGMM"); ++i) {
        e.sb.advance(100);
        for (std::string& c : e.commands(0)) sent.push_back(c);
    }
    ASSERT_TRUE(has(sent, "AT+CGMM"));
    e.say(answer);
    ASSERT_STREQ(gsm->state_name, "GSM IDLE STATE");
    // With the pollers stopped, their questions cannot mix with the commands a test expects, for
    // example where the whole output must be a single "ATD".
    stop_timer(gsm->info_timer);
    stop_timer(gsm->bps_timer);
    stop_timer(gsm->band_timer);
    // The family's bring-up goes out, each answered.
    for (int i = 0; i < 30; ++i) {
        e.sb.advance(100);
        // One OK goes out per step in which something was sent, so the next command can follow.
        // The 30 steps leave 3 seconds for a bring-up of up to seven commands.
        if (!e.commands(0).empty()) e.say("OK\r\n");
    }
    // Events of the bring-up are dropped, so tests can compare the whole list with what their call
    // produced.
    line_events().clear();
}

// The three LTE replies carry the echo of the command, the model and a final OK; the board's is
// the model line alone. The tests also tell the board by comparing this pointer, so a row has to
// use BOARD itself and not a copy of its text.
const char* EC25 = "AT+CGMM\r\r\nEC25\r\n\r\nOK\r\n";
const char* SIM7600 = "AT+CGMM\r\r\nSIMCOM_SIM7600E-H\r\n\r\nOK\r\n";
const char* A7670 = "AT+CGMM\r\r\nA7670E-LASE\r\n\r\nOK\r\n";
const char* BOARD = "SIMCOM_SIM800\r\n";

// An incoming call rung, announced with its number, answered and up (the module said OK).
void call_up(env& e) {
    // Ring and number come in one write, so the call is announced at once and the clock need not
    // move.
    e.say("\r\n+CRING: VOICE\r\n\r\n+CLIP: \"+447700900123\",145,,,,0\r\n");
    ASSERT_EQ(line_events(), strings{"GSMIncoming"});
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    // The call is up only after the module has said OK to the answer command, so the loop replies
    // until call_up is set, for at most 10 steps of 50 ms.
    for (int i = 0; i < 10 && !gsm->call_up; ++i) {
        e.sb.advance(50);
        if (!e.commands(0).empty()) e.say("OK\r\n");
    }
    ASSERT_TRUE(gsm->call_up);
    // The announcement is cleared, so whatever stands in the list later came after the answer.
    line_events().clear();
}

}  // namespace

// Only the parser runs here, with no machine and no pty: one line in, one at_reply out.
TEST(family, lines_of_each_family) {
    struct row {
        const char* label;
        const char* line;
        at_kind kind;
        // When false, the value in the row is only a filler and is not compared.
        bool has_value;
        int value;
        // -1 stands for a line that names no access technology; this is compared in every row.
        int act;
        // Compared for registration lines only; in the other rows at_domain::cs is a filler.
        at_domain domain;
    };
    // The same command has two forms. In the read form "2,1,\"1A2B\",..." the status is the second
    // number, in the unsolicited form "1,\"1A2B\",..." the first, and both have to give 1 with
    // technology 7. Fields behind the technology must not shift it: "4,5,...,7,,," still gives 5
    // and 7. An operator line has its technology as its value too. A call list entry gives its
    // third number, so "1,0,3,0,0" gives 3 and the shortened "1,1" gives none.
    const row rows[] = {
        {"EC25 LTE only: CS not registered", "+CREG: 0,0\r", at_kind::creg, true, 0, -1,
         at_domain::cs},
        {"EC25 LTE only: EPS registered", "+CEREG: 0,1\r", at_kind::creg, true, 1, -1,
         at_domain::eps},
        {"EC25 +CEREG=2 read form", "+CEREG: 2,1,\"1A2B\",\"01A2B3C\",7\r", at_kind::creg, true,
         1, 7, at_domain::eps},
        {"EC25 +CEREG=2 unsolicited", "+CEREG: 1,\"1A2B\",\"01A2B3C\",7\r", at_kind::creg, true,
         1, 7, at_domain::eps},
        {"EC25 +CEREG=4 with causes after AcT", "+CEREG: 4,5,\"1A2B\",\"01A2B3C\",7,,,\"00100100\"\r",
         at_kind::creg, true, 5, 7, at_domain::eps},
        {"SIM7600 +CGREG roaming on HSPA", "+CGREG: 2,5,\"00C3\",\"0000A1B2\",6,\"01\"\r",
         at_kind::creg, true, 5, 6, at_domain::ps},
        {"SIM7600 +CREG=2 unsolicited on GSM", "+CREG: 1,\"00C3\",\"1A2B\",0\r", at_kind::creg,
         true, 1, 0, at_domain::cs},
        {"5G module +C5GREG", "+C5GREG: 2,1,\"00A1B2\",\"0000000001A2B3C4\",11\r", at_kind::creg,
         true, 1, 11, at_domain::fiveg},
        {"bare unsolicited status: nothing read", "+CEREG: 1\r", at_kind::creg, false, 0, -1,
         at_domain::eps},
        {"EC25 operator on LTE", "+COPS: 0,0,\"Vodafone UK\",7\r", at_kind::cops, true, 7, 7,
         at_domain::cs},
        {"operator without AcT", "+COPS: 0,0,\"Operator\"\r", at_kind::cops, false, 0, -1,
         at_domain::cs},
        {"no operator", "+COPS: 0\r", at_kind::cops, false, 0, -1, at_domain::cs},
        {"EC25 ring with +CRC=1", "+CRING: VOICE\r", at_kind::ring, false, 0, -1, at_domain::cs},
        {"SIM7600 call end", "VOICE CALL: END: 000012\r", at_kind::call_end, false, 0, -1,
         at_domain::cs},
        {"SIM7600 call begin is no end", "VOICE CALL: BEGIN\r", at_kind::none, false, 0, -1,
         at_domain::cs},
        {"^CEND of a module of 27.007", "^CEND:1,0,104,16\r", at_kind::call_end, false, 0, -1,
         at_domain::cs},
        {"EC25 list entry, active", "+CLCC: 1,1,0,0,0,\"+447700900123\",145\r", at_kind::clcc,
         true, 0, -1, at_domain::cs},
        {"A7670 list entry, alerting, no number", "+CLCC: 1,0,3,0,0\r", at_kind::clcc, true, 3, -1,
         at_domain::cs},
        {"list entry cut short", "+CLCC: 1,1\r", at_kind::clcc, false, 0, -1, at_domain::cs},
        {"EC25 waiting call", "+CCWA: \"+447700900456\",145,1\r", at_kind::ccwa, false, 0, -1,
         at_domain::cs},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        at_reply p = parse_at_line(r.line);
        EXPECT_EQ(p.kind, r.kind);
        EXPECT_EQ(p.has_value, r.has_value);
        if (r.has_value) {
            EXPECT_EQ(p.value, r.value);
        }
        EXPECT_EQ(p.act, r.act);
        if (r.kind == at_kind::creg) {
            EXPECT_EQ(p.domain, r.domain);
        }
    }
    EXPECT_EQ(std::string(parse_at_line("+CCWA: \"+447700900456\",145,1\r").field),
              "+447700900456");
    // The number is found behind the five leading fields and comes without its quotes.
    EXPECT_EQ(std::string(parse_at_line("+CLCC: 1,1,4,0,0,\"5551234\",129\r").field), "5551234");
    // A ring keeps its type as the field, although it has no value.
    EXPECT_EQ(std::string(parse_at_line("+CRING: VOICE\r").field), "VOICE");
    EXPECT_STREQ(at_rat_name(0), "2G");
    EXPECT_STREQ(at_rat_name(6), "3G");
    EXPECT_STREQ(at_rat_name(7), "4G");
    EXPECT_STREQ(at_rat_name(11), "5G");
    // An unknown technology gives an empty string, not a null pointer, which would fail this
    // comparison.
    EXPECT_STREQ(at_rat_name(99), "");
}

TEST(family, the_rows_claim_their_models_and_the_setting_forces_one) {
    struct row {
        const char* model;
        const char* family;
    };
    // Names that begin alike part ways here: "SIMCOM_SIM800L" is 2g and "SIMCOM_SIM7600E-H" is
    // simcom-lte, so the maker's prefix alone cannot decide. Lower case, a trailing "\r" and a
    // maker's name in front of the model must not matter. A model that no row claims, the empty
    // one included, is generic.
    const row rows[] = {
        {"SIMCOM\r", "2g"},          {"SIMCOM_SIM800L", "2g"},  {"GTM900B", "2g"},
        {"simcom_sim900", "2g"},     {"SIMCOM_SIM7600E-H", "simcom-lte"},
        {"A7670E-LASE", "simcom-lte"}, {"SIM7000E", "simcom-lte"}, {"EC25", "quectel-lte"},
        {"EG915U", "quectel-lte"},   {"Quectel EG25-G", "quectel-lte"}, {"EG91", "quectel-lte"},
        {"Modem-X 5000", "generic"}, {"", "generic"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.model);
        EXPECT_STREQ(gsm_family_for_model(r.model).name, r.family);
    }
    ata::test::sandbox sb;
    // Having no model stored is not the same as an empty model: gsm_family_for_model("") gives
    // generic, but before the module has answered the board's family applies.
    EXPECT_STREQ(gsm_family_now().name, "2g") << "no model yet: the board's";
    setsyscfg("GSM_MODEL", "EC25");
    EXPECT_STREQ(gsm_family_now().name, "quectel-lte");
    // The forced family wins over the stored model, which stays set.
    setsyscfg("GSM_FAMILY", "generic");
    EXPECT_STREQ(gsm_family_now().name, "generic");
    // A name that matches no family is passed over, and the stored model decides again; the result
    // is not generic.
    setsyscfg("GSM_FAMILY", "no such family");
    EXPECT_STREQ(gsm_family_now().name, "quectel-lte");
}

TEST(family, bring_up_and_the_message_set_up_of_each_family) {
    struct row {
        const char* label;
        const char* answer;
        const char* store;  // "SMS_STORE"; null: unset
        strings bring_up;   // queued after the model
        bool stored;        // new messages to the SIM's store
    };
    const strings lte = {"AT+CLIP=1", "AT+CRC=1", "AT+CCWA=1,1", "AT+CREG=2", "AT+CGREG=2",
                         "AT+CEREG=2"};
    // The second LTE family sends the shared list first and one command of its own after it; the
    // order counts, as whole lists are compared.
    strings quectel = lte;
    quectel.push_back("AT+QCFG=\"ims\",1");
    // Without the setting the family decides: the board gets new messages directly, the LTE
    // families have them stored. "SMS_STORE" turns either default round and leaves the bring-up as
    // it is.
    const row rows[] = {
        {"board: as always", BOARD, nullptr, {}, false},
        {"board with SMS_STORE 1", BOARD, "1", {}, true},
        {"SIMCOM LTE", SIM7600, nullptr, lte, true},
        {"Quectel LTE", EC25, nullptr, quectel, true},
        {"Quectel LTE with SMS_STORE 0", EC25, "0", quectel, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        // Set before the start, so the machine has it from the beginning.
        if (r.store != nullptr) setsyscfg("SMS_STORE", r.store);
        ASSERT_NE(e.start(), nullptr);
        // A poll queued between the two snapshots below would be taken for a part of the bring-up.
        stop_timer(gsm->info_timer);
        stop_timer(gsm->bps_timer);
        stop_timer(gsm->band_timer);
        // The board's model line is accepted without being asked for, so only the other families
        // wait for the question.
        if (r.answer != BOARD) {
            // The reply comes while "AT+CGMM" is out.
            for (int i = 0; i < 40 && (gsm_queue_out(*gsm) == nullptr ||
                                       gsm_queue_out(*gsm)->text != "AT+CGMM");
                 ++i)
                e.sb.advance(100);
            // The loop can also end because its 40 steps are used up; a null here means that no
            // command was out by then.
            ASSERT_NE(gsm_queue_out(*gsm), nullptr);
        }
        const strings before = queued_chores();
        e.say(r.answer);
        strings after = queued_chores();
        ASSERT_GE(after.size(), before.size());
        // New chores go to the end of the queue, so everything past the old length came with the
        // model reply. The size check above keeps the start of this range from lying behind its
        // end.
        strings added(after.begin() + static_cast<long>(before.size()), after.end());
        EXPECT_EQ(added, r.bring_up);
        // The message set-up at registration.
        while (datalist_size(gsm->cmd_queue) > 0) {
            // The head is fetched anew in each round because the drop takes it away; the emptied
            // queue then holds nothing but the message set-up.
            auto* c = static_cast<gsm_cmd*>(datalist_itdata(datalist_first(gsm->cmd_queue)));
            gsm_queue_drop(gsm->cmd_queue, c);
        }
        // Registration is set by hand and the set-up called directly, so no registration line adds
        // chores of its own.
        gsm->gsm_login = 1;
        gsm_set_sms_mode(gsm);
        strings setup = queued_chores();
        // Just one of the two delivery modes may be queued: "2,1" together with the choice of the
        // SIM's store, or "2,2" without it.
        EXPECT_EQ(has(setup, "AT+CNMI=2,1,,1"), r.stored);
        EXPECT_EQ(has(setup, "AT+CPMS=\"SM\",\"SM\",\"SM\""), r.stored);
        EXPECT_EQ(has(setup, "AT+CNMI=2,2,,1"), !r.stored);
        // This command belongs to the board, whichever way its messages are delivered.
        EXPECT_EQ(has(setup, "AT%NFI=0,-12,1"), r.answer == BOARD);
        // The store is swept at every set-up: what came while the daemon was down is read.
        EXPECT_TRUE(has(setup, "AT+CMGL=\"ALL\""));
        env::drop_module();
    }
}

TEST(family, registered_on_lte_only) {
    env e;
    up_as(e, EC25);
    // The poll asks every domain of the family.
    start_timer(gsm->info_timer, 1);
    // up_as stopped this timer; 1 ms makes the first poll due almost at once.
    strings polls;
    // Two poll intervals in steps of 100 ms, and 20 steps more, 2 seconds, for the last questions
    // to be sent and answered.
    for (int i = 0; i < 2 * GSM_INFO_MS / 100 + 20; ++i) {
        e.sb.advance(100);
        for (std::string& c : e.commands(0)) {
            polls.push_back(c);
            e.say("OK\r\n");
        }
    }
    EXPECT_TRUE(has(polls, "AT+CREG?"));
    EXPECT_TRUE(has(polls, "AT+CGREG?"));
    EXPECT_TRUE(has(polls, "AT+CEREG?"));
    // The family has no 5G domain, so that question would be wasted on the module.
    EXPECT_FALSE(has(polls, "AT+C5GREG?"));
    // From here on the registration lines are fed by hand, with no polls in between.
    stop_timer(gsm->info_timer);

    e.say("+CREG: 0,0\r\n");
    EXPECT_EQ(e.setting("GSM_STATUS"), "LOGOUT");
    EXPECT_EQ(gsm->gsm_login, 0);
    // One registered domain is enough for LOGIN. The line names no technology, so "4G" follows
    // from the domain it reports.
    e.say("+CEREG: 0,1\r\n");
    EXPECT_EQ(e.setting("GSM_STATUS"), "LOGIN");
    EXPECT_EQ(gsm->gsm_login, 1);
    EXPECT_EQ(e.setting("GSM_RAT"), "4G");
    // A domain that is not registered leaves the one that is.
    e.say("+CGREG: 0,2\r\n+CREG: 0,0\r\n");
    EXPECT_EQ(e.setting("GSM_STATUS"), "LOGIN");
    // This was the last registered domain: the other two reported 0 and 2 just before, so the
    // status drops now.
    e.say("+CEREG: 0,0\r\n");
    EXPECT_EQ(e.setting("GSM_STATUS"), "LOGOUT") << "none registered";
    // Here the line does name a technology, and it beats the guess from the domain: 2 gives "3G",
    // while a plain "+CREG: 0,1" gives "2G" in the board's test.
    e.say("+CREG: 2,5,\"00C3\",\"1A2B\",2\r\n");
    EXPECT_EQ(e.setting("GSM_STATUS"), "LOGIN");
    EXPECT_EQ(e.setting("GSM_RAT"), "3G");
    // The operator line updates the technology as well, with no change in registration.
    e.say("+COPS: 0,0,\"Vodafone UK\",7\r\n");
    EXPECT_EQ(e.setting("GSM_RAT"), "4G");
}

TEST(family, the_board_polls_and_registers_as_always) {
    env e;
    ASSERT_NE(e.start(), nullptr);
    e.say(BOARD);
    stop_timer(gsm->bps_timer);
    stop_timer(gsm->band_timer);
    // The poll timer was left running, and one full interval makes it fire. The questions are
    // looked up in the queue, not on the pty, because nothing is answered here and they may still
    // be waiting their turn.
    e.sb.advance(GSM_INFO_MS);
    strings polls = queued_chores();
    EXPECT_TRUE(has(polls, "AT+CREG?"));
    EXPECT_FALSE(has(polls, "AT+CEREG?"));
    EXPECT_FALSE(has(polls, "AT+CGREG?"));
    e.say("+CREG: 0,1\r\n");
    EXPECT_EQ(e.setting("GSM_STATUS"), "LOGIN");
    // With neither a technology in the line nor an LTE domain, the result is "2G".
    EXPECT_EQ(e.setting("GSM_RAT"), "2G");
}

TEST(family, a_call_ends_in_every_dialect) {
    struct row {
        const char* label;
        const char* answer;  // the family
        bool outgoing;
        const char* end;     // what the module says; null: the list no longer has the call
    };
    // Most rows end the call with a line from the module. The last has no such line: there the end
    // shows only in the list of calls, which the machine has to keep asking for.
    const row rows[] = {
        {"board: NO CARRIER", BOARD, false, "NO CARRIER\r\n"},
        {"board: BUSY to a dial", BOARD, true, "BUSY\r\n"},
        {"board: NO ANSWER to a dial", BOARD, true, "NO ANSWER\r\n"},
        {"board: the module idle while the call is up", BOARD, false, "+CPAS: 0\r\n"},
        {"SIM7600: VOICE CALL: END", SIM7600, false, "\r\nVOICE CALL: END: 000012\r\n"},
        {"A7670: VOICE CALL: END of a dial", A7670, true, "\r\nVOICE CALL: END: 000004\r\n"},
        {"generic: ^CEND", "AT+CGMM\r\r\nModem-X\r\n\r\nOK\r\n", false, "\r\n^CEND:1,0,104,16\r\n"},
        {"EC25: the call leaves the list", EC25, false, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        up_as(e, r.answer);
        if (r.outgoing) {
            emit_event_to_gsm(gsm, "GSMDial", const_cast<char*>("5551234"));
            e.sb.advance(50);
            // The closing semicolon makes the dial a voice call and not a data call.
            ASSERT_EQ(e.commands(0), strings{"ATD5551234;"});
            e.say("OK\r\n");
        } else {
            call_up(e);
        }
        if (r.end != nullptr) {
            e.say(r.end);
        } else {
            // Listed while it lasts, then no longer: the poll's list comes back empty.
            for (int i = 0; i < 40 && !gsm->call_listed; ++i) {
                e.sb.advance(50);
                for (const std::string& c : e.commands(0)) {
                    // First phase: the list shows the call as active until the machine has noted
                    // it in call_listed.
                    if (c == "AT+CLCC")
                        e.say("+CLCC: 1,1,0,0,0,\"+447700900123\",145\r\n\r\nOK\r\n");
                    else
                        e.say("OK\r\n");
                }
            }
            // Checked before the list goes empty, so that the second phase shows a call that has
            // left the list and not one that never was in it.
            ASSERT_TRUE(gsm->call_listed);
            bool asked = false;
            for (int i = 0; i < 40 && !asked; ++i) {
                e.sb.advance(50);
                for (const std::string& c : e.commands(0)) {
                    asked = asked || c == "AT+CLCC";
                    // Second phase: the list question gets a bare OK, which means a list without
                    // calls. The 40 steps of 50 ms give the next poll 2 seconds to come.
                    e.say("OK\r\n");
                }
            }
            ASSERT_TRUE(asked) << "asked again within a poll interval";
        }
        // The event is searched for and not compared as the whole list, since an ending may report
        // more: "+CPAS: 0" also leads to "GSMIdle".
        EXPECT_TRUE(has(line_events(), "GSMDropCall"));
        EXPECT_FALSE(gsm->call_live);
        EXPECT_STREQ(gsm->state_name, "GSM IDLE STATE");
        env::drop_module();
    }
}

TEST(family, a_dial_the_module_refuses_is_released_at_once) {
    struct row {
        const char* label;
        const char* answer;
        const char* result;
        bool released;
    };
    // An error with a number, one in words, a plain ERROR and a missing dial tone all count as a
    // refusal. Only OK keeps the call alive.
    const row rows[] = {
        {"+CME ERROR with a code", EC25, "+CME ERROR: 30\r\n", true},
        {"+CME ERROR verbose", SIM7600, "+CME ERROR: no network service\r\n", true},
        {"plain ERROR", BOARD, "ERROR\r\n", true},
        {"NO DIALTONE", BOARD, "NO DIALTONE\r\n", true},
        {"OK: the call goes on", EC25, "OK\r\n", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        up_as(e, r.answer);
        emit_event_to_gsm(gsm, "GSMDial", const_cast<char*>("5551234"));
        e.sb.advance(50);
        ASSERT_EQ(e.commands(0), strings{"ATD5551234;"});
        e.say(r.result);
        // The clock does not move after the result, so the release has to come from the line
        // itself and not from a timeout. Either the drop is reported or the call is still live,
        // never both.
        EXPECT_EQ(has(line_events(), "GSMDropCall"), r.released);
        EXPECT_EQ(gsm->call_live, !r.released);
        env::drop_module();
    }
}

TEST(family, a_waiting_call_is_never_offered_and_the_call_in_progress_stays_up) {
    struct row {
        const char* label;
        const char* answer;
        const char* policy;  // "GSM_CALL_WAITING"
        const char* lines;   // the second caller
        const char* logged;
        // Whether the waiting caller is turned away with a command; when false, the call is only
        // logged.
        bool refused;
    };
    const row rows[] = {
        {"board: RING and +CLIP", BOARD, nullptr, "\r\nRING\r\n\r\n+CLIP: \"5550002\",129\r\n",
         "waiting call from 5550002: not taken", false},
        {"EC25: +CCWA", EC25, nullptr, "\r\n+CCWA: \"+447700900456\",145,1\r\n",
         "waiting call from +447700900456: not taken", false},
        {"EC25: +CRING and +CCWA, refused", EC25, "reject",
         "\r\n+CRING: VOICE\r\n\r\n+CCWA: \"+447700900456\",145,1\r\n",
         "waiting call from +447700900456: refused", true},
        {"board: a ring without a number", BOARD, nullptr, "\r\nRING\r\n",
         "waiting call from an unknown number: not taken", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        env e;
        // Set before the module starts, like the other settings that steer a run.
        if (r.policy != nullptr) setsyscfg("GSM_CALL_WAITING", r.policy);
        up_as(e, r.answer);
        call_up(e);
        e.say(r.lines);
        // A ring without a number is only settled once its wait is over, so the clock goes a
        // little past it before the log is read.
        e.sb.advance(GSM_CALL_IN_MS + 10);
        EXPECT_TRUE(line_events().empty()) << "never offered on the line";
        EXPECT_TRUE(e.sb.logged(r.logged));
        // In the row with both "+CRING" and "+CCWA" two lines tell of the same caller, and they
        // still make one entry.
        EXPECT_EQ(e.sb.count_logged("waiting call from"), 1);
        EXPECT_TRUE(gsm->call_live);
        EXPECT_STREQ(gsm->state_name, "GSM IN CALL STATE");
        // The module lists the call in progress and the waiting one.
        strings out;
        // Two seconds of polling with two calls listed: the first active with state 0, the second
        // waiting with state 5. The second entry must neither end nor replace the first.
        for (int i = 0; i < 20; ++i) {
            e.sb.advance(100);
            for (std::string& c : e.commands(0)) {
                out.push_back(c);
                if (c == "AT+CLCC")
                    e.say("+CLCC: 1,1,0,0,0,\"+447700900123\",145\r\n"
                          "+CLCC: 2,1,5,0,0,\"+447700900456\",145\r\n\r\nOK\r\n");
                else
                    e.say("OK\r\n");
            }
        }
        // "ATH" could end the call in progress, so a refusal has to use "AT+CHLD=0", which turns
        // away the waiting call and leaves the active one up.
        EXPECT_FALSE(has(out, "ATH")) << "the call in progress is not touched";
        EXPECT_EQ(has(out, "AT+CHLD=0"), r.refused);
        // The module rings on for the waiting caller: told once.
        e.say(r.lines);
        e.sb.advance(GSM_CALL_IN_MS + 10);
        EXPECT_EQ(e.sb.count_logged("waiting call from"), 1);
        env::drop_module();
    }
}

TEST(family, a_number_after_the_announcement_still_reaches_the_line) {
    env e;
    up_as(e, SIM7600);
    // The first ring comes without a number: announced once the wait is over.
    e.say("\r\n+CRING: VOICE\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    ASSERT_EQ(line_events(), strings{"GSMIncoming"});
    // No number is known yet, and the announced call must not carry one from before.
    EXPECT_TRUE(gsm->call_caller.empty());
    // The number comes with the second ring: the call is announced again with it at once.
    e.say("\r\n+CRING: VOICE\r\n\r\n+CLIP: \"+447700900123\",145,,,,0\r\n");
    // Again the clock stands still: the number itself triggers the second announcement, and no new
    // wait is begun.
    EXPECT_EQ(line_events(), (strings{"GSMIncoming", "GSMIncoming"}));
    EXPECT_EQ(gsm->call_caller, "+447700900123");
    EXPECT_EQ(gsm->caller.value_or(""), "+447700900123");
}

TEST(family, while_a_call_is_offered_housekeeping_waits_and_answer_goes_at_once) {
    env e;
    up_as(e, BOARD);
    // Both chores are queued before the ring, so they are ahead of the answer in time and still
    // have to let it pass.
    gsm_push_cmd(gsm, "AT+CSQ", -1);
    gsm_push_cmd(gsm, "AT+CMGR=1", 3000);
    e.say("RING\r\n");
    e.sb.advance(3000);
    EXPECT_TRUE(e.commands(0).empty()) << "nothing starts while the call is offered";
    EXPECT_EQ(line_events(), strings{"GSMIncoming"});
    emit_event_to_gsm(gsm, "GSMAnswer", nullptr);
    // One millisecond is enough: the answer waits neither for the chores nor for a poll.
    e.sb.advance(1);
    EXPECT_EQ(e.commands(0), strings{"ATA"});
    e.say("OK\r\n");
    strings after;
    for (int i = 0; i < 40; ++i) {
        e.sb.advance(100);
        for (std::string& c : e.commands(0)) {
            after.push_back(c);
            e.say("OK\r\n");
        }
    }
    // The chores were held back, not dropped: with the answer confirmed, both go out within the 4
    // seconds of the loop.
    EXPECT_TRUE(has(after, "AT+CSQ"));
    EXPECT_TRUE(has(after, "AT+CMGR=1"));
    (void)queued_calls;
}

TEST(family, a_ring_during_the_bring_up_holds_nothing_back) {
    env e;
    // No model reply is given, so the machine is still in its init state when the ring comes.
    ASSERT_NE(e.start(), nullptr);
    e.say("\r\nRING\r\n");
    ASSERT_STREQ(gsm->state_name, "GSM INIT STATE");
    // If the ring set this flag now, the bring-up commands would be held back like the chores of
    // an offered call, and the model might not be asked.
    EXPECT_FALSE(gsm->calls_only);
    strings sent;
    // Nothing is answered for 3 seconds, so the commands have to go out without any help from the
    // module.
    for (int i = 0; i < 30; ++i) {
        e.sb.advance(100);
        for (std::string& c : e.commands(0)) sent.push_back(c);
    }
    EXPECT_TRUE(has(sent, "AT+IPR=9600"));
    EXPECT_TRUE(has(sent, "AT+CGMM")) << "the model is asked while the call rings";
}
