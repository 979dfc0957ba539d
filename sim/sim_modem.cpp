// The control commands of the GSM module and its network: calls, messages, registration, the
// SIM card and USSD, and the module's own quirks. The table makes sure the module runs.
#include <algorithm>

#include "sim.hpp"

namespace sim {

using cmd::fail;
using cmd::ok;
using cmd::rest;
using cmd::to_int;

namespace {

// What the module prints goes out on its pty.
reply emitted(modem_pty& modem, const std::string& out) {
    modem.emit(out);
    return ok();
}

}  // namespace

reply simulator::ring_cmd(const word_list& w) {
    modem_core& m = modem->core;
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
    return emitted(*modem, m.ring(w[1], static_cast<int>(every), static_cast<int>(times), mono_ms()));
}

reply simulator::answer_cmd(const word_list&) {
    modem_core& m = modem->core;
    if (m.call() != call_state::dialing) return fail("no dialled call to answer");
    return emitted(*modem, m.answer());
}

reply simulator::hangup_cmd(const word_list&) {
    modem_core& m = modem->core;
    if (m.call() == call_state::idle) return fail("no call");
    return emitted(*modem, m.hangup());
}

// "busy", "noanswer": how the dialled far end refuses.
reply simulator::far_end_cmd(const word_list& w) {
    modem_core& m = modem->core;
    if (m.call() != call_state::dialing) return fail("no dialled call");
    return emitted(*modem, w[0] == "busy" ? m.busy() : m.no_answer());
}

reply simulator::waiting_cmd(const word_list& w) {
    modem_core& m = modem->core;
    if (w.size() != 2) return fail("usage: waiting NUMBER");
    if (m.call() != call_state::active) return fail("no call up");
    return emitted(*modem, m.waiting(w[1]));
}

reply simulator::refusedial_cmd(const word_list& w) {
    modem_core& m = modem->core;
    if (w.size() < 2) return fail("usage: refusedial off|RESULT");
    m.dial_refusal = w[1] == "off" ? std::string() : rest(w, 1);
    log.add("modem", dir::note, w[0], m.dial_refusal, "dials refused with " + rest(w, 1));
    return ok();
}

reply simulator::slow_cmd(const word_list& w) {
    long ms = 0;
    if (w.size() != 3 || (w[2] != "off" && !to_int(w[2], &ms)))
        return fail("usage: slow COMMAND MS|off");
    auto& rules = modem->core.slow;
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const auto& r) { return r.first == w[1]; }),
                rules.end());
    if (w[2] != "off") rules.emplace_back(w[1], static_cast<int>(ms));
    log.add("modem", dir::note, w[0], w[1], "answers to " + w[1] + " after " + w[2]);
    return ok();
}

// "sms NUMBER TEXT", "sms pdu HEX", "sms store|keep NUMBER TEXT".
reply simulator::sms_cmd(const word_list& w) {
    modem_core& m = modem->core;
    if (w.size() == 3 && w[1] == "pdu") return emitted(*modem, m.deliver_pdu(w[2]));
    if (w.size() >= 4 && (w[1] == "store" || w[1] == "keep"))
        return emitted(*modem, m.store_sms(w[2], rest(w, 3), w[1] == "store"));
    if (w.size() < 3) return fail("usage: sms NUMBER TEXT | sms pdu HEX | sms store|keep NUMBER TEXT");
    return emitted(*modem, m.sms(w[1], rest(w, 2)));
}

// "creg STAT", "csq N", "autoanswer MS".
reply simulator::number_cmd(const word_list& w) {
    modem_core& m = modem->core;
    const std::string& c = w[0];
    long v = 0;
    if (w.size() < 2 || !to_int(w[1], &v)) return fail("usage: " + c + " N");
    (c == "creg" ? m.creg : c == "csq" ? m.csq : m.autoanswer_ms) = static_cast<int>(v);
    log.add("modem", dir::note, c, w[1], c + " " + w[1]);
    return ok();
}

reply simulator::silent_cmd(const word_list& w) {
    if (w.size() < 2 || (w[1] != "on" && w[1] != "off")) return fail("usage: silent on|off");
    modem->core.silent = w[1] == "on";
    log.add("modem", dir::note, "silent", w[1], "silent " + w[1]);
    return ok();
}

reply simulator::clip_cmd(const word_list& w) {
    if (w.size() < 2 || (w[1] != "always" && w[1] != "strict"))
        return fail("usage: clip always|strict");
    modem->core.clip_always = w[1] == "always";
    log.add("modem", dir::note, "clip", w[1], "caller number " + w[1]);
    return ok();
}

reply simulator::errors_cmd(const word_list& w) {
    if (w.size() < 2 || (w[1] != "plain" && w[1] != "cmee"))
        return fail("usage: errors plain|cmee");
    modem->core.plain_errors = w[1] == "plain";
    log.add("modem", dir::note, "errors", w[1], "errors " + w[1]);
    return ok();
}

reply simulator::model_cmd(const word_list& w) {
    if (w.size() < 2) return fail("usage: model NAME");
    modem->core.model = w[1];
    log.add("modem", dir::note, "model", w[1], "model " + w[1]);
    return ok();
}

// "modem" alone is the query; "modem say TEXT", "modem unplug", "modem replug".
reply simulator::modem_cmd(const word_list& w) {
    modem_core& m = modem->core;
    if (w.size() == 2 && (w[1] == "unplug" || w[1] == "replug")) {
        std::string err;
        bool done = w[1] == "unplug" ? modem->unplug(&err) : modem->replug(&err);
        return done ? ok() : fail(err);
    }
    if (w.size() >= 3 && w[1] == "say") return emitted(*modem, m.say(rest(w, 2)));
    if (w.size() != 1) return fail("usage: modem | modem say TEXT | modem unplug | modem replug");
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
}

// The SIM card.
reply simulator::sim_cmd(const word_list& w) {
    modem_core& m = modem->core;
    const std::string arg = w.size() > 1 ? w[1] : "";
    long v = 0;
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

// The network's USSD answers.
reply simulator::ussd_cmd(const word_list& w) {
    modem_core& m = modem->core;
    const std::string arg = w.size() > 1 ? w[1] : "";
    long v = 0;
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

}  // namespace sim
