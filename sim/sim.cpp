#include "sim.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "store.hpp"

namespace sim {

// Scans once from left to right, building each word character by character. Quotes may open and
// close in the middle of a word, so a"b c"d gives the single word ab cd. On an unclosed quote it
// returns false, with the words before it still in *words.
bool split_words(std::string_view line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                                   line[i] == '\n'))
            ++i;
        // Blanks at the end of the line stop here, so they do not add an empty word. An empty word
        // comes only from a pair of quotes with nothing between them.
        if (i >= line.size()) break;
        std::string w;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            // Blanks end a word only outside quotes; inside them they belong to the word.
            if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) break;
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            // Escapes count only inside quotes; outside them a backslash is an ordinary character.
            // A backslash that is the last character of the line has nothing to escape and is
            // added as it stands.
            if (quoted && c == '\\' && i + 1 < line.size()) {
                char e = line[i + 1];
                i += 2;
                switch (e) {
                case 'n':
                    w += '\n';
                    break;
                case 'r':
                    w += '\r';
                    break;
                case 't':
                    w += '\t';
                    break;
                case 'x':
                    // i is already past the x here, so the two characters at i must be the hex
                    // digits. With \x41 the word gets the single character A.
                    if (i + 2 <= line.size()) {
                        std::string h(line.substr(i, 2));
                        char* end = nullptr;
                        long v = std::strtol(h.c_str(), &end, 16);
                        // strtol stops at the first character that is not a hex digit, so both
                        // were digits only if end moved by two. For \x4g it moves by one; the
                        // escape then stays as the text \x, and 4g is read next as ordinary
                        // characters.
                        if (end == h.c_str() + 2) {
                            w += static_cast<char>(v);
                            i += 2;
                            break;
                        }
                    }
                    w += "\\x";
                    break;
                case '\\':
                case '"':
                    w += e;
                    break;
                default:
                    // Kept whole, so that regular expressions keep their \d, \s, \. ...
                    w += '\\';
                    w += e;
                    break;
                }
                continue;
            }
            w += c;
            ++i;
        }
        // The inner loop ends inside quotes only when the line has run out, so this finds a
        // missing closing quote.
        if (quoted) {
            *error = "unclosed quote";
            return false;
        }
        words->push_back(w);
    }
    return true;
}

// Puts quotes around each word, even a plain one, so that blanks within words and empty words
// survive being split again. The words pipe and a b become "pipe" "a b".
std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        // out is empty only before the first word, since even an empty word adds its two quotes.
        // That makes this test enough to place the separators.
        if (!out.empty()) out += ' ';
        out += '"';
        for (char c : w) {
            if (c == '"') {
                out += "\\\"";
            } else if (c == '\n') {
                // Line breaks are written as escapes to keep the result on one line; split_words
                // turns them back.
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                out += c;
            }
        }
        out += '"';
    }
    return out;
}

// Returns milliseconds, or -1 for text that is not a time. A bare number counts as milliseconds,
// so 250 and 250ms both give 250, while 1.5s gives 1500. Zero is a valid result, so callers that
// need a real duration must reject it themselves.
int64_t parse_time(std::string_view s) {
    std::string t(s);
    double scale = 1;
    // The ms suffix is tested first because 250ms also ends in s; the other order would leave
    // 250m, which is not a number. The size tests keep at least one character in front of the
    // suffix.
    if (t.size() > 2 && t.substr(t.size() - 2) == "ms") {
        t.resize(t.size() - 2);
    } else if (t.size() > 1 && t.back() == 's') {
        t.pop_back();
        scale = 1000;
    }
    if (t.empty()) return -1;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // The number has to use up the whole text, so 2x fails rather than counting as 2. Negative
    // times are refused, which keeps -1 free as the failure value.
    if (end != t.c_str() + t.size() || v < 0) return -1;
    // Adding a half before the cast rounds to the nearest millisecond: 1.2346s is 1234.6 and
    // becomes 1235.
    return static_cast<int64_t>(v * scale + 0.5);
}

simulator::simulator(options o) : opts_(std::move(o)) {
    // The count is clamped to 1 to 8 instead of being refused. The upper bound agrees with the
    // eight STATUS_LINE keys that start watches.
    if (opts_.lines < 1) opts_.lines = 1;
    if (opts_.lines > 8) opts_.lines = 8;
}

simulator::~simulator() = default;

