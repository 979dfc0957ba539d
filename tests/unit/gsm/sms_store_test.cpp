// Messages the module stored rather than handed over: read on its notice ("+CMTI") and at
// each set-up (the sweep), each deleted before it is used; status reports and messages for an
// application port dropped. The module answers as real ones do, from a script.
#include <gtest/gtest.h>

#include <algorithm>

#include "gsm/pdu.hpp"
#include "gsm/sms.hpp"
#include "gsm/sms_in.hpp"
#include "gsm_env.hpp"

using gsm_test::env;
using gsm_test::module_script;

namespace {

using strings = std::vector<std::string>;

std::vector<sms_received>& handed() {
    static std::vector<sms_received> v;
    return v;
}
void record(const sms_received& m) { handed().push_back(m); }

// Up and registered, the polls stopped, in text mode (or PDU mode), messages that are no
// command recorded.
void up(env& e, module_script& m, bool pdu = false) {
    setsyscfg("SMS_UNICODE", pdu ? "1" : "0");
    ASSERT_NE(e.start(), nullptr);
    stop_timer(gsm->info_timer);
    stop_timer(gsm->bps_timer);
    stop_timer(gsm->band_timer);
    handed().clear();
    sms_set_other_hook(record);
    m.answers["AT+CGMM"] = {"SIMCOM_SIM800\r\n\r\nOK\r\n"};
    m.talk(e, 3000);
}

bool has(const strings& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}
std::ptrdiff_t pos(const strings& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) - v.begin();
}

// The octets after the service centre field of a PDU.
int tpdu_len(const std::string& hex) {
    uint8_t o[200];
    int n = ata::gsm::hex_to_octets(hex, o, sizeof o);
    return n - 1 - o[0];
}

// SMS-DELIVER of "hello" from +447700900123 and a status report for it, service centre
// +447785016005 first.
const std::string DELIVER_HELLO = "0791447758100650040C914477000910320000621020304050400"
                                  "5E8329BFD06";
const std::string STATUS_REPORT = "0791447758100650062E0C914477000910326210203040504062"
                                  "1020304055400000";
// A WAP push: 8-bit data with a header for port 2948 (0x0B84).
const std::string WAP_PUSH = "0791447758100650440C9144770009103200046210203040504"
                             "00B0605040B8423F001060403";

}  // namespace

TEST(sms_store, a_stored_message_is_read_deleted_then_used) {
    env e;
    module_script m;
    up(e, m);
    // SIM800 in text mode, a message of class 2 stored on the SIM.
    m.answers["AT+CMGR=3"] = {"+CMGR: \"REC UNREAD\",\"+447700900123\",,\"26/01/02,03:04:05+00\"\r\n"
                              "INFO\r\n\r\nOK\r\n"};
    e.say("+CMTI: \"SM\",3\r\n");
    strings w = m.talk(e, 5000);
    ASSERT_TRUE(has(w, "AT+CMGR=3"));
    ASSERT_TRUE(has(w, "AT+CMGD=3"));
    EXPECT_LT(pos(w, "AT+CMGD=3"), pos(w, "AT+CMGS=\"+447700900123\"")) << "deleted, then used";
    EXPECT_TRUE(e.sb.logged("SMS=INFO"));

    // A message the module would not delete is not used: it would be used again next time.
    m.answers["AT+CMGR=4"] = {"+CMGR: \"REC UNREAD\",\"+447700900123\",,\"26/01/02,03:04:05+00\"\r\n"
                              "REBOOT s3cret\r\n\r\nOK\r\n"};
    m.answers["AT+CMGD=4"] = {"+CMS ERROR: 321\r\n"};
    e.say("+CMTI: \"SM\",4\r\n");
    w = m.talk(e, 5000);
    ASSERT_TRUE(has(w, "AT+CMGD=4"));
    EXPECT_FALSE(e.sb.logged("SMS=REBOOT"));
    EXPECT_TRUE(e.sb.logged("FAILED: stored short message 4 not deleted; not used"));
}

TEST(sms_store, the_notice_is_not_a_message_header) {
    // "+CMTI" begins with "+CMT": the line after it was taken as a message text.
    env e;
    module_script m;
    up(e, m);
    gsm_test::line_events().clear();
    e.say("+CMTI: \"SM\",7\r\nRING\r\n");
    e.sb.advance(GSM_CALL_IN_MS);
    EXPECT_EQ(gsm_test::line_events(), strings{"GSMIncoming"});
    EXPECT_FALSE(e.sb.logged("SMS="));
}

