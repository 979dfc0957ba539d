// ataprobe: finds the GSM modules of the machine and prints the settings of a gateway for each.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/options.hpp"
#include "platform/path_root.hpp"
#include "probe/probe.hpp"

namespace {

// One table serves both the parser and the help text, and main looks values up by these same
// names, so a renamed row needs its has, value or "port" comparison changed too.
constexpr ata::option_def kOptions[] = {
    {"root", 0, "DIR", "look for the ports and cards under DIR (default: the real /)"},
    {"port", 0, "DEV", "probe DEV only (repeatable; default: every ttyUSB, ttyACM and ttyS)"},
    {"timeout", 0, "MS", "time for each answer (default 1000)"},
    {"help", 'h', nullptr, "show this text"},
    {"version", 0, nullptr, "show the version"},
};

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: ataprobe [options]\n"
                 "Finds the GSM modules of the machine: asks each serial port \"AT\" (and nothing else\n"
                 "until it answered like a modem), then the module's maker, model, IMEI, SIM,\n"
                 "registration and signal; names its AT port and voice port (and the sound cards)\n"
                 "and prints the settings of a gateway with it.\n\n"
                 "Options:\n%s\n"
                 "Exit status: 0 a module found; 1 none found, or an unusable root; 2 usage error.\n",
                 ata::options_help(kOptions).c_str());
}

// Being noreturn, a call needs no return after it: the code below each check can rely on that
// check having passed. The text goes to stderr, which leaves stdout to the report.
[[noreturn]] void bad_usage(const std::string& why) {
    std::fprintf(stderr, "ataprobe: %s\n", why.c_str());
    usage(stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    const ata::parsed_args args = ata::parse_args(std::vector<std::string>(argv + 1, argv + argc), kOptions,
                                                  ata::operand_mode::anywhere);
    if (!args.ok()) bad_usage(args.error);
    // Help and version are answered before operands and values are looked at, so "--help extra"
    // still prints the help and exits with 0.
    if (args.has("help")) {
        usage(stdout);
        return 0;
    }
    if (args.has("version")) {
        std::printf("ataprobe %s\n", ATA_VERSION);
        return 0;
    }
    if (!args.operands.empty()) bad_usage("unexpected argument \"" + args.operands[0] + "\"");
    ata::probe::probe_options opt;
    if (const std::string* root = args.value("root")) {
        std::error_code ec;
        // The error_code form reports a failure instead of throwing. A plain file is no error, so
        // ec stays clear and the message becomes "not a directory".
        if (!std::filesystem::is_directory(*root, ec)) {
            std::fprintf(stderr, "ataprobe: unusable --root \"%s\": %s\n", root->c_str(),
                         ec ? ec.message().c_str() : "not a directory");
            return 1;
        }
        // This must come before run_probe, which passes its paths through root_path.
        ata::set_path_root(*root);
    }
    // --port may be repeated, so the whole option list is walked and the order given is the
    // probing order. An empty list makes run_probe search /dev.
    for (const ata::option_value& v : args.options)
        if (std::string(v.def->name) == "port") opt.ports.push_back(v.value);
    if (const std::string* t = args.value("timeout")) {
        char* end = nullptr;
        const long ms = std::strtol(t->c_str(), &end, 10);
        // The end pointer rejects trailing text: "500ms" stops at the "m". A number too large for
        // long saturates and fails the upper bound, and the range makes the cast to int lossless.
        if (t->empty() || *end != '\0' || ms < 10 || ms > 60000)
            bad_usage("--timeout takes 10 to 60000 milliseconds, not \"" + *t + "\"");
        opt.timeout_ms = static_cast<int>(ms);
    }
    const ata::probe::probe_result r = ata::probe::run_probe(opt);
    std::fputs(ata::probe::report_text(r).c_str(), stdout);
    return r.modules.empty() ? 1 : 0;
}
