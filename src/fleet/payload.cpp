/*
 * Builds the JSON payloads the bridge publishes and checks the names its topics are made of. An
 * event's text fields are turned into typed members, while status, line and reply payloads are
 * written from structs or arguments. discovery_messages() describes entities whose templates read
 * members by name from the status and line payloads, so a member renamed in one place must be
 * renamed in the other. The functions keep no state between calls.
 */
#include "fleet/payload.hpp"

#include <charconv>
#include <cstring>

#include "fleet/json.hpp"

namespace ata::fleet {
namespace {

// Fields that are numbers in every event that has them.
constexpr const char* NUMERIC[] = {"line", "start", "answered", "duration", "stat", "rssi",
                                   "queue", "gsm_chores", "gsm_calls", "store_pending",
                                   "records_pending"};

bool numeric(std::string_view key) {
    for (const char* k : NUMERIC)
        if (key == k) return true;
    return false;
}

// The whole text has to be a number. For "17x" the parser stores 17 but stops before the x, so the
// result is false and *n must not be used; empty text, a leading plus and values beyond 64 bits
// fail too.
bool as_number(std::string_view v, int64_t* n) {
    auto r = std::from_chars(v.data(), v.data() + v.size(), *n);
    return !v.empty() && r.ec == std::errc{} && r.ptr == v.data() + v.size();
}

}  // namespace

message event_message(const stream_event& e, int64_t received_at) {
    json_writer w;
    w.str("type", ata::events::kind_name(e.kind));
    for (const auto& [key, value] : e.fields) {
        // The members the bridge sets itself are not taken from the datagram.
        if (key == "type" || key == "seq" || key == "time") continue;
        int64_t n = 0;
        if (key == "registered") {
            // Only the text "1" gives true.
            w.boolean(key, value == "1");
        } else if (numeric(key) && as_number(value, &n)) {
            // A negative time stands for none, so answered=-1 is written as null and not as a
            // moment before 1970. A numeric field whose text does not parse falls through to a
            // string, so its value is kept.
            if ((key == "answered" || key == "start") && n < 0) w.null(key);
            else w.num(key, n);
        } else {
            w.str(key, value);
        }
    }
    w.num("seq", static_cast<int64_t>(e.seq)).num("time", received_at);
    return {std::string("event/") + ata::events::kind_name(e.kind), w.text()};
}

std::string status_payload(const gateway_status& s) {
    json_writer w;
    w.boolean("online", s.online).str("id", s.id).str("version", s.version);
    // What is not known yet is left out instead of sent empty; online, id, version and daemon are
    // there every time.
    if (!s.imei.empty()) w.str("imei", s.imei);
    if (!s.model.empty()) w.str("model", s.model);
    if (!s.module_state.empty()) w.str("module", s.module_state);
    if (!s.sim.empty()) w.str("sim", s.sim);
    if (!s.registration.empty()) w.str("registration", s.registration);
    if (s.rssi >= 0) w.num("rssi", s.rssi);
    if (!s.signal.empty()) w.str("signal", s.signal);
    w.boolean("daemon", s.daemon_seen);
    return w.text();
}

std::string offline_payload(std::string_view id) {
    return json_writer().boolean("online", false).str("id", id).text();
}

// An empty state is unknown and counts as not busy, so line_payload() then gives a null state with
// busy false. Any text but this exact one counts as busy.
bool line_busy(std::string_view state) { return !state.empty() && state != "FXO IDLE STATE"; }

std::string line_payload(const line_status& l) {
    json_writer w;
    w.num("line", l.line);
    if (l.state.empty()) w.null("state");
    else w.str("state", l.state);
    w.boolean("busy", line_busy(l.state));
    if (!l.voip.empty()) w.str("voip", l.voip);
    return w.text();
}

std::string reply_payload(std::string_view token, bool have_token, std::string_view cmd, bool ok,
                          std::string_view text) {
    json_writer w;
    // A null token means the command carried none, which keeps it apart from an empty one.
    if (have_token) w.str("token", token);
    else w.null("token");
    // The same text goes under "result" or "error" depending on ok, so a reply has just one of the
    // two.
    w.str("cmd", cmd).boolean("ok", ok).str(ok ? "result" : "error", text);
    return w.text();
}

std::vector<message> discovery_messages(std::string_view prefix, std::string_view base,
                                        std::string_view id, int lines) {
    const std::string root = std::string(base) + "/" + std::string(id);
    const std::string uid = "ata_" + std::string(id);
    std::string ids = "[";
    // Quoted by json_quote() so that an id with special characters still gives a valid array of
    // one string.
    json_quote(uid, &ids);
    ids += "]";
    const std::string device = json_writer()
                                   .raw("identifiers", ids)
                                   .str("name", "ata " + std::string(id))
                                   .str("manufacturer", "ata")
                                   .str("model", "GSM/VoIP gateway")
                                   .text();
    const std::string avail = root + "/status";
    std::vector<message> out;
    auto entity = [&](const char* component, const std::string& object, const std::string& name,
                      const std::string& state_topic, const std::string& value_template,
                      const char* extra_key, const char* extra_value) {
        json_writer w;
        w.str("name", name).str("unique_id", uid + "_" + object).str("state_topic", state_topic)
            .str("value_template", value_template).str("availability_topic", avail)
            .str("availability_template", "{{ 'online' if value_json.online else 'offline' }}");
        if (extra_key != nullptr) w.str(extra_key, extra_value);
        // device is JSON already; str() would turn the object into a quoted string.
        w.raw("device", device);
        out.push_back({std::string(prefix) + "/" + component + "/" + uid + "/" + object + "/config",
                       w.text()});
    };
    // This entity and the signal one take both state and availability from the status topic. The
    // line entities below have a state topic each but share that availability.
    entity("binary_sensor", "registered", "GSM registered", avail,
           "{{ 'ON' if value_json.registration in ['registered', 'roaming'] else 'OFF' }}", "device_class",
           "connectivity");
    entity("sensor", "rssi", "GSM signal", avail, "{{ value_json.rssi }}", "state_class",
           "measurement");
    for (int i = 0; i < lines; ++i) {
        const std::string n = std::to_string(i);
        entity("sensor", "line" + n, "Line " + n, root + "/line/" + n + "/status",
               "{{ value_json.state }}", "icon", "mdi:phone");
    }
    return out;
}

bool topic_level_ok(std::string_view level) {
    if (level.empty() || level.size() > 64) return false;
    for (char c : level) {
        // Unsigned, so that bytes of UTF-8 letters from 0x80 up do not compare as negative and
        // fail as control characters. + and # are MQTT wildcards, and / would split the level in
        // two.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool topic_base_ok(std::string_view base) {
    if (base.empty() || base.size() > 128) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = base.find('/', start);
        // Each part between slashes must pass as a level, so "/a", "a//b" and "a/" fail on an
        // empty one. For "a/" start equals the size, which substr() still allows.
        if (!topic_level_ok(base.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace ata::fleet
