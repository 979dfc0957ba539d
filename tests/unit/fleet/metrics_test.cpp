// The exposition for a known set of figures, whole and byte for byte (the text Prometheus
// parses: HELP and TYPE before each family, label values escaped, series in a fixed order), and
// the text as promtool reads it, the process's own families included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fleet/metrics.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata::fleet;

// Checks the metrics text in two ways, both fed from one hand-filled set of figures. known()
// builds that set anew on each call from constants, the current time among them, so the result
// does not hang on the real clock. The first test compares the text made from it with a literal;
// the second gives promtool, where installed, this set, a default one and a copy with the module's
// values unknown. A value changed here has to be changed in the literal too.
figures known() {
    figures f;
    call_row a;
    a.id = 1;
    a.line = 0;
    a.direction = "gsm-to-voip";
    a.end = "answered";
    a.start = 1000;
    // The answer delay is worked out from the two times: 1004 - 1000 = 4 s, with a count of 1. The
    // duration sum of 60 is the record's own field.
    a.answered = 1004;
    a.duration = 60;
    // An unanswered call: answered and duration keep their defaults, and it adds to
    // ata_calls_total alone. The answered total and both summaries stay at a count of 1.
    call_row c;
    c.id = 2;
    c.line = 1;
    c.direction = "voip-to-gsm";
    c.end = "busy";
    c.start = 2000;
    f.calls.count({a, c}, 2);
    f.lines = 1;
    f.version = "0.3.0";
    // A +CSQ step, not dBm: -113 + 2 * 20 = -73 in the expected text.
    f.rssi = 20;
    f.registered = 1;
    f.registration = "roaming";
    f.sim = "PIN \"2\"\\x\n";  // none of the states: a series of its own, its label escaped
    f.rat = "4G";
    f.voip = {{0, "LOGIN"}, {1, ""}};
    f.module_restarts = 2;
    f.line_busy = {{0, 1}, {1, 0}};
    f.daemon_queue = 3;
    f.gsm_chores = 1;
    // Zero is a real depth and is written as a series, unlike the -1 below.
    f.gsm_calls = 0;
    f.store_pending = -1;  // not told: no series
    // The four loss counts (4, 5, 9 and 10) share one family, told apart by the where label. They
    // differ from one another so that two sources swapped in the exposition would change the text.
    f.daemon_dropped = 4;
    f.stream_lost = 5;
    f.stream_bad = 6;
    f.events_received = 700;
    f.daemon_up = true;
    // Shown as an age against now: 5000 - 4990 = 10 s.
    f.last_event_wall = 4990;
    f.outbox_depth = 8;
    // Also an age in the text: 5000 - 4900 = 100 s.
    f.outbox_oldest_at = 4900;
    f.outbox_failing = true;
    f.outbox_dropped = 9;
    f.unstored_lost = 10;
    f.published = 11;
    f.commands = 12;
    f.commands_refused = 13;
    f.commands_repeated = 14;
    f.sms_received = 15;
    f.sms_passed = 16;
    f.sms_refused = 17;
    f.broker_connected = true;
    f.broker_connects = 18;
    // The fixed time both ages are counted from; moving it changes both expected values.
    f.now = 5000;
    // No line of the expected text comes from this; the second test passes the same number to
    // process_exposition itself.
    f.started_at = 100;
    return f;
}

