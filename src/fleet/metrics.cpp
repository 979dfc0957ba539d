/*
 * Keeps running totals of calls across repeated reads of the call records, and writes those totals
 * and the other figures as Prometheus text. count() adds rows to the totals and remembers the
 * newest start it met together with the keys of the rows at that second; the next pass needs both
 * to tell rows counted before from new ones. exposition() changes nothing in its input: it walks
 * the figures from top to bottom and appends to one writer, a heading first and then the samples
 * under it. A figure whose -1 means not heard of is left out while it is negative.
 */
#include "fleet/metrics.hpp"

#include <algorithm>
#include <cstdio>

namespace ata::fleet {
namespace {

// Tells apart rows that start in the same second. The start is not part of the key because count()
// looks keys up only for rows at newest_start. Rows alike in all these fields share a key, and
// count() then goes by how many of them there are.
std::string record_key(const ata::call_record& r) {
    return std::to_string(r.line) + "|" + ata::call_direction_text(r.direction) + "|" +
           r.caller.c_str() + "|" + r.called.c_str() + "|" + std::to_string(r.answered) + "|" +
           std::to_string(r.duration) + "|" + ata::call_end_text(r.end);
}

// A label value: backslash, quote and line feed escaped.
std::string label(std::string_view v) {
    std::string out;
    for (char c : v) {
        // Puts the backslash in front; the character itself follows below, so a"b becomes a\"b.
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

struct writer {
    std::string out;
    // The format wants HELP and TYPE once per metric, ahead of its samples. A metric with several
    // labelled samples therefore calls this once and then sample() for each of them.
    void head(const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += " ";
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += " ";
        out += type;
        out += "\n";
    }
    // labels is the finished text between the braces, with its values escaped by label() where
    // they need it; when it is empty the braces are left out too.
    void sample(const char* name, const std::string& labels, double v) {
        char buf[64];
        // Whole values are printed in full, because %.6g would turn a counter of 12345678 into
        // 1.23457e+07. Fractions keep six significant digits: one third becomes 0.333333.
        if (v == static_cast<double>(static_cast<int64_t>(v)))
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        else
            std::snprintf(buf, sizeof buf, "%.6g", v);
        out += name;
        if (!labels.empty()) out += "{" + labels + "}";
        out += " ";
        out += buf;
        out += "\n";
    }
    void one(const char* name, const char* type, const char* help, double v) {
        head(name, type, help);
        sample(name, "", v);
    }
};

}  // namespace

void call_figures::count(const std::vector<ata::call_record>& rows) {
    std::vector<std::string> seen_now;
    // newest_start has to stay as the last pass left it while the rows are walked, since every row
    // is compared with it. The new maximum gathers in newest.
    int64_t newest = newest_start;
    for (const ata::call_record& r : rows) {
        if (r.start < newest_start) continue;
        const std::string key = record_key(r);
        if (r.start == newest_start) {
            // Each remembered key excuses one row. With one A remembered and two rows A read now,
            // the first uses the key up and the second is counted; both go into seen_now, so
            // at_newest ends up holding A twice.
            auto it = std::find(at_newest.begin(), at_newest.end(), key);
            if (it != at_newest.end()) {
                at_newest.erase(it);  // counted before; a second equal row is a call of its own
                seen_now.push_back(key);
                continue;
            }
        }
        ++by_line[{r.line, ata::call_direction_text(r.direction), ata::call_end_text(r.end)}];
        ++total;
        // A negative answered marks a call nobody took; it goes into by_line and total but not
        // into the sums below.
        if (r.answered >= 0) {
            ++answered;
            // A negative duration adds nothing; cast to unsigned it would wrap to a huge number.
            answered_seconds += static_cast<uint64_t>(std::max(r.duration, 0));
            // The same guard for an answer stamped before the start. A start of 100 and an answer
            // at 103 add 3.
            if (r.answered >= r.start) answer_delay_seconds += static_cast<uint64_t>(r.answered - r.start);
        }
        if (r.start > newest) {
            newest = r.start;
            seen_now.clear();
        }
        if (r.start == newest) seen_now.push_back(key);
    }
    // If the newest second has not moved, the keys still in at_newest stay: they belong to rows
    // counted earlier that this pass did not contain.
    if (newest > newest_start) {
        at_newest.clear();
    }
    // What stands at the newest second now: those counted in this pass and before.
    for (std::string& k : seen_now) at_newest.push_back(std::move(k));
    newest_start = newest;
}

std::string exposition(const figures& f) {
    writer w;
    w.head("ata_calls_total", "counter", "Calls by line, direction and how they ended, from the call records.");
    for (const auto& [k, n] : f.calls.by_line) {
        const auto& [line, direction, end] = k;
        w.sample("ata_calls_total",
                 "line=\"" + std::to_string(line) + "\",direction=\"" + label(direction) + "\",end=\"" +
                     label(end) + "\"",
                 static_cast<double>(n));
    }
    const auto& c = f.calls;
    // Three answered calls out of four give 0.75. With no call yet the ratio is 0 instead of a
    // division by zero; the two averages below do the same while no call was answered.
    w.one("ata_call_answer_seizure_ratio", "gauge", "Answered calls per call, from the call records.",
          c.total > 0 ? static_cast<double>(c.answered) / static_cast<double>(c.total) : 0);
    w.one("ata_call_duration_average_seconds", "gauge", "Average duration of answered calls.",
          c.answered > 0 ? static_cast<double>(c.answered_seconds) / static_cast<double>(c.answered) : 0);
    w.one("ata_call_post_dial_delay_average_seconds", "gauge",
          "Average time from a call's start to its answer, answered calls (the records hold no alerting time).",
          c.answered > 0 ? static_cast<double>(c.answer_delay_seconds) / static_cast<double>(c.answered) : 0);
    // While the value is -1 the heading is left out along with the sample, so a 0 that does appear
    // is a real reading.
    if (f.rssi >= 0) w.one("ata_gsm_signal_rssi", "gauge", "Signal of the last +CSQ reply (0-31, 99 unknown).", f.rssi);
    if (f.registered >= 0) w.one("ata_gsm_registered", "gauge", "1 while the module is registered.", f.registered);
    if (f.registration_stat >= 0)
        w.one("ata_gsm_registration_status", "gauge", "The last +CREG status value.", f.registration_stat);
    w.one("ata_gsm_module_restarts_total", "counter", "Bring-ups of the module again after the first, seen by the bridge.",
          static_cast<double>(f.module_restarts));
    if (!f.line_busy.empty()) {
        w.head("ata_line_busy", "gauge", "1 while a call is up or being set up on the line.");
        for (const auto& [line, busy] : f.line_busy)
            w.sample("ata_line_busy", "line=\"" + std::to_string(line) + "\"", busy);
    }
    // This heading needs no condition, because the outbox sample is written even when the daemon's
    // queues are unknown.
    w.head("ata_queue_depth", "gauge", "Entries waiting in each queue.");
    if (f.daemon_queue >= 0) w.sample("ata_queue_depth", "queue=\"events\"", static_cast<double>(f.daemon_queue));
    if (f.gsm_chores >= 0) w.sample("ata_queue_depth", "queue=\"gsm_housekeeping\"", static_cast<double>(f.gsm_chores));
    if (f.gsm_calls >= 0) w.sample("ata_queue_depth", "queue=\"gsm_call_control\"", static_cast<double>(f.gsm_calls));
    if (f.store_pending >= 0) w.sample("ata_queue_depth", "queue=\"store_writes\"", static_cast<double>(f.store_pending));
    w.sample("ata_queue_depth", "queue=\"outbox\"", static_cast<double>(f.outbox_depth));
    w.head("ata_events_dropped_total", "counter", "Events lost: by the daemon's full queue, missing in the stream, the outbox's bound.");
    w.sample("ata_events_dropped_total", "where=\"daemon\"", static_cast<double>(f.daemon_dropped));
    w.sample("ata_events_dropped_total", "where=\"stream\"", static_cast<double>(f.stream_lost));
    w.sample("ata_events_dropped_total", "where=\"outbox\"", static_cast<double>(f.outbox_dropped));
    w.one("ata_events_received_total", "counter", "Events read from the daemon's stream.", static_cast<double>(f.events_received));
    w.one("ata_events_malformed_total", "counter", "Datagrams on the stream that were no event.", static_cast<double>(f.stream_bad));
    w.one("ata_fleet_published_total", "counter", "Messages the broker acknowledged.", static_cast<double>(f.published));
    w.one("ata_fleet_commands_total", "counter", "Commands received.", static_cast<double>(f.commands));
    w.one("ata_fleet_commands_refused_total", "counter", "Commands refused.", static_cast<double>(f.commands_refused));
    w.one("ata_fleet_broker_connected", "gauge", "1 while the broker connection is up.", f.broker_connected ? 1 : 0);
    w.one("ata_fleet_broker_connects_total", "counter", "Connections the broker accepted.", static_cast<double>(f.broker_connects));
    return w.out;
}

}  // namespace ata::fleet
