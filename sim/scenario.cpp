#include "scenario.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "ctl.hpp"
#include "daemon.hpp"
#include "layout.hpp"
#include "modem.hpp"
#include "sim.hpp"
#include "store.hpp"

namespace sim {

namespace {

// ATASIM_SLACK=N (1 to 10) multiplies the limits of "expect ... within T".
int64_t time_slack() {
    const char* v = std::getenv("ATASIM_SLACK");
    if (v == nullptr) return 1;
    // Text that is no number reads as 0 and so ends up as 1, the same as no setting.
    long n = std::strtol(v, nullptr, 10);
    return n < 1 ? 1 : n > 10 ? 10 : n;
}

}  // namespace

namespace {

// The daemon's open descriptors and resident memory, from /proc; -1 when it is not there.
int64_t proc_fds(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int64_t n = 0;
    // Names with a leading dot are "." and "..", not descriptors.
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// CPU time used so far, in milliseconds.
int64_t proc_cpu_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::ostringstream text;
    text << f.rdbuf();
    const std::string all = text.str();
    size_t close = all.rfind(')');  // the name may hold blanks
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    // Skips the bracket and the blank after it, so fields[0] is field 3 of the line, and fields 14
    // and 15 land at indexes 11 and 12.
    size_t pos = close + 2;
    while (pos < all.size()) {
        size_t sp = all.find(' ', pos);
        // At the last field sp is npos; the huge count is then cut at the end of the string by
        // substr().
        fields.push_back(all.substr(pos, sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    if (fields.size() < 13) return -1;  // utime and stime are fields 14 and 15 of the line
    long ticks = ::sysconf(_SC_CLK_TCK);
    int64_t t = std::strtoll(fields[11].c_str(), nullptr, 10) + std::strtoll(fields[12].c_str(), nullptr, 10);
    // Ticks become milliseconds: 250 ticks at 100 per second are 2500 ms.
    return ticks > 0 ? t * 1000 / ticks : -1;
}

// Memory checks mean nothing for a sanitized daemon; its harness turns them off.
bool rss_checked() {
    const char* v = std::getenv("ATASIM_RSS_CHECKS");
    return v == nullptr || std::string(v) != "0";
}

// The kernel gives this value in units of 1024 bytes, hence the factor. The result is -1 when the
// process is gone or has no such line.
int64_t proc_rss(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
    return -1;
}

}  // namespace

bool parse_scenario(std::string_view text, const std::string& file, scenario* out,
                    std::string* error) {
    out->file = file;
    out->steps.clear();
    int n = 0;
    bool others = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos
                                                                              : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++n;
        std::string line(raw);
        // A '#' outside quotes starts a comment.
        bool q = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) q = !q;
            if (line[i] == '#' && !q && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
                line.resize(i);
                break;
            }
        }
        step st;
        st.line = n;
        std::string why;
        if (!split_words(line, &st.words, &why)) {
            *error = file + ":" + std::to_string(n) + ": " + why;
            return false;
        }
        if (st.words.empty()) continue;
        size_t b = line.find_first_not_of(" \t");
        size_t e = line.find_last_not_of(" \t\r");
        st.raw = line.substr(b, e - b + 1);
        const std::string& c = st.words[0];
        auto bad = [&](const std::string& msg) {
            *error = file + ":" + std::to_string(n) + ": " + msg;
            return false;
        };
        if (c == "lines") {
            long v = 0;
            if (others || st.words.size() != 2 || !to_long(st.words[1], &v) || v < 1 || v > 8)
                return bad("'lines N' (1 to 8) must come before the other steps");
            out->lines = static_cast<int>(v);
            st.kind = step::type::lines;
        } else if (c == "family") {
            if (others || st.words.size() != 2 || !known_family(st.words[1]))
                return bad("'family NAME' (2g, simcom-lte, quectel-lte, generic) must come "
                           "before the other steps");
            out->family = st.words[1];
            st.kind = step::type::lines;
        } else if (c == "set") {
            if (st.words.size() < 3) return bad("usage: set KEY VALUE");
            st.kind = step::type::set;
        } else if (c == "unset") {
            if (st.words.size() != 2) return bad("usage: unset KEY");
            st.kind = step::type::unset;
        } else if (c == "start" || c == "stop" || c == "kill") {
            if (c != "start" && st.words.size() != 1) return bad("usage: " + c);
            st.kind = c == "start" ? step::type::start : c == "stop" ? step::type::stop : step::type::kill;
            others = true;
        } else if (c == "wait") {
            st.kind = step::type::wait;
            st.ms = st.words.size() == 2 ? parse_time(st.words[1]) : -1;
            if (st.ms < 0) return bad("usage: wait T (250ms, 2s)");
            others = true;
        } else if (c == "expect") {
            st.kind = step::type::expect;
            std::vector<std::string> rest(st.words.begin() + 1, st.words.end());
            if (!parse_expectation(rest, &st.exp, &why)) return bad(why);
            others = true;
        } else {
            st.kind = step::type::action;
            others = true;
        }
        out->steps.push_back(std::move(st));
    }
    return true;
}

namespace {

// A signal handler may portably do little more than set such a flag. The waiting loops of the
// runner poll it.
volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

// Holds the state of one run and is used once. Scenario and options are kept by reference and must
// outlive it. The daemon and control server are built on parts of the simulator, so finish() drops
// them before it.
class runner {
public:
    runner(const scenario& sc, const run_options& opt) : sc_(sc), opt_(opt) {}
    int run();

private:
    bool start_daemon(std::string* error, const std::vector<std::string>& extra = {});
    bool event_seen(const expectation& e, size_t* at);
    bool check(const expectation& e, size_t* at);
    std::string explain(const expectation& e, size_t at);
    int64_t log_bytes(int64_t over_ms) const;  // daemon log lines of the last over_ms
    bool watch_cpu(const expectation& e);      // daemon_cpu over its time
    int64_t base_fds_ = -1, base_rss_ = -1;    // first samples of the run
    int64_t cpu_pct_ = 0;
    int fail(const step& st, const std::string& why);
    void progress(const step& st);
    void finish();

