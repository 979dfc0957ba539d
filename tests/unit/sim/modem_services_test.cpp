// The module stand-in's SIM card, USSD and PDU mode, on its own clock (pure core, no pty).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gsm/at_reply.hpp"
#include "gsm/pdu.hpp"
#include "modem.hpp"

namespace {

using namespace ata::gsm;

// The answer to one command, without the echo.
std::string at(sim::modem_core& m, const std::string& cmd, int64_t now = 0) {
    const std::string out = m.input(cmd + "\r\n", now);
    const std::string echo = cmd + "\r\n";
    // If the echo is missing the output is returned whole, so the comparison in the test fails and
    // shows what came instead.
    return out.rfind(echo, 0) == 0 ? out.substr(echo.size()) : out;
}

}  // namespace

TEST(sim_modem_services, errors_as_cmee_asks) {
    sim::modem_core m;
    m.sim = sim::sim_card::pin;
    EXPECT_EQ(at(m, "AT+CPIN=\"0000\""), "\r\nERROR\r\n") << "plain until asked";
    EXPECT_EQ(at(m, "AT+CMEE=1"), "\r\nOK\r\n");
    EXPECT_EQ(at(m, "AT+CPIN=\"0000\""), "\r\n+CME ERROR: 16\r\n");
    EXPECT_EQ(at(m, "AT+CMEE=2"), "\r\nOK\r\n");
    EXPECT_EQ(at(m, "AT+CMEE?"), "\r\n+CMEE: 2\r\n\r\nOK\r\n");
    EXPECT_EQ(at(m, "AT+CPIN=\"0000\""), "\r\n+CME ERROR: incorrect password\r\n");
    // The three wrong PINs above each used up a try, including the one answered with a plain
    // ERROR, so the card now wants its PUK.
    EXPECT_EQ(m.sim, sim::sim_card::puk);
    m.power_off();
    EXPECT_EQ(at(m, "AT+CPIN=\"0000\""), "\r\nERROR\r\n") << "a power cycle forgets it";
    // With this set the module refuses AT+CMEE itself, and its errors stay without a code.
    m.plain_errors = true;
    EXPECT_EQ(at(m, "AT+CMEE=1"), "\r\nERROR\r\n");
    EXPECT_EQ(at(m, "AT+CPIN=\"0000\""), "\r\nERROR\r\n");
}