bool simulator::start(std::string* error) {
    const std::string& root = opts_.root;
    if (!make_root(root, error)) return false;
    if (opts_.prompts && write_prompts(root) == 0) {
        *error = "cannot write the prompt files under " + root + "/usr/au";
        return false;
    }
    if (!write_reboot(root)) {
        *error = "cannot write " + root + "/sbin/reboot";
        return false;
    }
    ::unlink(reboot_log(root).c_str());
    prompts.scan(root);
    if (opts_.pipe && !make_fifo(root)) {
        *error = "cannot make the FIFO " + root + "/etc/ipin: " + std::strerror(errno);
        return false;
    }
    if (opts_.store) {
        if (!store_open(root, error)) return false;
        store_ready = true;
    }
    if (opts_.dsp) {
        dsp = std::make_unique<dsp_sim>(ev, log, root, opts_.lines, prompts);
        if (!dsp->start(error)) return false;
    }
    if (opts_.gpio) {
        gpio = std::make_unique<gpio_sim>(ev, log, root);
        if (!gpio->start(error)) return false;
    }
    if (opts_.modem) {
        modem = std::make_unique<modem_pty>(ev, log, root);
        modem->core.model = opts_.model;
        modem->core.family = opts_.family;
        if (!modem->start(error)) return false;
        voice = std::make_unique<voice_port>(ev, log, root);
        if (!voice->start(error)) return false;
        modem->core.on_pcm = [this](bool on, const std::string& cmd) { voice->set_pcm(on, cmd); };
    }
    if (opts_.mg) {
        mg = std::make_unique<mg_sim>(ev, log, root, opts_.lines);
        if (!mg->start(error)) return false;
    }
    fault = std::make_unique<faults>(ev, log, root);
    for (int i = 0; i < 8; ++i) watched_["STATUS_LINE" + std::to_string(i)];
    for (const char* k : {"GSM_STATUS", "GSM_SIGNAL", "GSM_MODEL", "WD_TIMER",
                          "L1_T_FW_NUM_TO_PSTN"})
        watched_[k];
    if (store_ready)
        for (auto& [k, v] : watched_) v = store_get(k);
    ev.on_idle([this] { poll(); });
    log.add("sim", dir::note, "start", root,
            "board under " + root + ", " + std::to_string(opts_.lines) + " lines");
    return true;
}

// Compares the store and the reboot log with what was last seen and journals the differences. A
// value that changes and changes back between two polls is not noticed.
void simulator::poll() {
    int64_t now = mono_ms();
    // The idle hook can run far more often than the store needs reading, so the work is done at
    // most once in 50 ms.
    if (now < next_store_poll_) return;
    next_store_poll_ = now + 50;
    if (store_ready) {
        // The values the daemon writes, so that the transcript shows them.
        for (auto& [k, v] : watched_) {
            auto cur = store_get(k);
            // Both sides are optional values, so an unset key differs from one set to an empty
            // string, and going from one to the other is journalled too.
            if (cur == v) continue;
            v = cur;
            log.add("store", dir::to_sim, "setting", k + "=" + cur.value_or(""),
                    k + (cur ? " = " + printable(*cur) : " unset"));
        }
    }
    struct stat st{};
    std::string rl = reboot_log(opts_.root);
    // Only growth beyond the part already read counts. If 20 bytes were seen and the file now has
    // 45, reading starts at byte 20 and reboot_seen_ becomes 45.
    if (::stat(rl.c_str(), &st) == 0 && st.st_size > reboot_seen_) {
        std::ifstream f(rl);
        f.seekg(reboot_seen_);
        std::string line;
        while (std::getline(f, line)) log.add("reboot", dir::to_sim, "reboot", line, "/sbin/" + line);
        reboot_seen_ = st.st_size;
    }
}

// Cancels the pending timer before starting anew; otherwise two chains of beats would run side by
// side. The first beat comes at once and the next after ms; with 0 nothing is scheduled and the
// beat stops.
void simulator::set_beat(int ms) {
    if (beat_timer_ != 0) ev.cancel(beat_timer_);
    beat_timer_ = 0;
    beat_ms_ = ms;
    log.add("gpio", dir::note, "beat", std::to_string(ms),
            ms > 0 ? "interrupt every " + std::to_string(ms) + " ms" : "interrupts stopped");
    if (ms > 0) beat();
}

// Each beat schedules the next one, so the chain goes on until set_beat cancels the timer. It uses
// gpio without a test, which holds because the gpio command checks for it before calling set_beat.
void simulator::beat() {
    std::string err;
    // Beats while nobody has the device open are simply not delivered.
    gpio->irq(1, &err);
    beat_timer_ = ev.after(beat_ms_, [this] { beat(); });
}

