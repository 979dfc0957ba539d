/*
 * Counts calls from the store's SQLite records and renders these and the bridge's other figures as
 * Prometheus text. Rows from read_call_rows go to call_figures::count, which moves forward by
 * record id; saved and load turn the counts into pairs and back, so that counting resumes at
 * last_id after a restart. exposition works only from the snapshot it is given, while
 * process_exposition asks the system about the running process. Both build their text in a local
 * writer, where the head of a metric has to come before its samples.
 */
#include "fleet/metrics.hpp"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "fleet/payload.hpp"

namespace ata::fleet {
namespace {

// A label value: backslash, quote and line feed escaped.
std::string label(std::string_view v) {
    // A raw line feed would end the sample in the middle of its label, and a raw quote would end
    // the value early. It is written as backslash and n, not as a backslash before the line feed
    // itself.
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// Collects the text. Call head once per metric, then its samples directly after it, since the
// format wants a metric's lines in one group. Names and help texts go in unescaped, so they must
// hold no line feed or backslash.
struct writer {
    std::string out;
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
    void sample(const char* name, const std::string& labels, double v) {
        char buf[64];
        // Whole numbers are printed as integers so that large counters keep their digits:
        // 1234567890123 would come out of %.9g as 1.23456789e+12, and small steps would vanish.
        // Fractions such as 0.25 take the other branch. The value must lie within int64_t, as the
        // cast is undefined beyond it.
        if (v == static_cast<double>(static_cast<int64_t>(v)))
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        else
            std::snprintf(buf, sizeof buf, "%.9g", v);
        out += name;
        // Labels come without braces, already escaped and joined by commas; an empty string gives
        // a sample without labels.
        if (!labels.empty()) out += "{" + labels + "}";
        out += " ";
        out += buf;
        out += "\n";
    }
    void one(const char* name, const char* type, const char* help, double v) {
        head(name, type, help);
        sample(name, "", v);
    }
    // A state set as gauges: 1 for the state it is in, 0 for the others.
    template <std::size_t N>
    void states(const char* name, const char* help, const std::string& label_name, const char* const (&all)[N],
                const std::string& now, const std::string& more = "") {
        head(name, "gauge", help);
        // Remembers whether the present state is in the list. If it isn't, an extra series with 1
        // follows the listed ones at 0, so an unexpected state still shows. An empty state leaves
        // all listed ones at 0.
        bool known = false;
        for (const char* s : all) {
            known = known || now == s;
            // more stands directly before the label's name, so a text given there must end with
            // its own comma.
            sample(name, more + label_name + "=\"" + label(s) + "\"", now == s ? 1 : 0);
        }
        if (!known && !now.empty()) sample(name, more + label_name + "=\"" + label(now) + "\"", 1);
    }
};

// True when the text is one the enum's own function yields, a direction or an end as the flag
// says. The loop over the ends runs from 0 to released_voip, so an end numbered above that is not
// recognised here, nor given a zero series in exposition, which has the same bound.
bool known_text(const std::string& t, bool direction) {
    if (direction) {
        for (auto d : {ata::call_direction::gsm_to_voip, ata::call_direction::voip_to_gsm})
            if (t == ata::call_direction_text(d)) return true;
        return false;
    }
    for (int e = 0; e <= static_cast<int>(ata::call_end::released_voip); ++e)
        if (t == ata::call_end_text(static_cast<ata::call_end>(e))) return true;
    return false;
}

std::string column_text(sqlite3_stmt* st, int col) {
    // A NULL column comes back as a null pointer, from which a std::string must not be built.
    const unsigned char* v = sqlite3_column_text(st, col);
    return v != nullptr ? reinterpret_cast<const char*>(v) : "";
}

}  // namespace

int read_call_rows(const char* db_path, int64_t after, std::vector<call_row>* out, int64_t* newest,
                   std::string* error) {
    out->clear();
    *newest = 0;
    sqlite3* db = nullptr;
    // The message is put together before the connection is closed, because why may point at text
    // that belongs to it. Closing a null handle does nothing, so this also serves a failed open.
    auto fail = [&](const char* why) {
        *error = std::string(db_path) + ": " + why;
        sqlite3_close_v2(db);
        return -1;
    };
    // No mutex is needed, as the connection never leaves this function. SQLite usually hands out a
    // handle even when opening fails, to carry the error text, and fail closes it.
    if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return fail(db != nullptr ? sqlite3_errmsg(db) : "cannot open");
    // Waits up to half a second for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db, 500);
    sqlite3_stmt* st = nullptr;
    // max(id) of an empty table is NULL, which coalesce turns into 0, the value for no records.
    if (sqlite3_prepare_v2(db, "SELECT coalesce(max(id), 0) FROM call_log", -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        sqlite3_close_v2(db);
        return 0;  // no table yet: no calls
    }
    if (sqlite3_step(st) == SQLITE_ROW) *newest = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "SELECT id, line, direction, end_reason, start, answered, duration FROM call_log "
                               "WHERE id > ?1 ORDER BY id",
                           -1, &st, nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(db));
    // A largest id below after means that the records began anew, so everything is read. With
    // after 500 and newest 3, the rows 1 to 3 are returned; with newest 510, those from 501 on.
    // count makes the same comparison, so after should be its last_id.
    sqlite3_bind_int64(st, 1, *newest < after ? 0 : after);
    while (sqlite3_step(st) == SQLITE_ROW) {
        call_row r;
        r.id = sqlite3_column_int64(st, 0);
        r.line = sqlite3_column_int(st, 1);
        r.direction = column_text(st, 2);
        r.end = column_text(st, 3);
        r.start = sqlite3_column_int64(st, 4);
        // An unanswered call has NULL here and becomes -1, which count tells apart from a time.
        r.answered = sqlite3_column_type(st, 5) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, 5);
        r.duration = sqlite3_column_int(st, 6);
        // Rows with a direction or end that the enums do not know are left out, so stray text in
        // the table never becomes a label and a new series.
        if (known_text(r.direction, true) && known_text(r.end, false)) out->push_back(std::move(r));
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return 0;
}

bool call_figures::count(const std::vector<call_row>& rows, int64_t newest) {
    bool changed = false;
    // The reset comes before the loop, so the rows of the new table are counted from zero: with
    // last_id 120 and newest 3, last_id returns to 0 and the rows 1 to 3 count.
    if (newest < last_id) {
        *this = call_figures{};
        changed = true;
    }
    for (const call_row& r : rows) {
        // Giving the same rows twice adds nothing. This relies on ascending ids, as the query
        // orders them: once row 7 is counted, a row 5 coming after it would be skipped.
        if (r.id <= last_id) continue;
        last_id = r.id;
        changed = true;
        ++by_line[{r.line, r.direction, r.end}];
        if (r.answered >= 0) {
            ++answered;
            // A negative duration adds 0; cast as it stands, -1 would become an enormous unsigned
            // number.
            answered_seconds += static_cast<uint64_t>(std::max(r.duration, 0));
            // An answer stamped before the start adds no delay, though the call still counts as
            // answered. Start 100 and answer 107 add 7.
            if (r.answered >= r.start) answer_delay_seconds += static_cast<uint64_t>(r.answered - r.start);
        }
    }
    return changed;
}

std::map<std::string, int64_t> call_figures::saved() const {
    std::map<std::string, int64_t> m;
    m["calls.last_id"] = last_id;
    m["calls.answered"] = static_cast<int64_t>(answered);
    m["calls.answered_seconds"] = static_cast<int64_t>(answered_seconds);
    m["calls.answer_delay_seconds"] = static_cast<int64_t>(answer_delay_seconds);
    for (const auto& [k, n] : by_line) {
        const auto& [line, direction, end] = k;
        // The three parts of the map's key are joined by "|", which load splits again. Line and
        // direction must therefore hold no such character; the end may, being the last part.
        m["calls|" + std::to_string(line) + "|" + direction + "|" + end] = static_cast<int64_t>(n);
    }
    return m;
}

void call_figures::load(const std::map<std::string, int64_t>& kept) {
    *this = call_figures{};
    // Names that match nothing are passed over, and figures missing from the map stay at 0 from
    // the reset above.
    for (const auto& [k, v] : kept) {
        if (k == "calls.last_id") last_id = v;
        else if (k == "calls.answered") answered = static_cast<uint64_t>(v);
        else if (k == "calls.answered_seconds") answered_seconds = static_cast<uint64_t>(v);
        else if (k == "calls.answer_delay_seconds") answer_delay_seconds = static_cast<uint64_t>(v);
        else if (k.starts_with("calls|")) {
            const std::size_t a = k.find('|', 6), b = a == std::string::npos ? a : k.find('|', a + 1);
            if (b == std::string::npos) continue;
            by_line[{std::atoi(k.substr(6, a - 6).c_str()), k.substr(a + 1, b - a - 1), k.substr(b + 1)}] =
                static_cast<uint64_t>(v);
        }
    }
}

std::string exposition(const figures& f) {
    writer w;
    if (!f.version.empty()) {
        w.head("ata_build_info", "gauge", "The bridge's version, as a label; always 1.");
        w.sample("ata_build_info", "version=\"" + label(f.version) + "\"", 1);
    }
    const auto& c = f.calls;
    w.head("ata_calls_total", "counter", "Calls by line, direction and how they ended, from the call records (each record once, across restarts).");
    // Every line's series from 0, so that the first call of a kind shows in increase() too.
    std::map<std::tuple<int, std::string, std::string>, uint64_t> all = c.by_line;
    // Works on a copy, so the kept counts gain no zeros. try_emplace leaves counted series as they
    // are, and a record of a line outside 0 to lines - 1 still appears, because the copy began
    // with it.
    for (int line = 0; line < f.lines; ++line)
        for (auto d : {ata::call_direction::gsm_to_voip, ata::call_direction::voip_to_gsm})
            for (int e = 0; e <= static_cast<int>(ata::call_end::released_voip); ++e)
                all.try_emplace({line, ata::call_direction_text(d), ata::call_end_text(static_cast<ata::call_end>(e))}, 0);
    for (const auto& [k, n] : all) {
        const auto& [line, direction, end] = k;
        w.sample("ata_calls_total",
                 "line=\"" + std::to_string(line) + "\",direction=\"" + label(direction) + "\",end=\"" + label(end) + "\"",
                 static_cast<double>(n));
    }
    w.one("ata_calls_answered_total", "counter", "Answered calls, from the call records.", static_cast<double>(c.answered));
    // A summary without quantiles: the head carries the bare name, the samples the suffixes _sum
    // and _count. Dividing the increase of one by that of the other gives the mean over a period.
    w.head("ata_call_duration_seconds", "summary", "Durations of answered calls: their sum and count.");
    w.sample("ata_call_duration_seconds_sum", "", static_cast<double>(c.answered_seconds));
    w.sample("ata_call_duration_seconds_count", "", static_cast<double>(c.answered));
    w.head("ata_call_answer_delay_seconds", "summary",
           "Time from a call's start to its answer (the records hold no alerting time), answered calls: sum and count.");
    w.sample("ata_call_answer_delay_seconds_sum", "", static_cast<double>(c.answer_delay_seconds));
    w.sample("ata_call_answer_delay_seconds_count", "", static_cast<double>(c.answered));
    int dbm = 0;
    if (csq_dbm(f.rssi, &dbm)) w.one("ata_gsm_signal_dbm", "gauge", "Signal of the last +CSQ reply in dBm (absent while unknown).", dbm);
    // What has not been heard of is left out rather than sent as 0, since 0 here is a real
    // reading: not registered.
    if (f.registered >= 0) w.one("ata_gsm_registered", "gauge", "1 while the module is registered (at home or roaming).", f.registered);
    if (!f.registration.empty())
        w.states("ata_gsm_registration", "The module's network registration as a state set.", "state", REGISTRATION_STATES,
                 f.registration);
    if (!f.sim.empty()) w.states("ata_gsm_sim", "The SIM's state as a state set.", "state", SIM_STATES, f.sim);
    if (!f.rat.empty()) {
        w.head("ata_gsm_access_technology", "gauge", "The module's radio access technology (GSM_RAT) as a label; always 1.");
        w.sample("ata_gsm_access_technology", "rat=\"" + label(f.rat) + "\"", 1);
    }
    w.one("ata_gsm_module_restarts_total", "counter", "Bring-ups of the module again after the first, seen by the bridge.",
          static_cast<double>(f.module_restarts));
    if (!f.line_busy.empty()) {
        w.head("ata_line_busy", "gauge", "1 while a call is up or being set up on the line.");
        for (const auto& [line, busy] : f.line_busy) w.sample("ata_line_busy", "line=\"" + std::to_string(line) + "\"", busy);
    }
    if (!f.voip.empty()) {
        w.head("ata_line_voip_registration", "gauge", "Each line's VoIP registration (STATUS_LINE) as a state set.");
        // The head stands once above the loop, as HELP and TYPE may appear only once per metric;
        // writer::states would repeat them for every line. Unlike there, a state outside
        // VOIP_STATES gives only zeros here.
        for (const auto& [line, state] : f.voip) {
            if (state.empty()) continue;
            const std::string l = "line=\"" + std::to_string(line) + "\",state=\"";
            for (const char* s : VOIP_STATES) w.sample("ata_line_voip_registration", l + s + "\"", state == s ? 1 : 0);
        }
    }
    w.head("ata_queue_depth", "gauge", "Entries waiting in each queue.");
    // A depth of -1 drops that queue's sample. The outbox's is written in any case, so the head is
    // never left without one.
    if (f.daemon_queue >= 0) w.sample("ata_queue_depth", "queue=\"events\"", static_cast<double>(f.daemon_queue));
    if (f.gsm_chores >= 0) w.sample("ata_queue_depth", "queue=\"gsm_housekeeping\"", static_cast<double>(f.gsm_chores));
    if (f.gsm_calls >= 0) w.sample("ata_queue_depth", "queue=\"gsm_call_control\"", static_cast<double>(f.gsm_calls));
    if (f.store_pending >= 0) w.sample("ata_queue_depth", "queue=\"store_writes\"", static_cast<double>(f.store_pending));
    w.sample("ata_queue_depth", "queue=\"outbox\"", static_cast<double>(f.outbox_depth));
    // Limited to 0 so that a clock set back gives no negative age: with now at 1000, a message
    // taken at 940 is 60 s old, one taken at 1005 is 0.
    w.one("ata_fleet_outbox_oldest_age_seconds", "gauge", "Age of the oldest message waiting in the outbox (0: none waits).",
          f.outbox_oldest_at > 0 ? static_cast<double>(std::max<int64_t>(f.now - f.outbox_oldest_at, 0)) : 0);
    w.one("ata_fleet_outbox_write_failing", "gauge", "1 while the outbox's file takes nothing (a full disk): messages go out unstored.",
          f.outbox_failing ? 1 : 0);
    w.head("ata_events_dropped_total", "counter",
           "Events lost: by the daemon's full queue, missing in the stream, the outbox's bound, neither stored nor sent.");
    // This count starts again with the daemon, so it can fall; Prometheus takes a falling counter
    // as a reset.
    w.sample("ata_events_dropped_total", "where=\"daemon\"", static_cast<double>(f.daemon_dropped));
    w.sample("ata_events_dropped_total", "where=\"stream\"", static_cast<double>(f.stream_lost));
    w.sample("ata_events_dropped_total", "where=\"outbox\"", static_cast<double>(f.outbox_dropped));
    w.sample("ata_events_dropped_total", "where=\"unstored\"", static_cast<double>(f.unstored_lost));
    w.one("ata_events_received_total", "counter", "Events read from the daemon's stream.", static_cast<double>(f.events_received));
    w.one("ata_events_malformed_total", "counter", "Datagrams on the stream that were no event.", static_cast<double>(f.stream_bad));
    w.one("ata_daemon_up", "gauge", "1 while the daemon's events come (its stats at least every 15 s; 45 s of silence: 0).",
          f.daemon_up ? 1 : 0);
    // Before the first event the time is 0, and the age would come out as all the seconds since
    // the epoch, so the series is left out.
    if (f.last_event_wall > 0)
        w.one("ata_daemon_last_event_age_seconds", "gauge", "Seconds since the daemon's last event.",
              static_cast<double>(std::max<int64_t>(f.now - f.last_event_wall, 0)));
    w.one("ata_sms_received_total", "counter", "Short messages received, as the stream told them.", static_cast<double>(f.sms_received));
    w.head("ata_sms_commands_total", "counter", "Messages to send from commands: passed to the daemon, or refused.");
    w.sample("ata_sms_commands_total", "result=\"passed\"", static_cast<double>(f.sms_passed));
    w.sample("ata_sms_commands_total", "result=\"refused\"", static_cast<double>(f.sms_refused));
    w.one("ata_fleet_published_total", "counter", "Messages the broker acknowledged.", static_cast<double>(f.published));
    w.one("ata_fleet_commands_total", "counter", "Commands received.", static_cast<double>(f.commands));
    w.one("ata_fleet_commands_refused_total", "counter", "Commands refused.", static_cast<double>(f.commands_refused));
    w.one("ata_fleet_commands_repeated_total", "counter", "Commands whose token was seen within the hour: answered again, not carried out.",
          static_cast<double>(f.commands_repeated));
    w.one("ata_fleet_broker_connected", "gauge", "1 while the broker connection is up.", f.broker_connected ? 1 : 0);
    w.one("ata_fleet_broker_connects_total", "counter", "Connections the broker accepted.", static_cast<double>(f.broker_connects));
    return w.out;
}

void process_exposition(int64_t started_at, std::string* out) {
    writer w;
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Seconds and microseconds are summed apart and then joined: 1.7 s of user and 0.6 s of system
    // time give 1 + 1300000 / 1e6 = 2.3.
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    w.one("process_cpu_seconds_total", "counter", "User and system CPU time of the bridge in seconds.", cpu);
    long pages_total = 0, pages_rss = 0;
    // The first two fields of statm are the total and the resident size in pages, hence the page
    // size below: 1000 pages of 4096 bytes are 4096000. If the file cannot be opened or parsed,
    // both stay 0.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_rss) != 2) pages_total = pages_rss = 0;
        std::fclose(f);
    }
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    w.one("process_resident_memory_bytes", "gauge", "Resident memory of the bridge in bytes.", static_cast<double>(pages_rss) * page);
    w.one("process_virtual_memory_bytes", "gauge", "Virtual memory of the bridge in bytes.", static_cast<double>(pages_total) * page);
    int fds = 0;
    // Reading the directory opens a descriptor, which is listed among the others and taken off
    // again inside this block. If it cannot be opened the count stays 0 and does not fall to -1.
    // The test for a dot skips "." and "..".
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++fds;
        ::closedir(d);
        --fds;  // the directory's own
    }
    w.one("process_open_fds", "gauge", "Open file descriptors.", fds);
    rlimit rl{};
    // Without a limit the series is absent, as RLIM_INFINITY would show as a huge number and not
    // as a limit.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        w.one("process_max_fds", "gauge", "The limit of open file descriptors.", static_cast<double>(rl.rlim_cur));
    w.one("process_start_time_seconds", "gauge", "Start of the bridge, seconds since the epoch.", static_cast<double>(started_at));
    *out += w.out;
}

}  // namespace ata::fleet
