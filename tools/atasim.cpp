// atasim: the board simulator. Serves every device and program the daemon talks to under a
// root directory, drives a running simulation (ctl), and plays scenarios against the daemon.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ctl.hpp"
#include "daemon.hpp"
#include "gsm/family.hpp"
#include "modem.hpp"
#include "scenario.hpp"
#include "loop.hpp"
#include "platform/options.hpp"
#include "sim.hpp"

namespace {

// Exit status shared by command-line errors and by scenario files that cannot be read or parsed,
// so a script cannot tell those two apart by number alone.
constexpr int kUsage = 2;

// This table drives both the parsing in serve() and the option list in the help. serve() asks for
// each option by its literal name, so a rename here has to be made there too.
constexpr ata::option_def kServeOptions[] = {
    {"root", 0, "DIR", "lay out and serve DIR (made when missing)"},
    {"lines", 0, "N", "DSP lines and media-process sockets, 1 to 8 (default 4)"},
    {"model", 0, "NAME", "the module's model reply (default: the family's; the board's SIMCOM)"},
    {"family", 0, "NAME", "the module family: 2g (default), simcom-lte, quectel-lte, generic"},
    {"no-dsp", 0, nullptr, "leave out the DSP nodes"},
    {"no-gpio", 0, nullptr, "leave out the GPIO node"},
    {"no-modem", 0, nullptr, "leave out the GSM module"},
    {"no-mg", 0, nullptr, "leave out the media process"},
    {"no-pipe", 0, nullptr, "leave out the control pipe"},
    {"no-prompts", 0, nullptr, "leave out the prompt files"},
    {"transcript", 0, "FILE", "write the transcript to FILE at the end"},
    {"diagram", 0, "FILE.mmd", "write a Mermaid sequence diagram at the end"},
    {"svg", 0, "FILE.svg", "write an SVG sequence diagram at the end"},
    {"quiet", 'q', nullptr, "do not print the transcript as it grows"},
    {"ready-fd", 0, "FD", "write \"ready\" to descriptor FD once everything serves"},
    {"help", 'h', nullptr, "show this text"},
    {"version", 0, nullptr, "show the version"},
};
constexpr ata::option_def kCtlOptions[] = {
    {"root", 0, "DIR", "the root of the running simulator (required)"},
    {"help", 'h', nullptr, "show this text"},
};
// run() looks these up by name. All but ata-arg are read as a single value or flag; ata-arg is
// gathered in a loop, because it may be given several times.
constexpr ata::option_def kRunOptions[] = {
    {"ata", 0, "PATH", "the daemon (default: the ata next to atasim)"},
    {"ata-arg", 0, "ARG", "one more argument for the daemon (repeatable)"},
    {"root", 0, "DIR", "play under DIR instead of a fresh /tmp/atasim-XXXXXX"},
    {"keep", 0, nullptr, "keep the root afterwards"},
    {"transcript", 0, "FILE", "write the transcript to FILE"},
    {"diagram", 0, "FILE.mmd", "write a Mermaid sequence diagram"},
    {"svg", 0, "FILE.svg", "write an SVG sequence diagram"},
    {"quiet", 'q', nullptr, "print only the result (no step as it is met)"},
    {"verbose", 'v', nullptr, "also print each step as it starts and the transcript as it grows"},
    {"help", 'h', nullptr, "show this text"},
};
constexpr ata::option_def kCheckOptions[] = {
    {"help", 'h', nullptr, "show this text"},
};
constexpr ata::option_def kWaitOptions[] = {
    {"root", 0, "DIR", "the root of the simulator (required)"},
    {"timeout", 0, "T", "give up after T (default 30s; 250ms, 2s, 1.5s)"},
    {"count", 0, "N", "wait for the N-th such item (default 1)"},
    {"help", 'h', nullptr, "show this text"},
};

// One sub-command: options and mode go straight to parse_args, while synopsis and text feed the
// help and the usage errors.
struct command {
    const char* name;
    const char* synopsis;
    const char* text;
    std::span<const ata::option_def> options;
    ata::operand_mode mode;
};

// main() picks the handler by comparing names and takes whatever is left for wait, so a new row
// also needs its own branch there. ctl and wait stop at the first operand, which leaves later
// words alone even when they begin with '-'.
const command kCommands[] = {
    {"ctl", "atasim ctl --root DIR [COMMAND ARGS...]",
     "Drives a running atasim: carries out one command and prints its answer, or, without a\n"
     "command, reads commands from standard input ('help' lists them, 'quit' ends).\n"
     "Exit status: 0 done, 1 the command failed, 2 usage error or no simulator there.\n",
     kCtlOptions, ata::operand_mode::stop_at_first},
    {"run", "atasim run FILE.scn [options]",
     "Plays a scenario against a daemon it starts under a fresh root, printing each step as it\n"
     "is met with its time, then PASS FILE or FAIL FILE:LINE with what was seen instead.\n"
     "Exit status: 0 pass, 1 fail, 2 the file does not parse or nothing could run.\n",
     kRunOptions, ata::operand_mode::anywhere},
    {"check", "atasim check FILE.scn...",
     "Parses scenario files without running them and reports the first error of each.\n"
     "Exit status: 0 all parse, 2 otherwise.\n",
     kCheckOptions, ata::operand_mode::anywhere},
    {"wait", "atasim wait --root DIR [--timeout T] [--count N] [IFACE TEXT | setting KEY VALUE]",
     "Waits until the simulator under DIR serves; with IFACE TEXT, also until an item of the\n"
     "interface (mg0, modem, dsp0, audio0, gpio, pipe, log, ...) whose text is exactly TEXT\n"
     "has crossed it; with setting KEY VALUE, until the store holds KEY=VALUE. For scripts and\n"
     "quick starts that must not race the simulator or the daemon.\n"
     "Exit status: 0 seen, 1 not within the time-out, 2 usage error.\n",
     kWaitOptions, ata::operand_mode::stop_at_first},
};

// A null result is not an error for main(): the words are then taken as the command line of the
// simulator itself.
const command* find_command(const std::string& name) {
    for (const command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string usage_text() {
    std::string s =
        "usage:\n"
        "  atasim --root DIR [options]\n"
        "      lay out DIR as a simulated board and serve it until SIGTERM or SIGINT\n";
    for (const command& c : kCommands) s += std::string("  ") + c.synopsis + "\n";
    s += "  atasim help [COMMAND] | COMMAND --help | --help | --version\n"
         "\noptions of the simulator:\n" +
         ata::options_help(kServeOptions) +
         "\nstand-ins under DIR: /dev/vpdspctlN and /dev/vpdspN (DSP nodes), /dev/gpio,\n"
         "/dev/ttyS0 (AT module on a pty), /tmp/.ippui_cliN (media process), /etc/ipin (FIFO),\n"
         "/usr/au (prompts), /sbin/reboot, /etc/syscfg.db (store), /run/atasim.ctl (control).\n"
         "Exit status: 0 ended by SIGTERM or SIGINT, 1 cannot serve, 2 usage error.\n"
         "See docs/atasim.md.\n";
    return s;
}

void command_help(const command& c) {
    std::cout << "usage: " << c.synopsis << "\n\n" << c.text << "\noptions:\n"
              << ata::options_help(c.options);
}

// The handler does nothing but set this flag, as little else is allowed inside a signal handler.
// The loop in serve() tests it between rounds and does the orderly ending outside signal context.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// Returns the exit status so that a caller can report and leave in one statement.
int usage_error(const std::string& msg) {
    std::cerr << "atasim: " << msg << "\n" << usage_text();
    return kUsage;
}

// A usage error of a sub-command: its own help, not the whole text.
int command_error(const command& c, const std::string& msg) {
    std::cerr << "atasim " << c.name << ": " << msg << "\nusage: " << c.synopsis
              << "\n(atasim " << c.name << " --help for more)\n";
    return kUsage;
}

bool write_file(const std::string& path, const std::string& body) {
    // An empty path means the output was not asked for. That counts as success, so the chained
    // calls in serve() go on to the next file.
    if (path.empty()) return true;
    std::ofstream f(path);
    f << body;
    // A failed open leaves the stream in its failed state, so this one test reports that case too.
    return static_cast<bool>(f);
}

// The root as an absolute path without a trailing '/': the daemon is given the same text.
std::string absolute_root(const std::string& root) {
    // The error_code overload keeps a failure from throwing. Normalising works on the text alone,
    // so DIR need not exist yet: "sim/../board/" seen from /home becomes "/home/board/", and the
    // loop below cuts it to "/home/board". The size test there keeps a plain "/" whole.
    std::error_code ec;
    std::string r = std::filesystem::absolute(root, ec).lexically_normal().string();
    if (ec) r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

// Accepts a decimal number within lo to hi, both included. On failure *out is left as it was, so a
// default placed there beforehand survives.
bool whole_number(const std::string& v, long lo, long hi, long* out) {
    char* end = nullptr;
    // strtol sets errno when the value overflows but does not clear it on success, so an old error
    // would otherwise be taken for an overflow.
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    // The test for an empty string is needed because strtol then stops at the terminating zero,
    // which looks just like a number read to its end. A tail as in "4x" is caught by *end.
    if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi) return false;
    *out = n;
    return true;
}

int serve(const std::vector<std::string>& argv) {
    const ata::parsed_args a = ata::parse_args(argv, kServeOptions, ata::operand_mode::anywhere);
    if (!a.ok()) return usage_error(a.error);
    // Help and version are answered before the operands and --root are looked at, so they work
    // without a root.
    if (a.has("help")) {
        std::cout << usage_text() << "\ncontrol commands:\n" << sim::simulator::help();
        return 0;
    }
    if (a.has("version")) {
        std::cout << "atasim " << ATA_VERSION << "\n";
        return 0;
    }
    // A mistyped command ends up here, since main() passes unknown first words on: "atasim rnu"
    // reports 'rnu'.
    if (!a.operands.empty()) return usage_error("unknown command or argument '" + a.operands[0] + "'");
    sim::options o;
    std::string transcript, diagram, svg;
    int ready_fd = -1;
    long n = 0;
    if (const std::string* v = a.value("root")) o.root = *v;
    if (const std::string* v = a.value("lines")) {
        if (!whole_number(*v, 1, 8, &n)) return usage_error("--lines: 1 to 8, not '" + *v + "'");
        o.lines = static_cast<int>(n);
    }
    // The family has to be settled before --model is read: it brings its own default model, and a
    // given model is then checked against it. With --model alone the check is against the default
    // family.
    if (const std::string* v = a.value("family")) {
        if (!sim::known_family(*v))
            return usage_error("--family: 2g, simcom-lte, quectel-lte or generic, not '" + *v + "'");
        o.family = *v;
        o.model = sim::family_model(*v);
    }
    if (const std::string* v = a.value("model")) {
        // The daemon's own table says which family a model reply is.
        const char* claimed = gsm_family_for_model(*v).name;
        if (claimed != o.family)
            return usage_error("--model '" + *v + "' is a model of the family " + claimed +
                               ", not " + o.family);
        o.model = *v;
    }
    o.dsp = !a.has("no-dsp");
    o.gpio = !a.has("no-gpio");
    o.modem = !a.has("no-modem");
    o.mg = !a.has("no-mg");
    o.pipe = !a.has("no-pipe");
    o.prompts = !a.has("no-prompts");
    if (const std::string* v = a.value("transcript")) transcript = *v;
    if (const std::string* v = a.value("diagram")) diagram = *v;
    if (const std::string* v = a.value("svg")) svg = *v;
    const bool quiet = a.has("quiet");
    if (const std::string* v = a.value("ready-fd")) {
        // The upper bound, 1048576, also makes the cast to int below lossless.
        if (!whole_number(*v, 0, 1 << 20, &n)) return usage_error("--ready-fd wants a descriptor, not '" + *v + "'");
        ready_fd = static_cast<int>(n);
    }
    if (o.root.empty()) return usage_error("--root is required");
    // wait, ctl and run pass their roots through the same function, so a relative and an absolute
    // spelling of one directory lead to the same text.
    o.root = absolute_root(o.root);
    std::string probe;
    // Status 2 means that nothing answered under this root; any other result means a simulator is
    // there. The probe comes before start(), so a root already in use is not laid out a second
    // time.
    if (sim::ctl_send(o.root, "status", &probe) != 2) {
        std::cerr << "atasim: an atasim already serves " << o.root << "\n";
        return 1;
    }
    sim::simulator s(o);
    // Hooked up before start(), so that entries logged while starting are printed as well. The
    // flush after each line lets a reader on a pipe follow along.
    if (!quiet)
        s.log.on_add([](const sim::entry& e) { std::cout << sim::journal::format(e) << "\n" << std::flush; });
    std::string error;
    if (!s.start(&error)) {
        std::cerr << "atasim: " << error << "\n";
        return 1;
    }
    sim::ctl_server ctl(s);
    if (!ctl.start(&error)) {
        std::cerr << "atasim: " << error << "\n";
        return 1;
    }
    // Installed before "ready" is written, so a parent that sends SIGTERM as soon as it reads that
    // word still gets the orderly ending with its files.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Without this, writing to a pipe or socket whose reader has gone would kill the process; now
    // the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    if (ready_fd >= 0) {
        // Tells a starting program that every stand-in and the control socket now serve.
        ssize_t w = ::write(ready_fd, "ready\n", 6);
        (void)w;
        ::close(ready_fd);
    }
    while (!stop_requested) s.ev.run_once(50);
    // Logged before the files are rendered, so the transcript and diagrams include the stop.
    s.log.add("sim", sim::dir::note, "stop", "", "stopped");
    // The chain ends at the first file that cannot be written, and the later ones are then not
    // attempted.
    bool ok = write_file(transcript, s.log.transcript()) && write_file(diagram, s.log.mermaid()) &&
              write_file(svg, s.log.svg());
    if (!ok) std::cerr << "atasim: cannot write the transcript or diagram\n";
    return ok ? 0 : 1;
}

int ctl(const command& c, const ata::parsed_args& a) {
    const std::string* root = a.value("root");
    if (root == nullptr || root->empty()) return command_error(c, "--root is required");
    // Operands go through untouched; an empty list makes ctl read its commands from standard
    // input.
    return sim::ctl_main(absolute_root(*root), a.operands);
}

// An error of a subcommand, prefixed as every subcommand's errors are ("atasim run: ...").
int subcommand_failed(const command& c, const std::string& msg) {
    std::cerr << "atasim " << c.name << ": " << msg << "\n";
    return kUsage;
}

// Reads and parses a scenario file; false with the reason (the system's, or the line's).
bool load_scenario(const std::string& file, sim::scenario* sc, std::string* error) {
    std::ifstream f(file);
    if (!f) {
        *error = "cannot read " + file + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream ss;
    // The whole file is read into memory first. An empty file yields an empty string, and the
    // parser decides what that means.
    ss << f.rdbuf();
    return sim::parse_scenario(ss.str(), file, sc, error);
}

// Parses scenario files without running them; 0 when all parse.
int check(const command& c, const ata::parsed_args& a) {
    if (a.operands.empty()) return command_error(c, "which scenario files?");
    // Once set to 2 it stays so: with a bad file followed by a good one, both are reported and the
    // exit status is still 2.
    int rc = 0;
    for (const auto& file : a.operands) {
        // A fresh scenario for each file keeps the steps of one from being counted with the next.
        sim::scenario sc;
        std::string error;
        if (!load_scenario(file, &sc, &error)) {
            rc = subcommand_failed(c, error);
            continue;
        }
        std::cout << "ok " << file << " (" << sc.steps.size() << " steps)\n";
    }
    return rc;
}

int run(const command& c, const ata::parsed_args& a) {
    sim::run_options o;
    if (a.operands.empty()) return command_error(c, "which scenario file?");
    if (a.operands.size() > 1) return command_error(c, "one scenario file at a time");
    const std::string& file = a.operands[0];
    if (const std::string* v = a.value("ata")) o.ata = *v;
    if (const std::string* v = a.value("root")) o.root = absolute_root(*v);
    // value() yields a single string, so the full option list is walked instead, which keeps each
    // ata-arg in the order it was parsed.
    for (const ata::option_value& v : a.options)
        if (std::strcmp(v.def->name, "ata-arg") == 0) o.ata_args.push_back(v.value);
    o.keep = a.has("keep");
    o.verbose = a.has("verbose");
    // --verbose wins when both are given.
    o.quiet = a.has("quiet") && !o.verbose;
    if (const std::string* v = a.value("transcript")) o.transcript = *v;
    if (const std::string* v = a.value("diagram")) o.diagram = *v;
    if (const std::string* v = a.value("svg")) o.svg = *v;
    sim::scenario sc;
    std::string error;
    // The scenario is parsed before the daemon is looked for, so a mistake in the file is reported
    // even where no daemon is installed.
    if (!load_scenario(file, &sc, &error)) return subcommand_failed(c, error);
    if (o.ata.empty()) o.ata = sim::find_ata_next_to_self();
    if (o.ata.empty()) return subcommand_failed(c, "no ata next to atasim; give --ata PATH");
    std::signal(SIGPIPE, SIG_IGN);
    return sim::run_scenario(sc, o);
}

// The text column of a transcript line ("   0.412  ata -> mg0        hu" gives "hu").
std::string item_text(const std::string& line) {
    // Starts at 10 to step over the time and the gap behind it. In the line above, "ata" begins at
    // 10, the next double space is found at 20 and the text at 28. Only the first gap counts, so
    // double spaces within the text survive. A line without a text gives "".
    size_t p = line.find("  ", 10);
    if (p == std::string::npos) return "";
    p = line.find_first_not_of(' ', p);
    return p == std::string::npos ? "" : line.substr(p);
}

int wait(const command& c, const ata::parsed_args& a) {
    const std::string* root_opt = a.value("root");
    if (root_opt == nullptr || root_opt->empty()) return command_error(c, "--root is required");
    const std::string root = absolute_root(*root_opt);
    // In milliseconds, like the clock it is added to below.
    int64_t timeout = 30000;
    if (const std::string* v = a.value("timeout")) {
        // A negative result marks text that is not a time.
        timeout = sim::parse_time(*v);
        if (timeout < 0) return command_error(c, "--timeout wants a time such as 10s, not '" + *v + "'");
    }
    long count = 1;
    // whole_number writes only on success, so without --count the default of 1 stands.
    if (const std::string* v = a.value("count"); v != nullptr && !whole_number(*v, 1, 1000000, &count))
        return command_error(c, "--count wants a number from 1, not '" + *v + "'");
    const std::vector<std::string>& w = a.operands;
    const bool setting = !w.empty() && w[0] == "setting";
    // The word "setting" counts as an operand, hence 3 against 2. No operands at all is valid too
    // and waits for the simulator alone.
    if (!w.empty() && w.size() != (setting ? 3u : 2u))
        return command_error(c, setting ? "setting KEY VALUE" : "IFACE TEXT, or nothing");

    // The deadline is fixed once on a monotonic clock, so neither slow answers nor a change of the
    // system time stretches the wait.
    const int64_t end = sim::mono_ms() + timeout;
    std::string answer, last;
    bool serving = false;
    for (;;) {
        // Asked anew in each round, so the simulator may be started after this command.
        int rc = sim::ctl_send(root, "status", &answer);
        serving = rc != 2;
        if (serving && w.empty()) return 0;
        if (serving && setting) {
            rc = sim::ctl_send(root, sim::join_words({"get", w[1]}), &answer);
            last = answer;
            // The answer must match whole, line end included: for KEY A and VALUE 1, an answer of
            // "A=10" does not pass.
            if (rc == 0 && answer == w[1] + "=" + w[2] + "\n") return 0;
        } else if (serving) {
            // Each round fetches the history again and counts from zero, so no item is counted
            // twice and items from before the wait count as well. The number asked for equals the
            // largest --count allowed. With --count 3, three equal lines must stand in one answer.
            rc = sim::ctl_send(root, sim::join_words({"last", w[0], "1000000"}), &answer);
            long seen = 0;
            std::stringstream lines(answer);
            for (std::string line; std::getline(lines, line);) {
                if (item_text(line) != w[1]) continue;
                last = line;
                if (++seen >= count) return 0;
            }
        }
        // Tested after the look, not before it, so even a time-out of 0 checks once.
        if (sim::mono_ms() >= end) break;
        ::usleep(50 * 1000);
    }
    // This reflects the last round only. When that round found no simulator, answer still holds
    // what the status call left in it, as neither branch ran afterwards.
    if (!serving) {
        std::cerr << "atasim wait: " << answer;
        return 1;
    }
    std::cerr << "atasim wait: not seen within " << timeout << " ms: "
              << (setting ? "setting " + w[1] + " = " + w[2] : w[0] + " \"" + w[1] + "\"")
              << (count > 1 ? " (" + std::to_string(count) + " times)" : "") << "\n";
    // Shows the last answer to the get, so the user sees which value stood there instead.
    if (setting && !last.empty()) std::cerr << "  the store has " << last;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error("nothing to do");
    // Handled apart because help is not a row of kCommands.
    if (args[0] == "help") {
        if (args.size() > 1) {
            const command* c = find_command(args[1]);
            if (c == nullptr) return usage_error("no command '" + args[1] + "'");
            command_help(*c);
            return 0;
        }
        std::cout << usage_text() << "\ncontrol commands:\n" << sim::simulator::help();
        return 0;
    }
    const command* c = find_command(args[0]);
    // Options such as --root also arrive here, as a sub-command is recognised only as the very
    // first word.
    if (c == nullptr) return serve(args);
    // The command word is dropped; the rest is parsed with that command's own table and mode.
    const ata::parsed_args a =
        ata::parse_args(std::vector<std::string>(args.begin() + 1, args.end()), c->options, c->mode);
    if (!a.ok()) return command_error(*c, a.error);
    if (a.has("help")) {
        command_help(*c);
        return 0;
    }
    const std::string name = c->name;
    if (name == "ctl") return ctl(*c, a);
    if (name == "run") return run(*c, a);
    if (name == "check") return check(*c, a);
    // wait is the one name left at this point, so a new command needs its test above this line.
    return wait(*c, a);
}
