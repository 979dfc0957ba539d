// The AT module stand-in on its own: real pty at ROOT/dev/ttyS0, opened as the daemon opens it.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "journal.hpp"
#include "loop.hpp"
#include "modem.hpp"
#include "sandbox.hpp"

namespace {

// Both ends of the line run in one thread: the test writes and reads `tty`, and the module gets
// its turn only when `read_until` runs the loop. A blocking call on `tty` would therefore wait for
// an answer that nobody is there to give.
struct sim_modem : ::testing::Test {
    ata::test::sandbox box;
    sim::loop ev;
    sim::journal log;
    // Declared after `ev` and `log`, which it is built with, so it is destroyed before them.
    std::unique_ptr<sim::modem_pty> pty;
    // Stays -1 until opened: gtest calls `TearDown` even when an assertion in `SetUp` has failed.
    int tty = -1;

    void SetUp() override {
        box.mkdirs("/dev");
        pty = std::make_unique<sim::modem_pty>(ev, log, box.root);
        std::string error;
        ASSERT_TRUE(pty->start(&error)) << error;
        // O_NONBLOCK lets `read_until` come back to the loop when nothing has arrived; O_NOCTTY
        // keeps the pty from becoming the test's controlling terminal.
        tty = ::open(box.path("/dev/ttyS0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(tty, 0);
        // Raw mode, because the tests compare bytes exactly: the terminal's own echo, its CR and
        // LF translation and its line buffering would all alter them.
        termios t{};
        ASSERT_EQ(::tcgetattr(tty, &t), 0);
        ::cfmakeraw(&t);
        ::tcsetattr(tty, TCSANOW, &t);
    }
    void TearDown() override {
        if (tty >= 0) ::close(tty);
    }

    // Everything the module prints until one of the texts has arrived (or wait_ms without).
    std::string read_until(std::vector<std::string> until, int wait_ms = 1000) {
        std::string got;
        int64_t end = sim::mono_ms() + wait_ms;
        // Searches all that has been gathered, so an ending split over two reads is still found.
        auto done = [&] {
            for (const auto& u : until)
                if (got.find(u) != std::string::npos) return true;
            return false;
        };
        while (!done() && sim::mono_ms() < end) {
            ev.run_once(5);
            char buf[512];
            // Nothing to read yet gives -1, which is passed over; the deadline ends the wait.
            ssize_t n = ::read(tty, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        // On a timeout this is whatever came so far, and the caller's comparison shows what is
        // missing. Bytes read along with the awaited text are kept too, so stray output fails the
        // comparison.
        return got;
    }
    std::string read_until(const std::string& until) { return read_until(std::vector{until}); }
    std::string send(const std::string& bytes, const std::string& until, int wait_ms = 1000) {
        EXPECT_EQ(::write(tty, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return read_until(std::vector{until}, wait_ms);
    }
    // A command as the daemon frames it, and the module's whole answer up to its final result.
    std::string at(const std::string& cmd) {
        EXPECT_EQ(::write(tty, (cmd + "\r\n").data(), cmd.size() + 2),
                  static_cast<ssize_t>(cmd.size() + 2));
        // Any one of the three ends the wait. The "> " of a message prompt is not among them, so
        // AT+CMGS goes through `send`.
        return read_until({"OK\r\n", "ERROR\r\n", "NO CARRIER\r\n"});
    }
    // Reads the one digit after "+CPAS: " (7 characters), or gives -1 if there is none. The echoed
    // command cannot match, as no colon follows its name. The tests see 0 when idle, 3 while
    // ringing or dialling and 4 in a call.
    int cpas() {
        std::string r = at("AT+CPAS");
        size_t p = r.find("+CPAS: ");
        return p == std::string::npos ? -1 : r[p + 7] - '0';
    }
};

// The rows share one module and run in order: AT+CCFC=0,3 stores a number, 0,2 reads it back and
// 0,4 clears it. With no call up, ATA gets NO CARRIER and AT+VTS gets ERROR. Lower case is
// understood and echoed as typed.
TEST_F(sim_modem, answers_the_daemons_commands_with_echo) {
    struct {
        const char* cmd;
        const char* answer;
    } cases[] = {
        {"AT+IPR=9600", "AT+IPR=9600\r\n\r\nOK\r\n"},
        {"AT+CGMM", "AT+CGMM\r\n\r\nSIMCOM\r\n\r\nOK\r\n"},
        {"AT+CREG?", "AT+CREG?\r\n\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
        {"AT+CSQ", "AT+CSQ\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"AT+CPAS", "AT+CPAS\r\n\r\n+CPAS: 0\r\n\r\nOK\r\n"},
        {"AT+CMGF=1", "AT+CMGF=1\r\n\r\nOK\r\n"},
        {"AT+CNMI=2,2,,1", "AT+CNMI=2,2,,1\r\n\r\nOK\r\n"},
        {"AT+CLIP=1", "AT+CLIP=1\r\n\r\nOK\r\n"},
        {"AT+CBAND=\"EGSM_DCS_MODE\"", "AT+CBAND=\"EGSM_DCS_MODE\"\r\n\r\nOK\r\n"},
        {"AT%NFI=0,-12,1", "AT%NFI=0,-12,1\r\n\r\nOK\r\n"},
        {"AT+CCFC=0,3,\"8002\"", "AT+CCFC=0,3,\"8002\"\r\n\r\nOK\r\n"},
        {"AT+CCFC=0,2", "AT+CCFC=0,2\r\n\r\n+CCFC: 1,1,\"8002\",129\r\n\r\nOK\r\n"},
        {"AT+CCFC=0,4", "AT+CCFC=0,4\r\n\r\nOK\r\n"},
        {"at+csq", "at+csq\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"ATA", "ATA\r\n\r\nNO CARRIER\r\n"},
        {"AT+VTS=5", "AT+VTS=5\r\n\r\nERROR\r\n"},
        {"AT+NOSUCH", "AT+NOSUCH\r\n\r\nERROR\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(at(c.cmd), c.answer);
    }
    // The OK to AT+CCFC=0,4 does not by itself show that the number was dropped.
    EXPECT_EQ(pty->core.forwarding(), "");
    // Commands split across writes are one command.
    send("AT+C", "", 0);
    EXPECT_EQ(send("SQ\r\n", "OK\r\n"), "AT+CSQ\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
}

TEST_F(sim_modem, incoming_call_rings_with_the_caller_and_follows_the_call_state) {
    // The core changes its state and returns the text; `emit` is what puts that text on the line.
    pty->emit(pty->core.ring("5551234", 3000, 5, sim::mono_ms()));
    // Waits for the end of the +CLIP line, since RING comes before it.
    EXPECT_EQ(read_until("129\r\n"), "\r\nRING\r\n\r\n+CLIP: \"5551234\",129\r\n");
    EXPECT_EQ(cpas(), 3);
    EXPECT_EQ(at("ATA"), "ATA\r\n\r\nOK\r\n");
    EXPECT_EQ(cpas(), 4);
    // Taken now that a call is active; the same command with no call is an ERROR.
    EXPECT_EQ(at("AT+VTS=7"), "AT+VTS=7\r\n\r\nOK\r\n");
    ASSERT_EQ(pty->core.tones_sent().size(), 1u);
    EXPECT_EQ(pty->core.tones_sent()[0], "7");
    pty->emit(pty->core.hangup());
    EXPECT_EQ(read_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(cpas(), 0);
}

TEST_F(sim_modem, dialled_call_is_answered_refused_or_ended_by_the_far_end) {
    EXPECT_EQ(at("ATD5550000;"), "ATD5550000;\r\n\r\nOK\r\n");
    EXPECT_EQ(pty->core.dialled(), "5550000");
    // OK means only that the dial was accepted; the state stays 3 until the far end answers.
    EXPECT_EQ(cpas(), 3);
    EXPECT_EQ(at("ATD5550001;"), "ATD5550001;\r\n\r\nERROR\r\n") << "one call at a time";
    pty->core.answer();
    EXPECT_EQ(cpas(), 4);
    EXPECT_EQ(at("ATH"), "ATH\r\n\r\nOK\r\n");
    EXPECT_EQ(cpas(), 0);

    struct {
        const char* what;
        // The three endings share one signature, so a member pointer lets a single loop drive them
        // all.
        std::string (sim::modem_core::*act)();
        const char* line;
    } ends[] = {{"busy", &sim::modem_core::busy, "BUSY"},
                {"no answer", &sim::modem_core::no_answer, "NO ANSWER"},
                {"hang-up", &sim::modem_core::hangup, "NO CARRIER"}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.what);
        // Each pass needs a call of its own, which can be dialled because the pass before left the
        // module idle.
        at("ATD5550002;");
        pty->emit((pty->core.*e.act)());
        EXPECT_EQ(read_until(std::string(e.line) + "\r\n"), std::string("\r\n") + e.line + "\r\n");
        EXPECT_EQ(cpas(), 0);
    }

    // Registration decides the dial as well: with 2 set, ATD gets NO CARRIER at once.
    pty->core.creg = 2;
    EXPECT_EQ(at("AT+CREG?"), "AT+CREG?\r\n\r\n+CREG: 0,2\r\n\r\nOK\r\n");
    EXPECT_EQ(at("ATD5550003;"), "ATD5550003;\r\n\r\nNO CARRIER\r\n") << "not registered";
}

TEST_F(sim_modem, message_body_runs_up_to_ctrl_z) {
    // The prompt has no line end after it, so the wait is for "> " itself.
    EXPECT_EQ(send("AT+CMGS=\"5551234\"\r\n", "> "), "AT+CMGS=\"5551234\"\r\n\r\n> ");
    // The body may hold line ends of its own; only Ctrl-Z ends it.
    EXPECT_EQ(send("Hello\r\nthere\x1a\r\n", "OK\r\n"), "Hello\r\nthere\r\n+CMGS: 1\r\n\r\nOK\r\n");
    ASSERT_EQ(pty->core.messages_sent().size(), 1u);
    EXPECT_EQ(pty->core.messages_sent()[0].first, "5551234");
    // The inner line end belongs to the message; the Ctrl-Z does not.
    EXPECT_EQ(pty->core.messages_sent()[0].second, "Hello\r\nthere");
    // After the body the module takes commands again.
    EXPECT_EQ(at("AT"), "AT\r\n\r\nOK\r\n");
    EXPECT_EQ(pty->core.commands().back(), "AT");
}

TEST_F(sim_modem, delivers_messages_and_can_fall_silent) {
    pty->emit(pty->core.sms("+1234", "INFO"));
    EXPECT_EQ(read_until("INFO\r\n"), "\r\n+CMT: \"+1234\",,\"26/01/01,00:00:00+00\"\r\nINFO\r\n");
    // The core's fields can be changed in mid-run and count from the next command.
    pty->core.model = "GTM900";
    EXPECT_EQ(at("AT+CGMM"), "AT+CGMM\r\n\r\nGTM900\r\n\r\nOK\r\n");
    pty->core.silent = true;
    // Not even the echo comes back. Silence can be seen only by waiting, so this spends the full
    // 300 ms.
    EXPECT_EQ(send("AT+CSQ\r\n", "OK\r\n", 300), "");
    EXPECT_EQ(pty->core.commands().back(), "AT+CSQ") << "still heard while silent";
    pty->emit(pty->core.ring("5551234", 3000, 5, sim::mono_ms()));
    EXPECT_EQ(read_until({"RING"}, 300), "");
    pty->core.silent = false;
    // An exact match also shows that nothing from the silent spell was held back and printed
    // later. The unanswered call's next RING is not due until 3000 ms after the first.
    EXPECT_EQ(at("AT+CSQ"), "AT+CSQ\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
}

// Pulled out: the daemon's side of the line hangs up and the path goes; plugged in again:
// the same path leads to a working module that has forgotten the call it had.
TEST_F(sim_modem, unplugged_the_line_hangs_up_and_replugged_it_works_again) {
    std::string error;
    EXPECT_EQ(at("ATD5550000;"), "ATD5550000;\r\n\r\nOK\r\n");
    ASSERT_TRUE(pty->unplug(&error)) << error;
    EXPECT_FALSE(pty->plugged());
    // A second unplug is refused, as a second replug is below.
    EXPECT_FALSE(pty->unplug(&error));
    pollfd p{tty, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    // `poll` reports POLLHUP without being asked for it.
    EXPECT_NE(p.revents & POLLHUP, 0);
    char buf[16];
    // After a hang-up a read may give end of file or an error; either will do.
    EXPECT_LE(::read(tty, buf, sizeof buf), 0);
    EXPECT_NE(::access(box.path("/dev/ttyS0").c_str(), F_OK), 0);
    EXPECT_EQ(pty->core.call(), sim::call_state::idle);
    pty->emit(pty->core.say("lost"));  // nobody to hear it: no harm

    ASSERT_TRUE(pty->replug(&error)) << error;
    EXPECT_TRUE(pty->plugged());
    EXPECT_FALSE(pty->replug(&error));
    ::close(tty);
    // The old descriptor stays hung up, so the path has to be opened again, and the new terminal
    // put into raw mode again. Storing it in `tty` leaves it for `TearDown` to close.
    tty = ::open(box.path("/dev/ttyS0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(tty, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(tty, &t), 0);
    ::cfmakeraw(&t);
    ::tcsetattr(tty, TCSANOW, &t);
    EXPECT_EQ(at("AT+CPAS"), "AT+CPAS\r\n\r\n+CPAS: 0\r\n\r\nOK\r\n");
    int notes = 0;
    for (const auto& e : log.entries())
        notes += e.iface == "modem" && (e.kind == "unplug" || e.kind == "replug") ? 1 : 0;
    // One unplug and one replug; the two refused tries leave no entry.
    EXPECT_EQ(notes, 2);
}

// The ring cadence on the core's own clock: no waiting.
TEST(sim_modem_core, rings_repeat_then_the_caller_gives_up) {
    sim::modem_core m;
    // A ring every 3000 ms, 2 in all, starting at 1000: the second is due at 4000, and the caller
    // gives up one interval later, at 7000.
    EXPECT_EQ(m.ring("777", 3000, 2, 1000), "\r\nRING\r\n\r\n+CLIP: \"777\",129\r\n");
    EXPECT_EQ(m.tick(3999), "");
    EXPECT_EQ(m.tick(4000), "\r\nRING\r\n\r\n+CLIP: \"777\",129\r\n");
    EXPECT_EQ(m.call(), sim::call_state::ringing);
    EXPECT_EQ(m.tick(7000), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(m.call(), sim::call_state::idle);
    EXPECT_EQ(m.tick(20000), "");

    // Strict caller-number display: "+CLIP" only once the gateway asked for it.
    m.clip_always = false;
    EXPECT_EQ(m.ring("777", 3000, 2, 0), "\r\nRING\r\n");
    m.input("AT+CLIP=1\r", 0);
    // The request came after the first ring, so the number first shows with the second, at 0 +
    // 3000.
    EXPECT_EQ(m.tick(3000), "\r\nRING\r\n\r\n+CLIP: \"777\",129\r\n");

    // A far end that answers by itself.
    sim::modem_core d;
    // Counted from the dial: 100 + 500 = 600, so at 599 the call is still unanswered.
    d.autoanswer_ms = 500;
    d.input("ATD123;\r", 100);
    EXPECT_EQ(d.cpas(), 3);
    d.tick(599);
    EXPECT_EQ(d.cpas(), 3);
    d.tick(600);
    EXPECT_EQ(d.cpas(), 4);
}

// Each family in its own words, as the daemon's module table expects them.
TEST(sim_modem_core, each_family_speaks_its_own_dialect) {
    struct row {
        const char* family;
        std::string boot;    // printed before the first answer
        const char* ring;    // after "AT+CRC=1"
        const char* hangup;  // the far end leaves
    };
    const std::string lte_boot = "\r\nRDY\r\n\r\n+CPIN: READY\r\n\r\nSMS DONE\r\n\r\nPB DONE\r\n";
    const row rows[] = {
        {"2g", "", "\r\nRING\r\n", "\r\nNO CARRIER\r\n"},
        {"simcom-lte", lte_boot, "\r\n+CRING: VOICE\r\n", "\r\nVOICE CALL: END: 000012\r\n"},
        {"quectel-lte", lte_boot, "\r\n+CRING: VOICE\r\n", "\r\nNO CARRIER\r\n"},
        {"generic", lte_boot, "\r\n+CRING: VOICE\r\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.family);
        // A new module for each family, as boot lines come only once and settings last from one
        // command to the next.
        sim::modem_core m;
        m.family = r.family;
        m.model = sim::family_model(r.family);
        // Without echo, each `input` returns only the module's own words.
        m.echo = false;
        EXPECT_EQ(m.input("AT\r", 0), r.boot + "\r\nOK\r\n");
        EXPECT_EQ(m.input("AT\r", 0), "\r\nOK\r\n") << "boot lines once";
        // AT+CRC=1 turns RING into +CRING for the LTE families; "2g" goes on printing RING.
        // AT+CCWA below asks for waiting calls to be reported.
        m.input("AT+CRC=1\r", 0);
        m.input("AT+CCWA=1,1\r", 0);
        m.clip_always = false;
        EXPECT_EQ(m.ring("777", 3000, 2, 0), r.ring);
        m.input("ATA\r", 0);
        const bool lte = std::string(r.family) != "2g";
        if (lte) {
            // An LTE-only network: CS not registered, EPS registered.
            EXPECT_EQ(m.input("AT+CREG?\r", 0), "\r\n+CREG: 0,0\r\n\r\nOK\r\n");
            m.input("AT+CEREG=2\r", 0);
            EXPECT_EQ(m.input("AT+CEREG?\r", 0),
                      "\r\n+CEREG: 2,1,\"1A2B\",\"01A2B3C\",7\r\n\r\nOK\r\n");
            EXPECT_EQ(m.waiting("888"), "\r\n+CCWA: \"888\",129,1\r\n");
            // The third number of each line is the call's state: 0 for the active call, 5 for the
            // waiting one.
            EXPECT_EQ(m.input("AT+CLCC\r", 0),
                      "\r\n+CLCC: 1,1,0,0,0,\"777\",129\r\n\r\n+CLCC: 2,1,5,0,0,\"888\",129\r\n"
                      "\r\nOK\r\n");
        } else {
            EXPECT_EQ(m.input("AT+CREG?\r", 0), "\r\n+CREG: 0,1\r\n\r\nOK\r\n");
            EXPECT_EQ(m.waiting("888"), "\r\nRING\r\n\r\n+CLIP: \"888\",129\r\n");
        }
        // Drops the waiting caller and leaves the first call active, as the next two checks show.
        EXPECT_EQ(m.input("AT+CHLD=0\r", 0), "\r\nOK\r\n");
        EXPECT_EQ(m.waiting_caller(), "");
        EXPECT_EQ(m.call(), sim::call_state::active);
        EXPECT_EQ(m.hangup(), r.hangup);
        // The "generic" family prints nothing when the far end leaves, so the empty call list is
        // the sign that the call is over.
        if (lte) {
            EXPECT_EQ(m.input("AT+CLCC\r", 0), "\r\nOK\r\n") << "the call left the list";
        }
    }
    // Told to store new messages, the module keeps them on the SIM and says where.
    sim::modem_core q;
    q.family = "quectel-lte";
    q.echo = false;
    q.input("AT+CNMI=2,1,,1\r", 0);
    // Only the place is announced, not the text; the first message stored gets index 1.
    EXPECT_EQ(q.sms("+447700900123", "INFO"), "\r\n+CMTI: \"SM\",1\r\n");
    EXPECT_EQ(q.stored(), 1u);
    // A refused dial.
    q.dial_refusal = "+CME ERROR: 30";
    // The text set in `dial_refusal` comes back as the whole answer, with no OK or ERROR after it.
    EXPECT_EQ(q.input("ATD5551234;\r", 0), "\r\n+CME ERROR: 30\r\n");
}

}  // namespace
