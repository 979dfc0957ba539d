// The control queries: what the stand-ins saw, as name=value lines.
#include "sim.hpp"

namespace sim {

using cmd::fail;
using cmd::hex;
using cmd::ok;
using cmd::to_int;

reply simulator::status_cmd(const word_list&) {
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

reply simulator::tone_cmd(const word_list& w) {
    std::string err;
    int line = line_arg(w, 1, dsp->lines(), &err);
    if (line < 0) return fail(err);
    const dsp_line& d = dsp->line(line);
    return ok(d.tone_set ? "tone=" + hex(d.tone) + " " + tone_meaning(d.tone) + "\n" : "tone=none\n");
}

reply simulator::detect_cmd(const word_list& w) {
    std::string err;
    int line = line_arg(w, 1, dsp->lines(), &err);
    if (line < 0) return fail(err);
    const dsp_line& d = dsp->line(line);
    if (d.modes.empty()) return ok("detect=none\n");
    std::string s = "detect=" + std::to_string(d.modes.back()) + " " +
                    detect_meaning(d.modes.back()) + "\nlast=";
    for (size_t i = d.modes.size() > 3 ? d.modes.size() - 3 : 0; i < d.modes.size(); ++i)
        s += std::to_string(d.modes[i]) + (i + 1 < d.modes.size() ? "," : "");
    return ok(s + "\n");
}

reply simulator::prompt_cmd(const word_list& w) {
    std::string err;
    int line = line_arg(w, 1, dsp->lines(), &err);
    if (line < 0) return fail(err);
    const dsp_line& d = dsp->line(line);
    std::string p = dsp->playing(line);
    return ok("prompt=" + (p.empty() ? std::string("none") : prompt_base(p)) +
              (p.empty() ? "" : "\nfile=" + p) + "\ncodec=" + (d.codec_on ? "on" : "off") + "\n");
}

reply simulator::blocks_cmd(const word_list& w) {
    std::string err;
    int line = line_arg(w, 1, dsp->lines(), &err);
    if (line < 0) return fail(err);
    const dsp_line& d = dsp->line(line);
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

reply simulator::pins_cmd(const word_list&) {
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

reply simulator::last_cmd(const word_list& w) {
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

}  // namespace sim