// Reads word i as a line number from 0 to limit - 1. On failure it returns -1 with the message in
// *error, so callers need only test for a negative result. With a limit of 4, the words 4, -1 and
// 2x are all refused.
int simulator::line_arg(const std::vector<std::string>& w, size_t i, int limit,
                        std::string* error) {
    if (i >= w.size()) {
        *error = "missing line number";
        return -1;
    }
    char* end = nullptr;
    long v = std::strtol(w[i].c_str(), &end, 10);
    if (end == w[i].c_str() || *end != '\0' || v < 0 || v >= limit) {
        *error = "bad line '" + w[i] + "' (0 to " + std::to_string(limit - 1) + ")";
        return -1;
    }
    return static_cast<int>(v);
}

std::span<const command_row> simulator::commands() {
    using s = simulator;
    using n = stand_in;
    // Each line of the help, row by row; the usages of a line in the order help shows them.
    static const command_row rows[] = {
        {"key", "key LINE K", "key report (0-9 * #) on /dev/vpdspctlLINE", &s::key_cmd, n::dsp},
        {"dtmf", "dtmf DIGITS [amp A] [on MS] [off MS] [line N]", "DTMF into /dev/vpdsp1 (or N)",
         &s::dtmf_cmd, n::dsp, false, 2},
        {"gpio", "gpio irq [VALUE]", nullptr, &s::gpio_cmd, n::gpio},
        {"gpio", "gpio set PIN LEVEL", "GPIO interrupt record / input level", &s::gpio_cmd, n::gpio},
        {"gpio", "gpio beat MS", "an interrupt record every MS (0 stops)", &s::gpio_cmd, n::gpio},
        {"bank", "bank LINE VALUE", "state returned by DSP pin-bank reads", &s::bank_cmd, n::dsp},
        {"node", "node stop PATH|all [gone]", nullptr, &s::node_cmd},
        {"node", "node start PATH|all", "a device node's server away / back", &s::node_cmd},
        {"ring", "ring NUMBER [every MS] [times N]", "incoming GSM call with caller number",
         &s::ring_cmd, n::modem, false, 1},
        {"answer", "answer", nullptr, &s::answer_cmd, n::modem},
        {"hangup", "hangup", nullptr, &s::hangup_cmd, n::modem},
        {"busy", "busy", nullptr, &s::far_end_cmd, n::modem},
        {"noanswer", "noanswer", "far end of the GSM call", &s::far_end_cmd, n::modem},
        {"waiting", "waiting NUMBER", "a second caller while the call is up", &s::waiting_cmd,
         n::modem},
        {"refusedial", "refusedial RESULT", nullptr, &s::refusedial_cmd, n::modem},
        {"refusedial", "refusedial off", "every ATD answered RESULT (\"+CME ERROR: 30\")",
         &s::refusedial_cmd, n::modem},
        {"slow", "slow COMMAND MS|off", "answers to COMMAND... come MS later", &s::slow_cmd, n::modem},
        {"sms", "sms NUMBER TEXT", "deliver a short message", &s::sms_cmd, n::modem},
        {"creg", "creg STAT", nullptr, &s::number_cmd, n::modem},
        {"csq", "csq N", nullptr, &s::number_cmd, n::modem},
        {"silent", "silent on|off", nullptr, &s::silent_cmd, n::modem},
        {"autoanswer", "autoanswer MS", nullptr, &s::number_cmd, n::modem},
        {"model", "model NAME", "", &s::model_cmd, n::modem},
        {"clip", "clip always|strict", "+CLIP with every ring, or after AT+CLIP=1 only", &s::clip_cmd,
         n::modem},
        {"errors", "errors plain|cmee", "errors always a plain ERROR, or as AT+CMEE asks",
         &s::errors_cmd, n::modem},
        {"modem", "modem say TEXT", "the module prints a line", &s::modem_cmd, n::modem},
        {"modem", "modem unplug", nullptr, &s::modem_cmd, n::modem},
        {"modem", "modem replug", "the module's pty goes away / comes back", &s::modem_cmd, n::modem},
        {"sms", "sms pdu HEX", "deliver a PDU as \"+CMT: ,<len>\" and its line", &s::sms_cmd, n::modem},
        {"sms", "sms store|keep NUMBER TEXT", "store a message on the SIM, with a +CMTI / without",
         &s::sms_cmd, n::modem},
        {"sim", "sim ready|absent", nullptr, &s::sim_cmd, n::modem},
        {"sim", "sim pin [PIN]", nullptr, &s::sim_cmd, n::modem},
        {"sim", "sim puk [PUK]", nullptr, &s::sim_cmd, n::modem},
        {"sim", "sim tries N", "the SIM card", &s::sim_cmd, n::modem},
        {"ussd", "ussd text|ucs2|packed TEXT", nullptr, &s::ussd_cmd, n::modem},
        {"ussd", "ussd none", nullptr, &s::ussd_cmd, n::modem},
        {"ussd", "ussd status N", nullptr, &s::ussd_cmd, n::modem},
        {"ussd", "ussd delay MS", "", &s::ussd_cmd, n::modem},
        {"mg", "mg LINE TEXT", "media process report line (\\n inside quotes)", &s::mg_cmd, n::mg},
        {"mg", "mg stop LINE", nullptr, &s::mg_cmd, n::mg},
        {"mg", "mg start [LINE]", "a line's media process goes away / comes back", &s::mg_cmd, n::mg},
        {"pipe", "pipe TEXT", "write a command into /etc/ipin", &s::pipe_cmd, n::pipe},
        {"set", "set KEY VALUE", nullptr, &s::setting_cmd, n::store},
        {"unset", "unset KEY", nullptr, &s::setting_cmd, n::store},
        {"get", "get KEY", "configuration store", &s::setting_cmd, n::store},
        {"store", "store lock T", nullptr, &s::store_cmd},
        {"store", "store fill", nullptr, &s::store_cmd},
        {"store", "store unfill",
         "another writer holds the store for T /\nits file system is full (a small tmpfs only)",
         &s::store_cmd},
        {"flood", "flood udp PORT TEXT [for T] [rate N]", "datagrams to 127.0.0.1:PORT (%n: number)",
         &s::flood_cmd},
        {"flood", "flood pipe TEXT [for T] [rate N]", nullptr, &s::flood_cmd},
        {"flood", "flood stop", "lines into /etc/ipin", &s::flood_cmd},
        {"mark", "mark TEXT", "note in the transcript", &s::mark_cmd},
        // The voice port's own lines (its sub-commands are its unit's).
        {"voice", voice_help, "", &s::voice_cmd, n::voice},
        {"status", "status", nullptr, &s::status_cmd, n::none, true},
        {"tone", "tone LINE", nullptr, &s::tone_cmd, n::dsp, true},
        {"detect", "detect LINE", nullptr, &s::detect_cmd, n::dsp, true},
        {"prompt", "prompt LINE", nullptr, &s::prompt_cmd, n::dsp, true},
        {"blocks", "blocks LINE", nullptr, &s::blocks_cmd, n::dsp, true},
        {"pins", "pins", nullptr, &s::pins_cmd, n::none, true},
        {"modem", "modem", "", &s::modem_cmd, n::modem, true},
        {"last", "last IFACE [N]",
         "last transcript lines of mg0, modem, dsp0, audio1,\ngpio, pipe, store, log, reboot, sim",
         &s::last_cmd, n::none, true},
    };
    return rows;
}