TEST(fleet_metrics, the_exposition_of_a_known_set_of_figures) {
    // The raw literal starts right after its opening parenthesis and ends after a newline, so the
    // text must have no blank first line and must end its last line. Backslashes in it are
    // literal: the SIM label shows the escapes as they are written out, where known() holds a real
    // quote, backslash and newline.
    EXPECT_EQ(exposition(known()), R"(# HELP ata_build_info The bridge's version, as a label; always 1.
# TYPE ata_build_info gauge
ata_build_info{version="0.3.0"} 1
# HELP ata_calls_total Calls by line, direction and how they ended, from the call records (each record once, across restarts).
# TYPE ata_calls_total counter
ata_calls_total{line="0",direction="gsm-to-voip",end="answered"} 1
ata_calls_total{line="0",direction="gsm-to-voip",end="busy"} 0
ata_calls_total{line="0",direction="gsm-to-voip",end="no answer"} 0
ata_calls_total{line="0",direction="gsm-to-voip",end="password failed"} 0
ata_calls_total{line="0",direction="gsm-to-voip",end="refused"} 0
ata_calls_total{line="0",direction="gsm-to-voip",end="released by GSM"} 0
ata_calls_total{line="0",direction="gsm-to-voip",end="released by VoIP"} 0
ata_calls_total{line="0",direction="voip-to-gsm",end="answered"} 0
ata_calls_total{line="0",direction="voip-to-gsm",end="busy"} 0
ata_calls_total{line="0",direction="voip-to-gsm",end="no answer"} 0
ata_calls_total{line="0",direction="voip-to-gsm",end="password failed"} 0
ata_calls_total{line="0",direction="voip-to-gsm",end="refused"} 0
ata_calls_total{line="0",direction="voip-to-gsm",end="released by GSM"} 0
ata_calls_total{line="0",direction="voip-to-gsm",end="released by VoIP"} 0
ata_calls_total{line="1",direction="voip-to-gsm",end="busy"} 1
# HELP ata_calls_answered_total Answered calls, from the call records.
# TYPE ata_calls_answered_total counter
ata_calls_answered_total 1
# HELP ata_call_duration_seconds Durations of answered calls: their sum and count.
# TYPE ata_call_duration_seconds summary
ata_call_duration_seconds_sum 60
ata_call_duration_seconds_count 1
# HELP ata_call_answer_delay_seconds Time from a call's start to its answer (the records hold no alerting time), answered calls: sum and count.
# TYPE ata_call_answer_delay_seconds summary
ata_call_answer_delay_seconds_sum 4
ata_call_answer_delay_seconds_count 1
# HELP ata_gsm_signal_dbm Signal of the last +CSQ reply in dBm (absent while unknown).
# TYPE ata_gsm_signal_dbm gauge
ata_gsm_signal_dbm -73
# HELP ata_gsm_registered 1 while the module is registered (at home or roaming).
# TYPE ata_gsm_registered gauge
ata_gsm_registered 1
# HELP ata_gsm_registration The module's network registration as a state set.
# TYPE ata_gsm_registration gauge
ata_gsm_registration{state="registered"} 0
ata_gsm_registration{state="roaming"} 1
ata_gsm_registration{state="searching"} 0
ata_gsm_registration{state="denied"} 0
ata_gsm_registration{state="not registered"} 0
ata_gsm_registration{state="unknown"} 0
# HELP ata_gsm_sim The SIM's state as a state set.
# TYPE ata_gsm_sim gauge
ata_gsm_sim{state="READY"} 0
ata_gsm_sim{state="PIN"} 0
ata_gsm_sim{state="PIN REFUSED"} 0
ata_gsm_sim{state="PUK"} 0
ata_gsm_sim{state="ABSENT"} 0
ata_gsm_sim{state="LOCKED"} 0
ata_gsm_sim{state="FAILURE"} 0
ata_gsm_sim{state="PIN \"2\"\\x\n"} 1
# HELP ata_gsm_access_technology The module's radio access technology (GSM_RAT) as a label; always 1.
# TYPE ata_gsm_access_technology gauge
ata_gsm_access_technology{rat="4G"} 1
# HELP ata_gsm_module_restarts_total Bring-ups of the module again after the first, seen by the bridge.
# TYPE ata_gsm_module_restarts_total counter
ata_gsm_module_restarts_total 2
# HELP ata_line_busy 1 while a call is up or being set up on the line.
# TYPE ata_line_busy gauge
ata_line_busy{line="0"} 1
ata_line_busy{line="1"} 0
# HELP ata_line_voip_registration Each line's VoIP registration (STATUS_LINE) as a state set.
# TYPE ata_line_voip_registration gauge
ata_line_voip_registration{line="0",state="LOGIN"} 1
ata_line_voip_registration{line="0",state="LOGOUT"} 0
ata_line_voip_registration{line="0",state="DOWN"} 0
# HELP ata_queue_depth Entries waiting in each queue.
# TYPE ata_queue_depth gauge
ata_queue_depth{queue="events"} 3
ata_queue_depth{queue="gsm_housekeeping"} 1
ata_queue_depth{queue="gsm_call_control"} 0
ata_queue_depth{queue="outbox"} 8
# HELP ata_fleet_outbox_oldest_age_seconds Age of the oldest message waiting in the outbox (0: none waits).
# TYPE ata_fleet_outbox_oldest_age_seconds gauge
ata_fleet_outbox_oldest_age_seconds 100
# HELP ata_fleet_outbox_write_failing 1 while the outbox's file takes nothing (a full disk): messages go out unstored.
# TYPE ata_fleet_outbox_write_failing gauge
ata_fleet_outbox_write_failing 1
# HELP ata_events_dropped_total Events lost: by the daemon's full queue, missing in the stream, the outbox's bound, neither stored nor sent.
# TYPE ata_events_dropped_total counter
ata_events_dropped_total{where="daemon"} 4
ata_events_dropped_total{where="stream"} 5
ata_events_dropped_total{where="outbox"} 9
ata_events_dropped_total{where="unstored"} 10
# HELP ata_events_received_total Events read from the daemon's stream.
# TYPE ata_events_received_total counter
ata_events_received_total 700
# HELP ata_events_malformed_total Datagrams on the stream that were no event.
# TYPE ata_events_malformed_total counter
ata_events_malformed_total 6
# HELP ata_daemon_up 1 while the daemon's events come (its stats at least every 15 s; 45 s of silence: 0).
# TYPE ata_daemon_up gauge
ata_daemon_up 1
# HELP ata_daemon_last_event_age_seconds Seconds since the daemon's last event.
# TYPE ata_daemon_last_event_age_seconds gauge
ata_daemon_last_event_age_seconds 10
# HELP ata_sms_received_total Short messages received, as the stream told them.
# TYPE ata_sms_received_total counter
ata_sms_received_total 15
# HELP ata_sms_commands_total Messages to send from commands: passed to the daemon, or refused.
# TYPE ata_sms_commands_total counter
ata_sms_commands_total{result="passed"} 16
ata_sms_commands_total{result="refused"} 17
# HELP ata_fleet_published_total Messages the broker acknowledged.
# TYPE ata_fleet_published_total counter
ata_fleet_published_total 11
# HELP ata_fleet_commands_total Commands received.
# TYPE ata_fleet_commands_total counter
ata_fleet_commands_total 12
# HELP ata_fleet_commands_refused_total Commands refused.
# TYPE ata_fleet_commands_refused_total counter
ata_fleet_commands_refused_total 13
# HELP ata_fleet_commands_repeated_total Commands whose token was seen within the hour: answered again, not carried out.
# TYPE ata_fleet_commands_repeated_total counter
ata_fleet_commands_repeated_total 14
# HELP ata_fleet_broker_connected 1 while the broker connection is up.
# TYPE ata_fleet_broker_connected gauge
ata_fleet_broker_connected 1
# HELP ata_fleet_broker_connects_total Connections the broker accepted.
# TYPE ata_fleet_broker_connects_total counter
ata_fleet_broker_connects_total 18
)");
}