TEST(sim_modem_services, sim_card_states_and_pin_entry) {
    sim::modem_core m;
    EXPECT_EQ(at(m, "AT+CMEE=1"), "\r\nOK\r\n");
    EXPECT_EQ(at(m, "AT+CPIN?"), "\r\n+CPIN: READY\r\n\r\nOK\r\n");
    // A PIN given to a card that does not ask for one is an error, code 3 (operation not allowed),
    // and not a wrong password, code 16.
    EXPECT_EQ(at(m, "AT+CPIN=\"1234\""), "\r\n+CME ERROR: 3\r\n");
    m.sim = sim::sim_card::absent;
    EXPECT_EQ(at(m, "AT+CPIN?"), "\r\n+CME ERROR: 10\r\n");
    // The second number is the registration state: 0 is not registered, 1 is registered in the
    // home network. Without a card it stays 0.
    EXPECT_EQ(at(m, "AT+CREG?"), "\r\n+CREG: 0,0\r\n\r\nOK\r\n");

    m.sim = sim::sim_card::pin;
    EXPECT_EQ(at(m, "AT+CPIN?"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    // Not registered until the PIN is in: no calls either.
    EXPECT_EQ(at(m, "AT+CREG?"), "\r\n+CREG: 0,0\r\n\r\nOK\r\n");
    EXPECT_EQ(at(m, "ATD5551234;"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(at(m, "AT+CPIN=\"0000\""), "\r\n+CME ERROR: 16\r\n");
    // One wrong PIN takes the count from 3 to 2; the right one below puts it back to 3, so the
    // later run of three wrong PINs starts from a full count.
    EXPECT_EQ(m.pin_tries, 2);
    // The READY line follows the OK as a report of its own, so a reader must not take the OK as
    // the end of the output.
    EXPECT_EQ(at(m, "AT+CPIN=\"1234\""), "\r\nOK\r\n\r\n+CPIN: READY\r\n");
    EXPECT_EQ(m.sim, sim::sim_card::ready);
    EXPECT_EQ(m.pin_tries, 3);
    EXPECT_EQ(at(m, "AT+CREG?"), "\r\n+CREG: 0,1\r\n\r\nOK\r\n");

    // Three wrong PINs lock the card; the PUK and a new PIN open it.
    m.sim = sim::sim_card::pin;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(at(m, "AT+CPIN=\"9999\""), "\r\n+CME ERROR: 16\r\n");
    EXPECT_EQ(m.sim, sim::sim_card::puk);
    EXPECT_EQ(at(m, "AT+CPIN?"), "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n");
    EXPECT_EQ(at(m, "AT+CPIN=\"1234\""), "\r\n+CME ERROR: 16\r\n") << "the right PIN is too late";
    // A wrong PUK is refused with the same code as a wrong PIN and leaves the card locked, so the
    // next line can still open it.
    EXPECT_EQ(at(m, "AT+CPIN=\"11111111\",\"4321\""), "\r\n+CME ERROR: 16\r\n");
    EXPECT_EQ(at(m, "AT+CPIN=\"12345678\",\"4321\""), "\r\nOK\r\n\r\n+CPIN: READY\r\n");
    // The PIN sent along with the PUK replaces the old one.
    EXPECT_EQ(m.sim_pin, "4321");

    // The daemon's reader takes every answer the stand-in gives.
    EXPECT_EQ(parse_cpin("+CPIN: SIM PUK\r").state, sim_state::puk);
    EXPECT_EQ(parse_cpin("+CME ERROR: 16\r").state, sim_state::pin_refused);
}

TEST(sim_modem_services, ussd_answers_after_a_delay_in_each_style) {
    sim::modem_core m;
    at(m, "AT+CMEE=1");
    // Asked at 1000, the answer is due 500 ms later: nothing at 1499, the line at 1500, and
    // nothing more at 5000, since it is given once.
    EXPECT_EQ(at(m, "AT+CUSD=1,\"*100#\",15", 1000), "\r\nOK\r\n");
    EXPECT_EQ(m.last_ussd(), "*100#");
    EXPECT_EQ(at(m, "AT+CUSD=1,\"*101#\",15", 1100), "\r\n+CME ERROR: 3\r\n") << "one at a time";
    EXPECT_EQ(m.tick(1499), "");
    const std::string answer = m.tick(1500);
    EXPECT_EQ(answer, "\r\n+CUSD: 0,\"Your balance is 12.34\",15\r\n");
    EXPECT_EQ(m.tick(5000), "");

    struct row {
        sim::ussd_style how;
        std::string text;
        std::string line;
        ussd_form form;
    };
    const std::string rub = "\xD0\x91\xD0\xB0\xD0\xBB\xD0\xB0\xD0\xBD\xD1\x81: 12.34";
    // The packed row can be checked by length: 21 characters of 7 bits are 147 bits, which fill 19
    // octets, or 38 hex digits.
    const row rows[] = {
        {sim::ussd_style::ucs2, rub,
         "+CUSD: 0,\"04110430043B0430043D0441003A002000310032002E00330034\",72",
         ussd_form::text},
        {sim::ussd_style::packed, "Your balance is 12.34",
         "+CUSD: 0,\"D9775D0E1287D961F7B80C4ACF4131996B4603\",15", ussd_form::packed_hex},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(sim::ussd_style_name(r.how));
        m.ussd_how = r.how;
        m.ussd_answer = r.text;
        // The time starts at 0 again for each row although the core has already seen 5000. The
        // delay is counted from the time passed with the request, so no other clock is involved.
        at(m, "AT+CUSD=1,\"*100#\",15", 0);
        const std::string out = m.tick(500);
        EXPECT_EQ(out, "\r\n" + r.line + "\r\n");
        // The daemon's parser has to give back the UTF-8 text that was set, whichever style
        // carried it.
        EXPECT_EQ(parse_cusd(r.line, r.form).text.view(), r.text);
    }

    // A network that does not answer, a cancelled request, an answer with line breaks.
    m.ussd_how = sim::ussd_style::none;
    EXPECT_EQ(at(m, "AT+CUSD=1,\"*100#\",15", 0), "\r\nOK\r\n");
    EXPECT_EQ(m.tick(60000), "");
    m.ussd_how = sim::ussd_style::text;
    m.ussd_answer = "Balance: 1\nBonus: 2";
    at(m, "AT+CUSD=1,\"*100#\",15", 0);
    // Cancelled at 100, before the answer is due at 500, so the tick at 600 is silent. The next
    // request is answered, which shows that the cancel freed the slot.
    EXPECT_EQ(at(m, "AT+CUSD=2", 100), "\r\nOK\r\n");
    EXPECT_EQ(m.tick(600), "");
    at(m, "AT+CUSD=1,\"*100#\",15", 0);
    // The line feed inside the answer goes out as CR LF, so one report spans two lines and the
    // closing quote is on the second.
    EXPECT_EQ(m.tick(600), "\r\n+CUSD: 0,\"Balance: 1\r\nBonus: 2\",15\r\n");
    m.ussd_status = 4;
    // With no text to send, the report carries the status alone, without a string or a coding
    // number.
    m.ussd_answer.clear();
    at(m, "AT+CUSD=1,\"*100#\",15", 0);
    EXPECT_EQ(m.tick(600), "\r\n+CUSD: 4\r\n");
}

TEST(sim_modem_services, text_mode_stays_as_it_was) {
    sim::modem_core m;
    EXPECT_EQ(at(m, "AT+CMGF=1"), "\r\nOK\r\n");
    EXPECT_FALSE(m.pdu_mode());
    EXPECT_EQ(m.sms("+1234", "INFO"), "\r\n+CMT: \"+1234\",,\"26/01/01,00:00:00+00\"\r\nINFO\r\n");
}

TEST(sim_modem_services, pdu_mode_delivers_and_takes_pdus) {
    sim::modem_core m;
    auto ev = std::vector<std::pair<std::string, std::string>>{};
    m.on_event = [&ev](const std::string& k, const std::string& v) { ev.emplace_back(k, v); };
    EXPECT_EQ(at(m, "AT+CMGF=0"), "\r\nOK\r\n");
    EXPECT_TRUE(m.pdu_mode());

    // Incoming: "+CMT: ,<len>" and the PDU, which the daemon's codec reads back.
    const std::string out = m.sms("+447700900123", "Hi \xE2\x82\xAC");
    ASSERT_EQ(out.rfind("\r\n+CMT: ,", 0), 0u) << out;
    // The search starts at 2 to skip the CR LF that opens the output, and so finds the one that
    // ends the header line.
    const size_t nl = out.find("\r\n", 2);
    // The announced length leaves out the service centre part in front. In the captured PDU
    // further down, 36 octets less 8 for that part give 28.
    const int len = cmt_pdu_length(out.substr(2, nl - 2));
    // What is cut off is the nl + 2 characters before the PDU and the 2 of the closing CR LF,
    // together nl + 4.
    const std::string hex = out.substr(nl + 2, out.size() - nl - 4);
    sms_pdu p;
    ASSERT_EQ(pdu_decode_deliver(hex, len, &p), pdu_error::ok);
    EXPECT_EQ(p.address.text.view(), "+447700900123");
    EXPECT_EQ(p.text.view(), "Hi \xE2\x82\xAC");

    // A long text arrives as a concatenated message.
    const std::string two = m.sms("5551234", std::string(200, 'z'));
    size_t count = 0;
    for (size_t pos = two.find("+CMT: ,"); pos != std::string::npos; pos = two.find("+CMT: ,", pos + 1))
        ++count;
    EXPECT_EQ(count, 2u);

    // A captured PDU as it is.
    EXPECT_EQ(m.deliver_pdu("07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37"),
              "\r\n+CMT: ,28\r\n07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37\r\n");

    // Outgoing: a two-part reply, recorded once both parts are in.
    pdu_message reply;
    ASSERT_EQ(pdu_encode_submit("+447700900123", std::string(150, 'a') + "\xD1\x8F", 5,
                                pdu_options{}, &reply),
              pdu_error::ok);
    // The one Cyrillic letter forces UCS-2 on the whole text. Joined parts then hold 67 characters
    // each, so 151 split into 67, 67 and 17.
    ASSERT_EQ(reply.parts, 3);
    for (int i = 0; i < reply.parts; ++i) {
        EXPECT_EQ(at(m, "AT+CMGS=" + std::to_string(reply.part[i].tpdu_len)), "\r\n> ");
        // The body ends with Ctrl-Z and not with a line end, so it is passed to input directly
        // instead of through the at helper.
        const std::string body = std::string(reply.part[i].hex.view()) + "\x1a";
        const std::string answer = m.input(body, 0);
        EXPECT_NE(answer.find("+CMGS: " + std::to_string(i + 1) + "\r\n\r\nOK\r\n"),
                  std::string::npos)
            << answer;
        // Nothing is recorded for the first parts, although each is acknowledged with its own
        // reference number.
        EXPECT_EQ(m.messages_sent().size(), i + 1 == reply.parts ? 1u : 0u);
    }
    ASSERT_EQ(m.messages_sent().size(), 1u);
    EXPECT_EQ(m.messages_sent()[0].first, "+447700900123");
    EXPECT_EQ(m.messages_sent()[0].second, std::string(150, 'a') + "\xD1\x8F");
    bool seen = false;
    // Other events may have been reported as well, so the whole list is searched for the joined
    // text.
    for (const auto& [k, v] : ev)
        seen = seen || (k == "sms" && v == "+447700900123: " + std::string(150, 'a') + "\xD1\x8F");
    EXPECT_TRUE(seen);

    // A body whose length does not match the command is refused, as modules do.
    at(m, "AT+CMGS=10");
    EXPECT_NE(m.input(std::string(reply.part[0].hex.view()) + "\x1a", 0).find("+CMS ERROR: 304"),
              std::string::npos);
    at(m, "AT+CMGS=3");
    // Characters that are not hex digits are refused with the same error as a wrong length.
    EXPECT_NE(m.input("0011zz\x1a", 0).find("+CMS ERROR: 304"), std::string::npos);
    // Neither refused body was recorded: the count is still that of the one reply.
    EXPECT_EQ(m.messages_sent().size(), 1u);
}
