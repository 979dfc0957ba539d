// atasim: the board simulator. Serves every device and program the daemon talks to under a
// root directory, drives a running simulation (ctl), and plays scenarios against the daemon.
#include <unistd.h>

#include <csignal>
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
#include "scenario.hpp"
#include "sim.hpp"

namespace {

const char* usage_text =
    "usage:\n"
    "  atasim --root DIR [--lines N] [--model SIMCOM|GTM900] [--no-dsp] [--no-gpio]\n"
    "         [--no-modem] [--no-mg] [--no-pipe] [--no-prompts] [--transcript FILE]\n"
    "         [--diagram FILE.mmd] [--svg FILE.svg] [--quiet] [--ready-fd FD]\n"
    "      lay out DIR as a simulated board and serve it until SIGTERM or SIGINT\n"
    "  atasim ctl --root DIR [COMMAND ARGS...]\n"
    "      drive a running atasim (no command: interactive prompt; 'help' lists commands)\n"
    "  atasim run FILE.scn [--ata PATH] [--ata-arg ARG]... [--root DIR] [--keep]\n"
    "         [--transcript FILE] [--diagram FILE.mmd] [--svg FILE.svg] [--verbose]\n"
    "      play a scenario against the daemon (found next to atasim unless --ata)\n"
    "  atasim check FILE.scn...\n"
    "      parse scenario files without running them\n"
    "  atasim --help | --version\n"
    "\n"
    "stand-ins under DIR: /dev/vpdspctlN and /dev/vpdspN (DSP nodes), /dev/gpio,\n"
    "/dev/ttyS0 (AT module on a pty), /tmp/.ippui_cliN (media process), /etc/ipin (FIFO),\n"
    "/usr/au (prompts), /sbin/reboot, /etc/syscfg.db (store), /run/atasim.ctl (control).\n"
    "See docs/atasim.md.\n";

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

int usage_error(const std::string& msg) {
    std::cerr << "atasim: " << msg << "\n" << usage_text;
    return 2;
}

bool write_file(const std::string& path, const std::string& body) {
    if (path.empty()) return true;
    std::ofstream f(path);
    f << body;
    return static_cast<bool>(f);
}

// The root as an absolute path without a trailing '/': the daemon is given the same text.
std::string absolute_root(const std::string& root) {
    std::error_code ec;
    std::string r = std::filesystem::absolute(root, ec).lexically_normal().string();
    if (ec) r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

int serve(const std::vector<std::string>& args) {
    sim::options o;
    std::string transcript, diagram, svg;
    bool quiet = false;
    int ready_fd = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--root") {
            if (!value(&o.root)) return usage_error("--root needs a directory");
        } else if (a == "--lines") {
            if (!value(&v)) return usage_error("--lines needs a number");
            o.lines = std::atoi(v.c_str());
            if (o.lines < 1 || o.lines > 8) return usage_error("--lines: 1 to 8");
        } else if (a == "--model") {
            if (!value(&o.model)) return usage_error("--model needs a name");
        } else if (a == "--no-dsp") {
            o.dsp = false;
        } else if (a == "--no-gpio") {
            o.gpio = false;
        } else if (a == "--no-modem") {
            o.modem = false;
        } else if (a == "--no-mg") {
            o.mg = false;
        } else if (a == "--no-pipe") {
            o.pipe = false;
        } else if (a == "--no-prompts") {
            o.prompts = false;
        } else if (a == "--transcript") {
            if (!value(&transcript)) return usage_error("--transcript needs a file");
        } else if (a == "--diagram") {
            if (!value(&diagram)) return usage_error("--diagram needs a file");
        } else if (a == "--svg") {
            if (!value(&svg)) return usage_error("--svg needs a file");
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--ready-fd") {
            if (!value(&v)) return usage_error("--ready-fd needs a descriptor");
            ready_fd = std::atoi(v.c_str());
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (o.root.empty()) return usage_error("--root is required");
    o.root = absolute_root(o.root);
    std::string probe;
    if (sim::ctl_send(o.root, "status", &probe) != 2) {
        std::cerr << "atasim: an atasim already serves " << o.root << "\n";
        return 1;
    }
    sim::simulator s(o);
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
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    if (ready_fd >= 0) {
        // Tells a starting program that every stand-in and the control socket now serve.
        ssize_t n = ::write(ready_fd, "ready\n", 6);
        (void)n;
        ::close(ready_fd);
    }
    while (!stop_requested) s.ev.run_once(50);
    s.log.add("sim", sim::dir::note, "stop", "", "stopped");
    bool ok = write_file(transcript, s.log.transcript()) && write_file(diagram, s.log.mermaid()) &&
              write_file(svg, s.log.svg());
    if (!ok) std::cerr << "atasim: cannot write the transcript or diagram\n";
    return ok ? 0 : 1;
}

int ctl(const std::vector<std::string>& args) {
    std::string root;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        if (words.empty() && args[i] == "--root" && i + 1 < args.size()) {
            root = args[++i];
            continue;
        }
        words.push_back(args[i]);
    }
    if (root.empty()) return usage_error("ctl: --root is required");
    root = absolute_root(root);
    return sim::ctl_main(root, words);
}

// Parses scenario files without running them; 0 when all parse.
int check(const std::vector<std::string>& files) {
    if (files.empty()) return usage_error("check: which scenario files?");
    int rc = 0;
    for (const auto& file : files) {
        std::ifstream f(file);
        if (!f) {
            std::cerr << "atasim: cannot read " << file << "\n";
            rc = 2;
            continue;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        sim::scenario sc;
        std::string error;
        if (!sim::parse_scenario(ss.str(), file, &sc, &error)) {
            std::cerr << error << "\n";
            rc = 2;
            continue;
        }
        std::cout << "ok " << file << " (" << sc.steps.size() << " steps)\n";
    }
    return rc;
}

int run(const std::vector<std::string>& args) {
    sim::run_options o;
    std::string file;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        if (a == "--ata") {
            if (!value(&o.ata)) return usage_error("--ata needs a path");
        } else if (a == "--root") {
            if (!value(&o.root)) return usage_error("--root needs a directory");
        } else if (a == "--ata-arg") {
            std::string v;
            if (!value(&v)) return usage_error("--ata-arg needs an argument");
            o.ata_args.push_back(v);
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--transcript") {
            if (!value(&o.transcript)) return usage_error("--transcript needs a file");
        } else if (a == "--diagram") {
            if (!value(&o.diagram)) return usage_error("--diagram needs a file");
        } else if (a == "--svg") {
            if (!value(&o.svg)) return usage_error("--svg needs a file");
        } else if (a.rfind("--", 0) == 0) {
            return usage_error("unknown option " + a);
        } else if (file.empty()) {
            file = a;
        } else {
            return usage_error("one scenario file at a time");
        }
    }
    if (file.empty()) return usage_error("run: which scenario file?");
    if (!o.root.empty()) o.root = absolute_root(o.root);
    std::ifstream f(file);
    if (!f) {
        std::cerr << "atasim: cannot read " << file << "\n";
        return 2;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    sim::scenario sc;
    std::string error;
    if (!sim::parse_scenario(ss.str(), file, &sc, &error)) {
        std::cerr << "atasim: " << error << "\n";
        return 2;
    }
    if (o.ata.empty()) o.ata = sim::find_ata_next_to_self();
    if (o.ata.empty()) {
        std::cerr << "atasim: no ata next to atasim; give --ata PATH\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return sim::run_scenario(sc, o);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error("nothing to do");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << usage_text << "\ncontrol commands:\n" << sim::simulator::help();
        return 0;
    }
    if (args[0] == "--version") {
        std::cout << "atasim " << ATA_VERSION << "\n";
        return 0;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "ctl") return ctl(rest);
    if (args[0] == "run") return run(rest);
    if (args[0] == "check") return check(rest);
    return serve(args);
}
