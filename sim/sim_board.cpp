// The control commands of the board's stand-ins: DSP nodes, GPIO, device nodes' server, the
// media process, the control pipe, the store and its faults, the voice port.
#include <cerrno>
#include <cstring>

#include "sim.hpp"
#include "store.hpp"

namespace sim {

using cmd::fail;
using cmd::ok;
using cmd::rest;
using cmd::to_int;

reply simulator::key_cmd(const word_list& w) {
    std::string err;
    int line = line_arg(w, 1, dsp->lines(), &err);
    if (line < 0) return fail(err);
    if (w.size() < 3 || w[2].size() != 1) return fail("usage: key LINE K");
    return dsp->key(line, w[2][0], &err) ? ok() : fail(err);
}

reply simulator::dtmf_cmd(const word_list& w) {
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
    std::string err;
    return dsp->dtmf(static_cast<int>(line), w[1], static_cast<int>(amp), static_cast<int>(on),
                     static_cast<int>(off), &err)
               ? ok()
               : fail(err);
}

reply simulator::bank_cmd(const word_list& w) {
    std::string err;
    int line = line_arg(w, 1, dsp->lines(), &err);
    long v = 0;
    if (line < 0) return fail(err);
    if (w.size() < 3 || !to_int(w[2], &v)) return fail("usage: bank LINE VALUE");
    dsp->line(line).bank_value = static_cast<uint16_t>(v);
    log.add("dsp" + std::to_string(line), dir::note, "bank-set", w[2], "pin bank state " + w[2]);
    return ok();
}

// The device nodes' server goes away and comes back, as the process that serves them would
// when killed and started again: "node stop PATH|all [gone]", "node start PATH|all".
reply simulator::node_cmd(const word_list& w) {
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

reply simulator::gpio_cmd(const word_list& w) {
    std::string err;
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

// "mg stop LINE", "mg start [LINE]", or a report line: "mg LINE TEXT".
reply simulator::mg_cmd(const word_list& w) {
    std::string err;
    if (w.size() >= 2 && (w[1] == "stop" || w[1] == "start")) {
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
    int line = line_arg(w, 1, mg->lines(), &err);
    if (line < 0) return fail(err);
    if (w.size() < 3) return fail("usage: mg LINE TEXT");
    return mg->send(line, rest(w, 2), &err) ? ok() : fail(err);
}

reply simulator::pipe_cmd(const word_list& w) {
    if (w.size() < 2) return fail("usage: pipe TEXT");
    std::string err;
    return pipe_write(log, opts_.root, rest(w, 1), &err) ? ok() : fail(err);
}

// "set KEY VALUE", "unset KEY", "get KEY".
reply simulator::setting_cmd(const word_list& w) {
    const std::string& c = w[0];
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

reply simulator::store_cmd(const word_list& w) {
    std::string err;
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
reply simulator::flood_cmd(const word_list& w) {
    std::string err;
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

reply simulator::mark_cmd(const word_list& w) {
    log.add("sim", dir::note, "mark", rest(w, 1), rest(w, 1));
    return ok();
}

reply simulator::voice_cmd(const word_list& w) {
    std::string answer, err;
    if (!voice_command(*voice, std::vector<std::string>(w.begin() + 1, w.end()), &answer, &err))
        return fail(err);
    return ok(answer);
}

}  // namespace sim
