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

bool split_words(std::string_view line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' ||
                                   line[i] == '\n'))
            ++i;
        if (i >= line.size()) break;
        std::string w;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) break;
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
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
                    if (i + 2 <= line.size()) {
                        std::string h(line.substr(i, 2));
                        char* end = nullptr;
                        long v = std::strtol(h.c_str(), &end, 16);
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
        if (quoted) {
            *error = "unclosed quote";
            return false;
        }
        words->push_back(w);
    }
    return true;
}

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += '"';
        for (char c : w) {
            if (c == '"') {
                out += "\\\"";
            } else if (c == '\n') {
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

int64_t parse_time(std::string_view s) {
    std::string t(s);
    double scale = 1;
    if (t.size() > 2 && t.substr(t.size() - 2) == "ms") {
        t.resize(t.size() - 2);
    } else if (t.size() > 1 && t.back() == 's') {
        t.pop_back();
        scale = 1000;
    }
    if (t.empty()) return -1;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || v < 0) return -1;
    return static_cast<int64_t>(v * scale + 0.5);
}

simulator::simulator(options o) : opts_(std::move(o)) {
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

void simulator::poll() {
    int64_t now = mono_ms();
    if (now < next_store_poll_) return;
    next_store_poll_ = now + 50;
    if (store_ready) {
        // The values the daemon writes, so that the transcript shows them.
        for (auto& [k, v] : watched_) {
            auto cur = store_get(k);
            if (cur == v) continue;
            v = cur;
            log.add("store", dir::to_sim, "setting", k + "=" + cur.value_or(""),
                    k + (cur ? " = " + printable(*cur) : " unset"));
        }
    }
    struct stat st{};
    std::string rl = reboot_log(opts_.root);
    if (::stat(rl.c_str(), &st) == 0 && st.st_size > reboot_seen_) {
        std::ifstream f(rl);
        f.seekg(reboot_seen_);
        std::string line;
        while (std::getline(f, line)) log.add("reboot", dir::to_sim, "reboot", line, "/sbin/" + line);
        reboot_seen_ = st.st_size;
    }
}

std::string simulator::help() {
    return "actions:\n"
           "  key LINE K                      key report (0-9 * #) on /dev/vpdspctlLINE\n"
           "  dtmf DIGITS [amp A] [on MS] [off MS] [line N]  DTMF into /dev/vpdsp1 (or N)\n"
           "  gpio irq [VALUE] | gpio set PIN LEVEL   GPIO interrupt record / input level\n"
           "  gpio beat MS                    an interrupt record every MS (0 stops)\n"
           "  bank LINE VALUE                 state returned by DSP pin-bank reads\n"
           "  node stop PATH|all [gone] | node start PATH|all   a device node's server away / back\n"
           "  ring NUMBER [every MS] [times N] incoming GSM call with caller number\n"
           "  answer | hangup | busy | noanswer   far end of the GSM call\n"
           "  waiting NUMBER                  a second caller while the call is up\n"
           "  refusedial RESULT | refusedial off   every ATD answered RESULT (\"+CME ERROR: 30\")\n"
           "  slow COMMAND MS|off             answers to COMMAND... come MS later\n"
           "  sms NUMBER TEXT                 deliver a short message\n"
           "  creg STAT | csq N | silent on|off | autoanswer MS | model NAME\n"
           "  clip always|strict              +CLIP with every ring, or after AT+CLIP=1 only\n"
           "  errors plain|cmee               errors always a plain ERROR, or as AT+CMEE asks\n"
           "  modem say TEXT                  the module prints a line\n"
           "  modem unplug | modem replug     the module's pty goes away / comes back\n"
           "  sms pdu HEX                     deliver a PDU as \"+CMT: ,<len>\" and its line\n"
           "  sms store|keep NUMBER TEXT      store a message on the SIM, with a +CMTI / without\n"
           "  sim ready|absent | sim pin [PIN] | sim puk [PUK] | sim tries N   the SIM card\n"
           "  ussd text|ucs2|packed TEXT | ussd none | ussd status N | ussd delay MS\n"
           "  mg LINE TEXT                    media process report line (\\n inside quotes)\n"
           "  mg stop LINE | mg start [LINE]  a line's media process goes away / comes back\n"
           "  pipe TEXT                       write a command into /etc/ipin\n"
           "  set KEY VALUE | unset KEY | get KEY   configuration store\n"
           "  store lock T | store fill | store unfill   another writer holds the store for T /\n"
           "                                  its file system is full (a small tmpfs only)\n"
           "  flood udp PORT TEXT [for T] [rate N]   datagrams to 127.0.0.1:PORT (%n: number)\n"
           "  flood pipe TEXT [for T] [rate N] | flood stop   lines into /etc/ipin\n"
           "  mark TEXT                       note in the transcript\n" +
           std::string(voice_help) +
           "queries:\n"
           "  status | tone LINE | detect LINE | prompt LINE | blocks LINE | pins | modem\n"
           "  last IFACE [N]                  last transcript lines of mg0, modem, dsp0, audio1,\n"
           "                                  gpio, pipe, store, log, reboot, sim\n";
}

void simulator::set_beat(int ms) {
    if (beat_timer_ != 0) ev.cancel(beat_timer_);
    beat_timer_ = 0;
    beat_ms_ = ms;
    log.add("gpio", dir::note, "beat", std::to_string(ms),
            ms > 0 ? "interrupt every " + std::to_string(ms) + " ms" : "interrupts stopped");
    if (ms > 0) beat();
}

void simulator::beat() {
    std::string err;
    // Beats while nobody has the device open are simply not delivered.
    gpio->irq(1, &err);
    beat_timer_ = ev.after(beat_ms_, [this] { beat(); });
}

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

namespace {

reply fail(std::string why) { return {false, std::move(why)}; }
reply ok(std::string text = "") { return {true, std::move(text)}; }

std::string rest(const std::vector<std::string>& w, size_t from) {
    std::string s;
    for (size_t i = from; i < w.size(); ++i) {
        if (i > from) s += ' ';
        s += w[i];
    }
    return s;
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

bool to_int(const std::string& s, long* v) {
    char* end = nullptr;
    *v = std::strtol(s.c_str(), &end, 0);
    return end != s.c_str() && *end == '\0';
}

}  // namespace

reply simulator::modem_action(const std::vector<std::string>& w) {
    if (!modem) return fail("the modem stand-in is not running");
    modem_core& m = modem->core;
    const std::string& c = w[0];
    int64_t now = mono_ms();
    std::string out;
    if (c == "ring") {
        if (w.size() < 2) return fail("usage: ring NUMBER [every MS] [times N]");
        long every = 3000, times = 10;
        for (size_t i = 2; i + 1 < w.size(); i += 2) {
            long v = 0;
            if (!to_int(w[i + 1], &v)) return fail("bad number " + w[i + 1]);
            if (w[i] == "every") {
                every = v;
            } else if (w[i] == "times") {
                times = v;
            } else {
                return fail("unknown option " + w[i]);
            }
        }
        if (m.call() != call_state::idle)
            return fail(std::string("the module has a call (") + call_state_name(m.call()) + ")");
        out = m.ring(w[1], static_cast<int>(every), static_cast<int>(times), now);
    } else if (c == "answer") {
        if (m.call() != call_state::dialing) return fail("no dialled call to answer");
        out = m.answer();
    } else if (c == "slow") {
        long ms = 0;
        if (w.size() != 3 || (w[2] != "off" && !to_int(w[2], &ms)))
            return fail("usage: slow COMMAND MS|off");
        auto& rules = m.slow;
        rules.erase(std::remove_if(rules.begin(), rules.end(),
                                   [&](const auto& r) { return r.first == w[1]; }),
                    rules.end());
        if (w[2] != "off") rules.emplace_back(w[1], static_cast<int>(ms));
        log.add("modem", dir::note, c, w[1], "answers to " + w[1] + " after " + w[2]);
    } else if (c == "refusedial") {
        if (w.size() < 2) return fail("usage: refusedial off|RESULT");
        m.dial_refusal = w[1] == "off" ? std::string() : rest(w, 1);
        log.add("modem", dir::note, c, m.dial_refusal, "dials refused with " + rest(w, 1));
    } else if (c == "waiting") {
        if (w.size() != 2) return fail("usage: waiting NUMBER");
        if (m.call() != call_state::active) return fail("no call up");
        out = m.waiting(w[1]);
    } else if (c == "hangup") {
        if (m.call() == call_state::idle) return fail("no call");
        out = m.hangup();
    } else if (c == "busy" || c == "noanswer") {
        if (m.call() != call_state::dialing) return fail("no dialled call");
        out = c == "busy" ? m.busy() : m.no_answer();
    } else if (c == "sms" && w.size() == 3 && w[1] == "pdu") {
        out = m.deliver_pdu(w[2]);
    } else if (c == "sms" && w.size() >= 4 && (w[1] == "store" || w[1] == "keep")) {
        out = m.store_sms(w[2], rest(w, 3), w[1] == "store");
    } else if (c == "sms") {
        if (w.size() < 3)
            return fail("usage: sms NUMBER TEXT | sms pdu HEX | sms store|keep NUMBER TEXT");
        out = m.sms(w[1], rest(w, 2));
    } else if (c == "sim" || c == "ussd") {
        return modem_services_action(w);
    } else if (c == "creg" || c == "csq" || c == "autoanswer") {
        long v = 0;
        if (w.size() < 2 || !to_int(w[1], &v)) return fail("usage: " + c + " N");
        (c == "creg" ? m.creg : c == "csq" ? m.csq : m.autoanswer_ms) = static_cast<int>(v);
        log.add("modem", dir::note, c, w[1], c + " " + w[1]);
    } else if (c == "silent") {
        if (w.size() < 2 || (w[1] != "on" && w[1] != "off")) return fail("usage: silent on|off");
        m.silent = w[1] == "on";
        log.add("modem", dir::note, "silent", w[1], "silent " + w[1]);
    } else if (c == "clip") {
        if (w.size() < 2 || (w[1] != "always" && w[1] != "strict"))
            return fail("usage: clip always|strict");
        m.clip_always = w[1] == "always";
        log.add("modem", dir::note, "clip", w[1], "caller number " + w[1]);
    } else if (c == "errors") {
        if (w.size() < 2 || (w[1] != "plain" && w[1] != "cmee"))
            return fail("usage: errors plain|cmee");
        m.plain_errors = w[1] == "plain";
        log.add("modem", dir::note, "errors", w[1], "errors " + w[1]);
    } else if (c == "model") {
        if (w.size() < 2) return fail("usage: model NAME");
        m.model = w[1];
        log.add("modem", dir::note, "model", w[1], "model " + w[1]);
    } else if (c == "modem") {
        if (w.size() == 2 && (w[1] == "unplug" || w[1] == "replug")) {
            std::string err;
            bool done = w[1] == "unplug" ? modem->unplug(&err) : modem->replug(&err);
            return done ? ok() : fail(err);
        }
        if (w.size() >= 3 && w[1] == "say") {
            out = m.say(rest(w, 2));
        } else if (w.size() == 1) {
            std::string s = "call=" + std::string(call_state_name(m.call())) + "\n";
            s += "cpas=" + std::to_string(m.cpas()) + "\n";
            s += "caller=" + m.caller() + "\ndialled=" + m.dialled() + "\n";
            s += "creg=" + std::to_string(m.creg) + "\ncsq=" + std::to_string(m.csq) + "\n";
            s += "model=" + m.model + "\nsilent=" + (m.silent ? "on" : "off") + "\n";
            s += "forwarding=" + m.forwarding() + "\n";
            s += std::string("plugged=") + (modem->plugged() ? "yes" : "no") + "\n";
            s += "sim=" + std::string(sim_card_name(m.sim)) + "\npin_tries=" +
                 std::to_string(m.pin_tries) + "\nsms_mode=" + (m.pdu_mode() ? "pdu" : "text") +
                 "\nussd=" + ussd_style_name(m.ussd_how) + "\nussd_last=" + m.last_ussd() +
                 "\nstored=" + std::to_string(m.stored()) + "\n";
            const auto& cmds = m.commands();
            for (size_t i = cmds.size() > 10 ? cmds.size() - 10 : 0; i < cmds.size(); ++i)
                s += "at=" + printable(cmds[i]) + "\n";
            return ok(s);
        } else {
            return fail("usage: modem | modem say TEXT | modem unplug | modem replug");
        }
    }
    modem->emit(out);
    return ok();
}

reply simulator::fault_action(const std::vector<std::string>& w) {
    std::string err;
    const std::string& c = w[0];
    if (c == "store") {
        if (w.size() == 3 && w[1] == "lock") {
            int64_t ms = parse_time(w[2]);
            if (ms <= 0) return fail("usage: store lock T (250ms, 2s)");
            return fault->store_lock(ms, &err) ? ok() : fail(err);
        }
        if (w.size() == 2 && w[1] == "fill") return fault->store_fill(&err) ? ok() : fail(err);
        if (w.size() == 2 && w[1] == "unfill") return fault->store_unfill(&err) ? ok() : fail(err);
        return fail("usage: store lock T | store fill | store unfill");
    }
    // flood udp PORT TEXT [for T] [rate N] | flood pipe TEXT [for T] [rate N] | flood stop
    if (w.size() == 2 && w[1] == "stop") {
        fault->flood_stop();
        return ok();
    }
    bool udp = w.size() >= 4 && w[1] == "udp";
    bool pipe = w.size() >= 3 && w[1] == "pipe";
    if (!udp && !pipe) return fail("usage: flood udp PORT TEXT [for T] [rate N] | flood pipe TEXT [for T] [rate N] | flood stop");
    size_t text_at = udp ? 3 : 2;
    int64_t ms = 1000;
    long rate = 20000;
    for (size_t i = text_at + 1; i < w.size(); i += 2) {
        if (i + 1 >= w.size()) return fail("option " + w[i] + " needs a value");
        if (w[i] == "for") {
            ms = parse_time(w[i + 1]);
            if (ms <= 0) return fail("bad time " + w[i + 1]);
        } else if (w[i] == "rate") {
            if (!to_int(w[i + 1], &rate) || rate <= 0) return fail("bad rate " + w[i + 1]);
        } else {
            return fail("unknown option " + w[i]);
        }
    }
    if (pipe) {
        if (!opts_.pipe) return fail("the control pipe is not made by atasim");
        return fault->flood_pipe(w[text_at], ms, static_cast<int>(rate), &err) ? ok() : fail(err);
    }
    long port = 0;
    if (!to_int(w[2], &port)) return fail("bad port " + w[2]);
    return fault->flood_udp(static_cast<int>(port), w[text_at], ms, static_cast<int>(rate), &err)
               ? ok()
               : fail(err);
}

// The SIM card and the network's USSD answers.
reply simulator::modem_services_action(const std::vector<std::string>& w) {
    modem_core& m = modem->core;
    const std::string& c = w[0];
    const std::string arg = w.size() > 1 ? w[1] : "";
    long v = 0;
    if (c == "sim") {
        if (arg == "ready" && w.size() == 2) {
            m.sim = sim_card::ready;
        } else if (arg == "absent" && w.size() == 2) {
            m.sim = sim_card::absent;
        } else if ((arg == "pin" || arg == "puk") && w.size() <= 3) {
            m.sim = arg == "pin" ? sim_card::pin : sim_card::puk;
            if (w.size() == 3) (arg == "pin" ? m.sim_pin : m.sim_puk) = w[2];
            m.pin_tries = 3;
        } else if (arg == "tries" && w.size() == 3 && to_int(w[2], &v)) {
            m.pin_tries = static_cast<int>(v);
        } else {
            return fail("usage: sim ready | sim pin [PIN] | sim puk [PUK] | sim absent | sim tries N");
        }
        log.add("modem", dir::note, "sim", rest(w, 1), "SIM " + rest(w, 1));
        return ok();
    }
    if ((arg == "text" || arg == "ucs2" || arg == "packed") && w.size() >= 3) {
        m.ussd_how = arg == "text" ? ussd_style::text : arg == "ucs2" ? ussd_style::ucs2
                                                                       : ussd_style::packed;
        m.ussd_answer = rest(w, 2);
    } else if (arg == "none" && w.size() == 2) {
        m.ussd_how = ussd_style::none;
    } else if ((arg == "status" || arg == "delay") && w.size() == 3 && to_int(w[2], &v)) {
        (arg == "status" ? m.ussd_status : m.ussd_delay_ms) = static_cast<int>(v);
    } else {
        return fail("usage: ussd text|ucs2|packed TEXT | ussd none | ussd status N | ussd delay MS");
    }
    log.add("modem", dir::note, "ussd", rest(w, 1), "USSD answer " + rest(w, 1));
    return ok();
}

reply simulator::query_last(const std::vector<std::string>& w) {
    if (w.size() < 2) return fail("usage: last IFACE [N]");
    long n = 10;
    if (w.size() > 2 && !to_int(w[2], &n)) return fail("bad count " + w[2]);
    std::vector<const entry*> found;
    const auto& all = log.entries();
    for (auto it = all.rbegin(); it != all.rend() && static_cast<long>(found.size()) < n; ++it)
        if (it->iface == w[1]) found.push_back(&*it);
    std::string s;
    for (auto it = found.rbegin(); it != found.rend(); ++it) s += journal::format(**it) + "\n";
    return ok(s);
}

// The device nodes' server goes away and comes back, as the process that serves them would
// when killed and started again: "node stop PATH|all [gone]", "node start PATH|all".
reply simulator::node_action(const std::vector<std::string>& w) {
    const char* usage = "usage: node stop PATH|all [gone] | node start PATH|all";
    if (w.size() < 3 || (w[1] != "stop" && w[1] != "start")) return fail(usage);
    bool stop = w[1] == "stop";
    bool gone = w.size() == 4 && w[3] == "gone";
    if (w.size() > 4 || (w.size() == 4 && (!stop || !gone))) return fail(usage);
    std::vector<node_server*> chosen;
    if (w[2] == "all") {
        if (dsp) chosen = dsp->servers();
        if (gpio) chosen.push_back(gpio->server());
    } else if (w[2] == "/dev/gpio" && gpio) {
        chosen.push_back(gpio->server());
    } else if (node_server* s = dsp ? dsp->server(w[2]) : nullptr) {
        chosen.push_back(s);
    }
    if (chosen.empty()) return fail("no node " + w[2]);
    for (node_server* s : chosen) {
        if (stop) {
            s->stop(gone);
        } else if (!s->serving() && !s->listen()) {
            return fail("cannot serve " + s->path() + ": " + std::strerror(errno));
        }
    }
    log.add("sim", dir::note, "node", rest(w, 1),
            stop ? "node " + w[2] + (gone ? " gone" : " no longer served")
                 : "node " + w[2] + " served again");
    return ok();
}

reply simulator::command(const std::vector<std::string>& w) {
    if (w.empty()) return fail("empty command");
    const std::string& c = w[0];
    std::string err;
    if (c == "help") return ok(help());
    if (c == "ring" || c == "answer" || c == "hangup" || c == "busy" || c == "noanswer" ||
        c == "waiting" || c == "refusedial" || c == "slow" ||
        c == "sms" || c == "creg" || c == "csq" || c == "silent" || c == "autoanswer" ||
        c == "model" || c == "modem" || c == "clip" || c == "sim" || c == "ussd" || c == "errors")
        return modem_action(w);
    if (c == "voice") {
        if (!voice) return fail("the module is not running");
        std::string answer;
        if (!voice_command(*voice, std::vector<std::string>(w.begin() + 1, w.end()), &answer, &err))
            return fail(err);
        return ok(answer);
    }
    if (c == "key") {
        if (!dsp) return fail("the DSP stand-in is not running");
        int line = line_arg(w, 1, dsp->lines(), &err);
        if (line < 0) return fail(err);
        if (w.size() < 3 || w[2].size() != 1) return fail("usage: key LINE K");
        return dsp->key(line, w[2][0], &err) ? ok() : fail(err);
    }
    if (c == "dtmf") {
        if (!dsp) return fail("the DSP stand-in is not running");
        if (w.size() < 2) return fail("usage: dtmf DIGITS [amp A] [on MS] [off MS] [line N]");
        long amp = 6000, on = 100, off = 100, line = 1;
        for (size_t i = 2; i + 1 < w.size(); i += 2) {
            long v = 0;
            if (!to_int(w[i + 1], &v) || v < 0) return fail("bad number " + w[i + 1]);
            if (w[i] == "amp") {
                amp = v;
            } else if (w[i] == "on") {
                on = v;
            } else if (w[i] == "off") {
                off = v;
            } else if (w[i] == "line") {
                line = v;
            } else {
                return fail("unknown option " + w[i]);
            }
        }
        if (line >= dsp->lines()) return fail("no line " + std::to_string(line));
        return dsp->dtmf(static_cast<int>(line), w[1], static_cast<int>(amp),
                         static_cast<int>(on), static_cast<int>(off), &err)
                   ? ok()
                   : fail(err);
    }
    if (c == "bank") {
        if (!dsp) return fail("the DSP stand-in is not running");
        int line = line_arg(w, 1, dsp->lines(), &err);
        long v = 0;
        if (line < 0) return fail(err);
        if (w.size() < 3 || !to_int(w[2], &v)) return fail("usage: bank LINE VALUE");
        dsp->line(line).bank_value = static_cast<uint16_t>(v);
        log.add("dsp" + std::to_string(line), dir::note, "bank-set", w[2], "pin bank state " + w[2]);
        return ok();
    }
    if (c == "node") return node_action(w);
    if (c == "gpio") {
        if (!gpio) return fail("the GPIO stand-in is not running");
        if (w.size() >= 2 && w[1] == "irq") {
            long v = 1;
            if (w.size() > 2 && !to_int(w[2], &v)) return fail("bad value " + w[2]);
            return gpio->irq(static_cast<uint32_t>(v), &err) ? ok() : fail(err);
        }
        if (w.size() == 3 && w[1] == "beat") {
            long ms = 0;
            if (!to_int(w[2], &ms) || ms < 0) return fail("usage: gpio beat MS");
            set_beat(static_cast<int>(ms));
            return ok();
        }
        long pin = 0, level = 0;
        if (w.size() == 4 && w[1] == "set" && to_int(w[2], &pin) && to_int(w[3], &level)) {
            gpio->inputs[static_cast<int32_t>(pin)] = static_cast<int>(level);
            log.add("gpio", dir::note, "set", w[2] + " " + w[3], "pin " + w[2] + " level " + w[3]);
            return ok();
        }
        return fail("usage: gpio irq [VALUE] | gpio set PIN LEVEL | gpio beat MS");
    }
    if (c == "mg-stop" || c == "mg-start") {
        std::vector<std::string> v{"mg", c.substr(3)};
        v.insert(v.end(), w.begin() + 1, w.end());
        return command(v);
    }
    if (c == "mg" && w.size() >= 2 && (w[1] == "stop" || w[1] == "start")) {
        if (!mg) return fail("the mg stand-in is not running");
        bool stop = w[1] == "stop";
        if (w.size() == 2 && !stop) {
            if (!mg->restart(&err)) return fail(err);
            log.add("mg", dir::note, "start", "", "media process back on every line");
            return ok();
        }
        int line = line_arg(w, 2, mg->lines(), &err);
        if (line < 0) return fail(err);
        if (!(stop ? mg->stop_line(line, &err) : mg->start_line(line, &err))) return fail(err);
        log.add("mg" + std::to_string(line), dir::note, w[1], "",
                stop ? "media process of the line gone (socket removed)"
                     : "media process of the line back");
        return ok();
    }
    if (c == "mg") {
        if (!mg) return fail("the mg stand-in is not running");
        int line = line_arg(w, 1, mg->lines(), &err);
        if (line < 0) return fail(err);
        if (w.size() < 3) return fail("usage: mg LINE TEXT");
        return mg->send(line, rest(w, 2), &err) ? ok() : fail(err);
    }
    if (c == "pipe") {
        if (!opts_.pipe) return fail("the control pipe is not made by atasim");
        if (w.size() < 2) return fail("usage: pipe TEXT");
        return pipe_write(log, opts_.root, rest(w, 1), &err) ? ok() : fail(err);
    }
    if (c == "set" || c == "unset" || c == "get") {
        if (!store_ready) return fail("the store is not open");
        if (w.size() < 2 || (c == "set" && w.size() < 3)) return fail("usage: set KEY VALUE");
        if (c == "get") {
            auto v = store_get(w[1]);
            return v ? ok(w[1] + "=" + *v + "\n") : fail(w[1] + " is not set");
        }
        bool done = c == "set" ? store_set(w[1], rest(w, 2)) : store_unset(w[1]);
        if (!done) return fail("the store refused " + c + " " + w[1]);
        auto it = watched_.find(w[1]);
        if (it != watched_.end()) it->second = store_get(w[1]);
        log.add("store", dir::note, c, w[1], c + " " + w[1] + (c == "set" ? " = " + rest(w, 2) : ""));
        return ok();
    }
    if (c == "store" || c == "flood") return fault_action(w);
    if (c == "mark") {
        log.add("sim", dir::note, "mark", rest(w, 1), rest(w, 1));
        return ok();
    }
    if (c == "status") {
        std::string s = "root=" + opts_.root + "\nlines=" + std::to_string(opts_.lines) + "\n";
        s += std::string("dsp=") + (dsp ? "on" : "off") + "\ngpio=" + (gpio ? "on" : "off") +
             "\nmodem=" + (modem ? "on" : "off") + "\nmg=" + (mg ? "on" : "off") +
             "\npipe=" + (opts_.pipe ? "on" : "off") + "\n";
        if (dsp)
            for (int i = 0; i < dsp->lines(); ++i)
                s += "dsp" + std::to_string(i) + "=ctl opens " +
                     std::to_string(dsp->line(i).ctl_opens) + ", audio opens " +
                     std::to_string(dsp->line(i).audio_opens) + "\n";
        if (gpio) s += "gpio_opens=" + std::to_string(gpio->opens) + "\n";
        if (mg) {
            s += "mg_process=" + (mg->process() > 0 ? std::to_string(mg->process()) : "gone") + "\n";
            for (int i = 0; i < mg->lines(); ++i)
                s += "mg" + std::to_string(i) + "=" + (mg->line_up(i) ? "up" : "stopped") + "\n";
        }
        if (modem)
            s += "modem_call=" + std::string(call_state_name(modem->core.call())) + "\n" +
                 "modem_tty=" + modem->slave_path() + "\n" +
                 "modem_plugged=" + (modem->plugged() ? "yes" : "no") + "\n";
        s += fault->status();
        return ok(s);
    }
    if (c == "tone" || c == "detect" || c == "prompt" || c == "blocks") {
        if (!dsp) return fail("the DSP stand-in is not running");
        int line = line_arg(w, 1, dsp->lines(), &err);
        if (line < 0) return fail(err);
        dsp_line& d = dsp->line(line);
        if (c == "tone")
            return ok(d.tone_set ? "tone=" + hex(d.tone) + " " + tone_meaning(d.tone) + "\n"
                                 : "tone=none\n");
        if (c == "detect") {
            if (d.modes.empty()) return ok("detect=none\n");
            std::string s = "detect=" + std::to_string(d.modes.back()) + " " +
                            detect_meaning(d.modes.back()) + "\nlast=";
            for (size_t i = d.modes.size() > 3 ? d.modes.size() - 3 : 0; i < d.modes.size(); ++i)
                s += std::to_string(d.modes[i]) + (i + 1 < d.modes.size() ? "," : "");
            return ok(s + "\n");
        }
        if (c == "prompt") {
            std::string p = dsp->playing(line);
            return ok("prompt=" + (p.empty() ? std::string("none") : prompt_base(p)) +
                      (p.empty() ? "" : "\nfile=" + p) + "\ncodec=" +
                      (d.codec_on ? "on" : "off") + "\n");
        }
        const auto& st = d.stats;
        // Pace of the current playback: 100 blocks a second keep up with 8000 samples.
        std::string rate = "rate=none\n";
        if (d.run_blocks > 1 && d.last_block_ms > d.run_first_ms)
            rate = "rate=" + std::to_string((d.run_blocks - 1) * 1000 / (d.last_block_ms - d.run_first_ms)) +
                   " blocks/s over " + std::to_string(d.run_blocks) + "\n";
        return ok(rate + "blocks=" + std::to_string(st.blocks) + "\nerrors=" + std::to_string(st.errors()) +
                  "\nheader=" + std::to_string(st.err_header) + "\nsequence=" +
                  std::to_string(st.err_seq) + "\ntime=" + std::to_string(st.err_time) +
                  "\npayload=" + std::to_string(st.err_payload) + "\n");
    }
    if (c == "pins") {
        std::string s;
        if (gpio) {
            for (auto& [pin, level] : gpio->outputs)
                s += "gpio_out" + std::to_string(pin) + "=" + std::to_string(level) + "\n";
            for (auto& [pin, level] : gpio->inputs)
                s += "gpio_in" + std::to_string(pin) + "=" + std::to_string(level) + "\n";
            s += "gpio_reads=" + std::to_string(gpio->reads) + "\nirq_mask=" +
                 hex(static_cast<uint32_t>(gpio->irq_mask)) + "\nirq_enable=" +
                 std::to_string(gpio->irq_enable) + "\nirq_params=" + std::to_string(gpio->irq_p1) +
                 "," + std::to_string(gpio->irq_p2) + "\n";
        }
        if (dsp)
            for (int i = 0; i < dsp->lines(); ++i) {
                dsp_line& d = dsp->line(i);
                s += "dsp" + std::to_string(i) + "_config=" + std::to_string(d.pin_configs) +
                     (d.pin_configs ? (d.pin_config_ok ? " ok" : " bad") : "") + "\n";
                s += "dsp" + std::to_string(i) + "_bank_reads=" + std::to_string(d.bank_reads) + "\n";
                if (d.mic_gain >= 0)
                    s += "dsp" + std::to_string(i) + "_mic_gain=" + std::to_string(d.mic_gain) + "\n";
            }
        return ok(s);
    }
    if (c == "last") return query_last(w);
    return fail("unknown command '" + c + "' (try help)");
}

}  // namespace sim