    const scenario& sc_;
    const run_options& opt_;
    std::string root_;
    bool own_root_ = false;
    std::unique_ptr<simulator> sim_;
    std::unique_ptr<ctl_server> ctl_;
    std::unique_ptr<daemon_proc> daemon_;
    // For each cursor() key, the journal index where the next search begins. A match moves it on,
    // so one event cannot satisfy two expectations with the same key.
    std::map<std::string, size_t> cursor_;
    bool started_ = false;
    size_t step_start_ = 0;  // journal length when the current step began
};

bool runner::start_daemon(std::string* error, const std::vector<std::string>& extra) {
    // Set even when the start then fails, as it records that a start was tried; running() tells
    // whether the process lives.
    started_ = true;
    std::vector<std::string> args{"--root", root_};
    // The step's own arguments come after those of the options, which come after the root.
    args.insert(args.end(), opt_.ata_args.begin(), opt_.ata_args.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return daemon_->start(opt_.ata, args, error);
}

// Searches the journal from the expectation's cursor for an entry with the right interface, kind
// and value, and leaves its index in *at. It does not move the cursor; run() does that once the
// step has passed.
bool runner::event_seen(const expectation& e, size_t* at) {
    const auto& all = sim_->log.entries();
    // A key not seen before starts at 0, so events from before the first such step still count.
    size_t from = cursor_[e.cursor()];
    // "expect no" is about what happens from the step on, not about what came before it.
    if (e.negate && from < step_start_) from = step_start_;
    for (size_t i = from; i < all.size(); ++i) {
        const entry& x = all[i];
        if (x.iface != e.iface || x.kind != e.what) continue;
        bool ok = e.value.matches(x.value);
        // When any_of has entries the value must equal one of them, in addition to passing the
        // match above.
        if (ok && !e.any_of.empty()) {
            ok = false;
            for (const auto& v : e.any_of) ok = ok || v == x.value;
        }
        // For prompts this replaces the result so far. A plain name matches either the full value
        // or its prompt_base() form.
        if (e.prompt_base)
            ok = e.value.mode == text_match::how::regex
                     ? e.value.matches(x.value)
                     : x.value == e.want || prompt_base(x.value) == e.want;
        if (ok) {
            *at = i;
            return true;
        }
    }
    return false;
}

// Tells whether the expectation holds at this moment. It is called again and again until it does
// or time runs out, so it must stay quick; the one thing it changes is the first sample for
// descriptors or memory.
bool runner::check(const expectation& e, size_t* at) {
    switch (e.kind) {
    case expectation::type::event:
        return event_seen(e, at);
    case expectation::type::setting: {
        // Without a store even "unset" does not hold, because nothing can be said about the key.
        if (!sim_->store_ready) return false;
        auto v = store_get(e.key);
        return e.want_unset ? !v.has_value() : (v && e.value.matches(*v));
    }
    case expectation::type::prompt_now: {
        if (!sim_->dsp || e.line >= sim_->dsp->lines()) return false;
        std::string p = sim_->dsp->playing(e.line);
        // An empty name from the DSP means silence, which a scenario writes as "none".
        if (e.want == "none") return p.empty();
        return p == e.want || prompt_base(p) == e.want;
    }
    case expectation::type::blocks: {
        if (!sim_->dsp || e.line >= sim_->dsp->lines()) return false;
        const auto& st = sim_->dsp->line(e.line).stats;
        // Enough blocks are not sufficient: one counted error of any sort keeps this false.
        return st.blocks >= e.min_blocks && st.errors() == 0;
    }
    case expectation::type::daemon_fds:
    case expectation::type::daemon_rss: {
        if (!started_ || !daemon_->running()) return false;
        bool fds = e.kind == expectation::type::daemon_fds;
        // Returns before sampling, so with the memory checks off no base is recorded either.
        if (!fds && !rss_checked()) return true;
        int64_t v = fds ? proc_fds(daemon_->pid()) : proc_rss(daemon_->pid());
        if (v < 0) return false;
        int64_t& base = fds ? base_fds_ : base_rss_;
        // A relative limit needs an earlier sample, which only a passed absolute limit supplies.
        if (e.relative && base < 0) return false;
        // With a first sample of 12 descriptors, "+3" allows up to 15.
        bool ok = v <= (e.relative ? base : 0) + e.at_most;
        if (ok && base < 0) base = v;  // the first sample is what "+" counts from
        return ok;
    }
    case expectation::type::daemon_cpu:
        return false;  // watched over its whole time by the runner
    case expectation::type::log_volume:
        return log_bytes(e.over_ms) <= e.at_most;
    }
    return false;
}

// Measures the daemon's share of one CPU over the whole time. The simulator's events are served
// meanwhile, as the daemon would otherwise wait for answers and look idle. cpu_pct_ stays -1 when
// nothing could be measured.
bool runner::watch_cpu(const expectation& e) {
    cpu_pct_ = -1;
    if (!started_ || !daemon_->running()) return false;
    int64_t t0 = mono_ms();
    int64_t c0 = proc_cpu_ms(daemon_->pid());
    int64_t end = t0 + e.ms;
    while (mono_ms() < end && !interrupted) sim_->ev.run_once(10);
    int64_t c1 = proc_cpu_ms(daemon_->pid());
    // The real time is used instead of e.ms, because the last round of the loop may overrun the
    // end.
    int64_t dt = mono_ms() - t0;
    if (c0 < 0 || c1 < 0 || dt <= 0) return false;
    // 150 ms of CPU time in 3000 ms give 5. The division drops fractions, so 5.9% still passes a
    // limit of 5.
    cpu_pct_ = (c1 - c0) * 100 / dt;
    return cpu_pct_ <= e.at_most;
}

int64_t runner::log_bytes(int64_t over_ms) const {
    const auto& all = sim_->log.entries();
    int64_t from = sim_->log.now() - over_ms;
    int64_t n = 0;
    // Goes back from the newest entry and stops at the first one that is too old, which relies on
    // the journal being in time order. The added 1 stands for the newline of each line.
    for (auto it = all.rbegin(); it != all.rend() && it->t_ms >= from; ++it)
        if (it->iface == "log") n += static_cast<int64_t>(it->text.size()) + 1;
    return n;
}

// Words the failure for the report. Values such as settings and descriptor counts are read afresh
// here, so they show the state just after the last check.
std::string runner::explain(const expectation& e, size_t at) {
    std::string s;
    const auto& all = sim_->log.entries();
    switch (e.kind) {
    case expectation::type::event: {
        // A negated event fails only by being found, so here at is a valid journal index.
        if (e.negate) return "  but it was seen: " + journal::format(all[at]) + "\n";
        s = "  not seen within " + std::to_string(e.ms) + " ms";
        std::vector<const entry*> last;
        // Gathers up to three of the newest related entries, printed oldest first below. For "msg"
        // any kind from that interface counts, which shows what arrived instead of the message.
        for (auto it = all.rbegin(); it != all.rend() && last.size() < 3; ++it)
            if (it->iface == e.iface && (it->kind == e.what || e.what == "msg")) last.push_back(&*it);
        if (last.empty()) return s + "; nothing of that kind from " + e.iface + " at all\n";
        s += "; last seen of " + e.iface + ":\n";
        for (auto it = last.rbegin(); it != last.rend(); ++it) s += "    " + journal::format(**it) + "\n";
        return s;
    }
    case expectation::type::setting: {
        auto v = sim_->store_ready ? store_get(e.key) : std::nullopt;
        return "  " + e.key + (v ? " is \"" + printable(*v) + "\"" : " is not set") + "\n";
    }
    case expectation::type::prompt_now: {
        std::string p = sim_->dsp ? sim_->dsp->playing(e.line) : "";
        return "  playing: " + (p.empty() ? std::string("none") : p) + "\n";
    }
    case expectation::type::daemon_fds:
    case expectation::type::daemon_rss: {
        if (!started_ || !daemon_->running()) return "  the daemon does not run\n";
        bool fds = e.kind == expectation::type::daemon_fds;
        int64_t base = fds ? base_fds_ : base_rss_;
        if (e.relative && base < 0)
            return "  nothing to count from: expect an absolute limit first\n";
        int64_t v = fds ? proc_fds(daemon_->pid()) : proc_rss(daemon_->pid());
        auto shown = [fds](int64_t x) { return fds ? std::to_string(x) + " descriptors" : std::to_string(x >> 10) + " KiB"; };
        return "  the daemon holds " + shown(v) + (e.relative ? ", first sample " + shown(base) : "") + "\n";
    }
    case expectation::type::daemon_cpu:
        return "  the daemon used " + std::to_string(cpu_pct_) + "% of a CPU over " +
               std::to_string(e.ms) + " ms\n";
    case expectation::type::log_volume:
        return "  " + std::to_string(log_bytes(e.over_ms)) + " bytes of log lines over the last " +
               std::to_string(e.over_ms) + " ms\n";
    case expectation::type::blocks: {
        if (!sim_->dsp) return "  no DSP stand-in\n";
        const auto& st = sim_->dsp->line(e.line).stats;
        return "  blocks " + std::to_string(st.blocks) + ", errors " + std::to_string(st.errors()) +
               " (header " + std::to_string(st.err_header) + ", sequence " +
               std::to_string(st.err_seq) + ", time " + std::to_string(st.err_time) +
               ", payload " + std::to_string(st.err_payload) + ")\n";
    }
    }
    return s;
}

// "   2.725  demo.scn:9: expect mg 0 \"hd\" within 3s", at the time the step was met.
void runner::progress(const step& st) {
    if (opt_.quiet) return;
    char t[32];
    std::snprintf(t, sizeof t, "%8.3f  ", static_cast<double>(sim_->log.now()) / 1000.0);
    const size_t slash = sc_.file.rfind('/');
    std::cout << t << (slash == std::string::npos ? sc_.file : sc_.file.substr(slash + 1)) << ":"
              << st.line << ": " << st.raw << "\n"
              << std::flush;
}

// Prints the report, cleans up and returns 1 for run() to pass on. The text has to be complete
// before finish(), which destroys the journal it is taken from.
int runner::fail(const step& st, const std::string& why) {
    std::string msg = "FAIL " + sc_.file + ":" + std::to_string(st.line) + ": " + st.raw + "\n" + why;
    if (daemon_ && started_ && !daemon_->running() && daemon_->status() >= 0)
        msg += "  (the daemon had ended with status " + std::to_string(daemon_->status()) + ")\n";
    std::vector<const entry*> logs;
    const auto& all = sim_->log.entries();
    // Collected backwards to get the last eight, then printed in their original order.
    for (auto it = all.rbegin(); it != all.rend() && logs.size() < 8; ++it)
        if (it->iface == "log") logs.push_back(&*it);
    if (!logs.empty()) {
        msg += "  last daemon log lines:\n";
        for (auto it = logs.rbegin(); it != logs.rend(); ++it) msg += "    " + (*it)->text + "\n";
    }
    std::cout << msg << std::flush;
    finish();
    return 1;
}

// The single cleanup for every ending. The daemon is stopped first, so that its last output is in
// the journal before the transcript and diagrams are written, and the simulator is destroyed only
// after that. It may be called before the daemon or control server exists, hence the tests.
void runner::finish() {
    if (daemon_) daemon_->stop(2000);
    auto write = [](const std::string& path, const std::string& body) {
        // An empty path means that this output was not asked for.
        if (path.empty()) return;
        std::ofstream f(path);
        f << body;
        if (!f) std::cerr << "atasim: cannot write " << path << "\n";
    };
    if (sim_) {
        write(opt_.transcript, sim_->log.transcript());
        write(opt_.diagram, sim_->log.mermaid());
        write(opt_.svg, sim_->log.svg());
    }
    daemon_.reset();
    ctl_.reset();
    sim_.reset();
    // Only a temporary root made by run() is removed; a directory named by the caller is left
    // alone.
    if (own_root_ && !opt_.keep) remove_tree(root_);
    if (opt_.keep) std::cout << "root kept: " << root_ << "\n";
}

int runner::run() {
    root_ = opt_.root;
    if (root_.empty()) {
        char tmpl[] = "/tmp/atasim-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            std::cerr << "atasim: cannot make a temporary root\n";
            return 2;
        }
        root_ = tmpl;
        own_root_ = true;
    }
    options o;
    o.root = root_;
    o.lines = sc_.lines;
    if (!sc_.family.empty()) {
        o.family = sc_.family;
        o.model = family_model(sc_.family);
    }
    sim_ = std::make_unique<simulator>(o);
    std::string error;
    if (!sim_->start(&error)) {
        std::cerr << "atasim: " << error << "\n";
        finish();
        return 2;
    }
    ctl_ = std::make_unique<ctl_server>(*sim_);
    if (!ctl_->start(&error)) std::cerr << "atasim: " << error << " (no ctl for this run)\n";
    if (opt_.verbose)
        sim_->log.on_add([](const entry& e) { std::cout << journal::format(e) << "\n" << std::flush; });
    daemon_ = std::make_unique<daemon_proc>(sim_->ev, sim_->log);
    if (sim_->store_ready) store_set("TELPORT", std::to_string(sc_.lines));
    for (const step& st : sc_.steps) {
        if (opt_.verbose)
            std::cout << "-- " << sc_.file << ":" << st.line << ": " << st.raw << "\n" << std::flush;
        // The nodes' server may be away before the daemon starts (units started in any order).
        bool setup = st.kind == step::type::lines || st.kind == step::type::set ||
                     st.kind == step::type::unset ||
                     (st.kind == step::type::action && !st.words.empty() && st.words[0] == "node");
        if (!started_ && !setup && st.kind != step::type::start) {
            if (!start_daemon(&error)) return fail(st, "  " + error + "\n");
            if (!opt_.quiet) {
                char t[32];
                std::snprintf(t, sizeof t, "%8.3f  ", static_cast<double>(sim_->log.now()) / 1000.0);
                std::cout << t << "the daemon starts: " << opt_.ata << " --root " << root_ << "\n" << std::flush;
            }
        }
        switch (st.kind) {
        case step::type::lines:
            progress(st);
            break;
        case step::type::set:
        case step::type::unset:
        case step::type::action: {
            reply r = sim_->command(st.words);
            if (!r.ok) return fail(st, "  " + r.text + "\n");
            progress(st);
            // A query in a scenario is there to be read.
            if (!r.text.empty() && st.kind == step::type::action) {
                if (opt_.quiet) std::cout << sc_.file << ":" << st.line << ": " << st.raw << "\n";
                size_t pos = 0;
                while (pos < r.text.size()) {
                    size_t nl = r.text.find('\n', pos);
                    if (nl == std::string::npos) nl = r.text.size();
                    std::cout << "  | " << r.text.substr(pos, nl - pos) << "\n";
                    pos = nl + 1;
                }
                std::cout << std::flush;
            }
            break;
        }
        case step::type::start:
            if (started_ && daemon_->running()) return fail(st, "  the daemon runs already\n");
            if (!start_daemon(&error, std::vector<std::string>(st.words.begin() + 1, st.words.end())))
                return fail(st, "  " + error + "\n");
            progress(st);
            break;
        case step::type::stop: {
            int status = daemon_->stop(2000);
            if (status < 0) return fail(st, "  the daemon did not end\n");
            progress(st);
            break;
        }
        case step::type::kill:
            if (daemon_->kill() < 0) return fail(st, "  the daemon did not run\n");
            break;
        case step::type::wait: {
            int64_t end = mono_ms() + st.ms;
            sim_->ev.run_until([&] { return interrupted || mono_ms() >= end; }, st.ms + 10);
            if (interrupted) return fail(st, "  interrupted\n");
            progress(st);
            break;
        }
        case step::type::expect: {
            const expectation& e = st.exp;
            step_start_ = sim_->log.entries().size();
            if (e.kind == expectation::type::daemon_cpu) {
                bool ok = watch_cpu(e);
                if (interrupted) return fail(st, "  interrupted\n");
                if (!ok) return fail(st, explain(e, 0));
                break;
            }
            size_t at = 0;
            bool seen = false;
            // A slow build (sanitizers, emulation) may stretch what is expected within a limit;
            // what must not happen for a time is watched for exactly that time.
            int64_t end = mono_ms() + (e.negate ? e.ms : e.ms * time_slack());
            for (;;) {
                daemon_->running();
                seen = check(e, &at);
                if (seen || mono_ms() >= end || interrupted) break;
                sim_->ev.run_once(10);
            }
            if (interrupted) return fail(st, "  interrupted\n");
            if (seen == e.negate) return fail(st, explain(e, at));
            if (seen && e.kind == expectation::type::event) cursor_[e.cursor()] = at + 1;
            progress(st);
            break;
        }
        }
    }
    std::cout << "PASS " << sc_.file << "\n" << std::flush;
    finish();
    return 0;
}

}  // namespace

// The earlier signal handlers are put back at the end, so they are replaced only during the run.
int run_scenario(const scenario& sc, const run_options& opt) {
    // SIGTERM or SIGINT ends the run like a failed step: the daemon stopped, the root removed.
    struct sigaction sa{}, old_term{}, old_int{};
    sa.sa_handler = on_interrupt;
    sigaction(SIGTERM, &sa, &old_term);
    sigaction(SIGINT, &sa, &old_int);
    // Cleared so that an interrupted run does not make the next one in the same process fail.
    interrupted = 0;
    runner r(sc, opt);
    int rc = r.run();
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    return rc;
}

}  // namespace sim