TEST(sms_store, each_set_up_sweeps_the_store) {
    struct row {
        const char* module;
        bool pdu;
        const char* listing;     // the answer to the sweep, its final "OK" included
        strings deleted;         // "AT+CMGD=<n>" in order
        strings texts;           // messages handed on as no command, in order
        const char* logged;      // a line the daemon logs, or null
    };
    const std::string pdu_listing =
        "+CMGL: 1,0,," + std::to_string(tpdu_len(DELIVER_HELLO)) + "\r\n" + DELIVER_HELLO +
        "\r\n+CMGL: 2,1,," + std::to_string(tpdu_len(STATUS_REPORT)) + "\r\n" + STATUS_REPORT +
        "\r\n+CMGL: 5,0,," + std::to_string(tpdu_len(WAP_PUSH)) + "\r\n" + WAP_PUSH +
        "\r\n+CMGL: 6,2,,23\r\n0011000C914477000910320000AA05E8329BFD06\r\n\r\nOK\r\n";
    const row rows[] = {
        {"SIM800 text mode, two received and a status report", false,
         "+CMGL: 1,\"REC READ\",\"+447700900123\",\"\",\"26/01/02,03:04:05+00\"\r\nhello\r\n"
         "+CMGL: 2,\"REC UNREAD\",\"+447700900124\",\"\",\"26/01/02,03:04:06+00\"\r\nOK\r\n"
         "+CMGL: 3,\"REC UNREAD\",6,46,\"+447700900123\",145,\"26/01/02,03:04:05+00\","
         "\"26/01/02,03:04:07+00\",0\r\n"
         "+CMGL: 4,\"STO UNSENT\",\"+447700900125\",\"\"\r\ndraft\r\n\r\nOK\r\n",
         {"AT+CMGD=1", "AT+CMGD=2", "AT+CMGD=3"}, {"hello\r", "OK\r"},
         "short message status report dropped"},
        {"SIM800 PDU mode: a message, a status report, a WAP push, one kept for sending", true,
         nullptr, {"AT+CMGD=1", "AT+CMGD=2", "AT+CMGD=5"}, {"hello"},
         "short message for application port 2948 dropped"},
        {"an empty store", false, "OK\r\n", {}, {}, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.module);
        env e;
        module_script m;
        up(e, m, r.pdu);
        setsyscfg("SMS_MODE", "RELAY");
        m.answers[r.pdu ? "AT+CMGL=4" : "AT+CMGL=\"ALL\""] = {r.listing != nullptr ? r.listing
                                                                                : pdu_listing};
        e.say("+CREG: 0,1\r\n");
        gsm_set_sms_mode(gsm);
        strings w = m.talk(e, 40000);
        strings deletes;
        for (const std::string& c : w)
            if (c.rfind("AT+CMGD=", 0) == 0) deletes.push_back(c);
        EXPECT_EQ(deletes, r.deleted);
        strings texts;
        for (const sms_received& h : handed()) texts.push_back(h.text);
        EXPECT_EQ(texts, r.texts);
        if (r.logged != nullptr) {
            EXPECT_TRUE(e.sb.logged(r.logged));
        }
        env::drop_module();
    }
}

TEST(sms_store, status_reports_delivered_at_once_are_dropped) {
    env e;
    module_script m;
    up(e, m, true);
    e.say("+CREG: 0,1\r\n");
    gsm_set_sms_mode(gsm);
    m.talk(e, 30000);
    // "+CDS: <len>" and the report's PDU: neither is a message.
    e.say("+CDS: " + std::to_string(tpdu_len(STATUS_REPORT)) + "\r\n" + STATUS_REPORT + "\r\n");
    EXPECT_TRUE(handed().empty());
    EXPECT_TRUE(e.sb.logged("short message status report dropped"));
    // A WAP push handed over at once is dropped as well.
    e.say("+CMT: ," + std::to_string(tpdu_len(WAP_PUSH)) + "\r\n" + WAP_PUSH + "\r\n");
    EXPECT_TRUE(handed().empty());
    EXPECT_TRUE(e.sb.logged("short message for application port 2948 dropped"));
    // A message after them is one.
    e.say("+CMT: ," + std::to_string(tpdu_len(DELIVER_HELLO)) + "\r\n" + DELIVER_HELLO + "\r\n");
    ASSERT_EQ(handed().size(), 1u);
    EXPECT_EQ(handed()[0].text, "hello");
    EXPECT_EQ(handed()[0].sender, "+447700900123");
}