// promtool (Debian's prometheus) reads the text as Prometheus would, and lints it.
TEST(fleet_metrics, promtool_takes_the_exposition) {
    // command -v is built into the shell, hence sh; it prints the path found, or fails when there
    // is none.
    const ata::test::run_result found = ata::test::run({"/bin/sh", "-c", "command -v promtool"});
    if (found.status != 0 || found.out.empty())
        GTEST_SKIP() << "promtool not installed (Debian's prometheus): the exposition is not checked by it";
    // Drops the newline after the path, which would otherwise end the shell command built below
    // before its arguments.
    const std::string promtool = found.out.substr(0, found.out.find('\n'));
    ata::test::sandbox sb;
    struct row {
        const char* label;
        figures f;
    };
    figures empty;
    // Starts from the full set, so the values not overridden here still give their series beside
    // the unknown ones.
    figures unknown = known();
    // 99 is how +CSQ says the signal is not known; it must not go through the dBm formula.
    unknown.rssi = 99;
    unknown.registration = "unknown";
    unknown.sim = "";
    unknown.rat = "";
    unknown.last_event_wall = 0;
    const row rows[] = {{"known", known()}, {"nothing heard yet", empty}, {"the module unknown", unknown}};
    for (const row& r : rows) {
        // The rows share the check below, so the label tells which one failed.
        SCOPED_TRACE(r.label);
        std::string text = exposition(r.f);
        // Goes into the same string, so promtool judges both parts as one exposition.
        process_exposition(100, &text);
        const std::string file = sb.path("/metrics.txt");
        sb.write_file("/metrics.txt", text);
        // promtool check metrics reads standard input, so a shell is needed for the redirection.
        const ata::test::run_result res = ata::test::run({"/bin/sh", "-c", promtool + " check metrics < " + file});
        // The status is non-zero for lint complaints as well as for text that does not parse.
        // EXPECT lets the remaining rows run after a failure.
        EXPECT_EQ(res.status, 0) << res.out << res.err << text;
    }
}

}  // namespace
