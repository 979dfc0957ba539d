#include "fleet/payload.hpp"

#include <charconv>
#include <cstring>

#include "fleet/json.hpp"

namespace ata::fleet {
namespace {

// Fields that are numbers in every event that has them.
constexpr const char* NUMERIC[] = {"line", "start", "answered", "duration", "stat", "rssi",
                                   "queue", "gsm_chores", "gsm_calls", "store_pending",
                                   "records_pending", "record_id"};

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
    if (!s.imei.empty()) w.str("imei", s.imei);
    if (!s.model.empty()) w.str("model", s.model);
    if (!s.module_state.empty()) w.str("module", s.module_state);
    if (!s.sim.empty()) w.str("sim", s.sim);
    if (!s.registration.empty()) w.str("registration", s.registration);
    if (s.rssi >= 0) w.num("rssi", s.rssi);
    int dbm = 0;
    if (csq_dbm(s.rssi, &dbm)) w.num("dbm", dbm);
    if (!s.signal.empty()) w.str("signal", s.signal);
    w.boolean("daemon", s.daemon_seen);
    if (s.lost > 0) w.num("lost", static_cast<int64_t>(s.lost));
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

bool csq_dbm(int csq, int* dbm) {
    if (csq < 0 || csq > 31) return false;
    *dbm = -113 + 2 * csq;
    return true;
}

bool discovery_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

std::vector<message> discovery_messages(std::string_view prefix, std::string_view base,
                                        std::string_view id, int lines, const gateway_status& s) {
    const std::string root = std::string(base) + "/" + std::string(id);
    const std::string uid = "ata_" + std::string(id);
    std::string ids = "[";
    json_quote(uid, &ids);
    ids += "]";
    json_writer dev;
    dev.raw("identifiers", ids).str("name", "ata " + std::string(id)).str("manufacturer", "ata");
    dev.str("model", s.model.empty() ? std::string("GSM/VoIP gateway") : "GSM/VoIP gateway (" + s.model + ")");
    if (!s.version.empty()) dev.str("sw_version", s.version);
    const std::string device = dev.text();
    const std::string origin = json_writer().str("name", "atafleet").str("sw_version", s.version).text();
    const std::string avail = root + "/status";
    const std::string cmd = root + "/cmd";
    std::vector<message> out;
    auto doc_topic = [&](const char* component, const std::string& object) {
        return std::string(prefix) + "/" + component + "/" + uid + "/" + object + "/config";
    };
    // name, unique id, availability, device, origin; what each kind adds comes in between.
    auto entity = [&](const char* component, const std::string& object, const std::string& name,
                      const auto& fill) {
        json_writer w;
        w.str("name", name).str("unique_id", uid + "_" + object).str("availability_topic", avail)
            .str("availability_template", "{{ 'online' if value_json.online else 'offline' }}");
        fill(w);
        w.raw("device", device).raw("origin", origin);
        out.push_back({doc_topic(component, object), w.text()});
    };
    entity("binary_sensor", "registered", "GSM registered", [&](json_writer& w) {
        w.str("state_topic", avail)
            .str("value_template", "{{ 'ON' if value_json.registration in ['registered', 'roaming'] else 'OFF' }}")
            .str("device_class", "connectivity").str("entity_category", "diagnostic");
    });
    entity("sensor", "rssi", "GSM signal", [&](json_writer& w) {
        w.str("state_topic", avail)
            .str("value_template", "{{ value_json.dbm if value_json.dbm is defined else None }}")
            .str("unit_of_measurement", "dBm").str("device_class", "signal_strength")
            .str("state_class", "measurement").str("entity_category", "diagnostic");
    });
    for (int i = 0; i < lines; ++i) {
        const std::string n = std::to_string(i);
        const std::string line_topic = root + "/line/" + n + "/status";
        entity("binary_sensor", "line" + n, "Line " + n + " busy", [&](json_writer& w) {
            w.str("state_topic", line_topic).str("value_template", "{{ 'ON' if value_json.busy else 'OFF' }}")
                .str("device_class", "occupancy").str("json_attributes_topic", line_topic)
                .str("icon", "mdi:phone");
        });
    }
    entity("button", "reboot", "Reboot", [&](json_writer& w) {
        w.str("command_topic", cmd).str("payload_press", R"({"cmd":"reboot"})")
            .str("device_class", "restart").str("entity_category", "config");
    });
    entity("text", "sms", "Send SMS (number, a blank, the text)", [&](json_writer& w) {
        w.str("command_topic", cmd)
            .str("command_template",
                 "{% set p = value.split(' ', 1) %}{{ {'cmd': 'sms', 'to': p[0], 'text': p[1] if p | length > 1 "
                 "else '', 'ts': now().timestamp() | int} | to_json }}")
            .num("max", 255).str("icon", "mdi:message-text");
    });
    auto trigger = [&](const std::string& object, const std::string& event, const char* type, const char* subtype) {
        json_writer w;
        w.str("automation_type", "trigger").str("topic", root + "/event/" + event).str("type", type)
            .str("subtype", subtype).raw("device", device).raw("origin", origin);
        out.push_back({doc_topic("device_automation", object), w.text()});
    };
    trigger("sms_received", "sms", "sms", "received");
    trigger("call_started", "call_start", "call", "started");
    trigger("call_ended", "call_end", "call", "ended");
    // Lines no longer there, and the text sensors of earlier versions, are deleted.
    for (int i = 0; i < DISCOVERY_LINES_MAX; ++i) {
        const std::string n = std::to_string(i);
        out.push_back({doc_topic("sensor", "line" + n), ""});
        if (i >= lines) out.push_back({doc_topic("binary_sensor", "line" + n), ""});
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

bool topic_name_ok(std::string_view topic) {
    if (topic.empty() || topic.size() > 256) return false;
    for (char c : topic) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '+' || c == '#' || u < 0x20 || u == 0x7f) return false;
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