std::string simulator::help() { return command_help(commands()); }

reply simulator::command(const std::vector<std::string>& w) {
    if (w.empty()) return cmd::fail("empty command");
    const std::string& c = w[0];
    if (c == "help") return cmd::ok(help());
    if (c == "mg-stop" || c == "mg-start") {
        std::vector<std::string> v{"mg", c.substr(3)};
        v.insert(v.end(), w.begin() + 1, w.end());
        return command(v);
    }
    const command_row* row = find_row(commands(), c);
    if (row == nullptr) return cmd::fail("unknown command '" + c + "' (try help)");
    // The stand-in first, as an operator needs to hear that before any mistake in the words.
    switch (row->needs) {
    case stand_in::none:
        break;
    case stand_in::dsp:
        if (!dsp) return cmd::fail("the DSP stand-in is not running");
        break;
    case stand_in::gpio:
        if (!gpio) return cmd::fail("the GPIO stand-in is not running");
        break;
    case stand_in::modem:
        if (!modem) return cmd::fail("the modem stand-in is not running");
        break;
    case stand_in::voice:
        if (!voice) return cmd::fail("the module is not running");
        break;
    case stand_in::mg:
        if (!mg) return cmd::fail("the mg stand-in is not running");
        break;
    case stand_in::store:
        if (!store_ready) return cmd::fail("the store is not open");
        break;
    case stand_in::pipe:
        if (!opts_.pipe) return cmd::fail("the control pipe is not made by atasim");
        break;
    }
    return (this->*row->run)(w);
}

}  // namespace sim
