// atadtmf: runs one of the daemon's DTMF detectors over a recording of raw G.711 samples (8000
// a second) and prints each key with its time, for integrators checking what a line delivers.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/dtmf_detect.hpp"
#include "media/dtmf_std.hpp"
#include "platform/options.hpp"

namespace {

using namespace ata::dtmf;

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: atadtmf [FILE] [--detector board|standard] [--law a|u]\n"
                 "Reads raw G.711 samples, 8000 a second, from FILE or standard input (\"-\" or\n"
                 "no FILE) and prints one line per key: its start in seconds, the key and how\n"
                 "long the detector counted it in milliseconds.\n"
                 "  -d, --detector NAME  board (default; the gap that ends a key is %d ms) or standard\n"
                 "  -l, --law LAW        a (A-law, default) or u (u-law)\n"
                 "  -h, --help           show this text\n"
                 "  -V, --version        show the version\n",
                 kGapDefaultMs);
}

// G.711 u-law to the same 16-bit scale as the A-law expansion.
int16_t ulaw2linear(uint8_t byte) {
    // The byte is stored inverted: after this, bit 7 is the sign, bits 4 to 6 the exponent and
    // bits 0 to 3 the mantissa. 0xFF becomes 0 and gives 0x84 - 0x84 = 0; 0x00 becomes 0xFF and
    // gives 132 - (252 << 7) = -32124.
    const int u = ~byte & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

// start and len are in samples. At 8000 a second, start 12000 and len 800 print as 1.500 and 100.
void print_key(char key, int64_t start, int32_t len) {
    std::printf("%.3f %c %d\n", static_cast<double>(start) / kSampleRate, key, len * 1000 / kSampleRate);
}

// The board's detector as the daemon runs it, the gap counted in samples instead of a timer.
struct board_run {
    // bank and keys carry over from one feed to the next, so a key may span several reads.
    bank_state bank{};
    key_timer keys{};
    int64_t pos = 0;         // samples seen
    int64_t start = 0;       // first sample of the key being timed
    int64_t last_valid = 0;  // latest sample counted for it

    // Prints nothing when the timer returns no key, so it can also be called at the end of a
    // recording without a key sounding.
    void finish() {
        int32_t len = 0;
        if (char key = key_timer_finish(keys, &len)) print_key(key, start, len);
    }
    void feed(const int16_t* s, size_t n) {
        // One mask per sample, which limits a pass to 256 samples; longer input is worked off in
        // pieces.
        uint8_t masks[256];
        while (n > 0) {
            const size_t m = n < sizeof masks ? n : sizeof masks;
            bank_run(bank, s, masks, m);
            for (size_t i = 0; i < m; ++i, ++pos) {
                // Tested before the sample is stepped, so a tone returning after too long a gap
                // starts a new key instead of extending the old one. A millisecond is 8 samples,
                // and a gap of exactly the limit does not yet end the key.
                if (keys.key != 0 && pos - last_valid > kGapDefaultMs * kSampleRate / 1000) finish();
                switch (key_timer_step(keys, masks[i])) {
                    case sample_effect::none:
                        break;
                    case sample_effect::extend:
                        // A length of 1 means this sample is the first one counted for the key.
                        if (keys.len == 1) start = pos;
                        last_valid = pos;
                        break;
                    // The timer can also end a key by itself, without waiting for the gap.
                    case sample_effect::emit:
                        finish();
                        break;
                }
            }
            s += m;
            n -= m;
        }
    }
};

void print_std(void*, const std_event& ev) {
    // The begin event is passed over, so a key gives one line, printed at its end when the length
    // is known.
    if (!ev.begin) print_key(ev.key, ev.start, ev.len);
}

}  // namespace

int main(int argc, char** argv) {
    // The options as every program of the project reads them (and words their errors).
    static constexpr ata::option_def kOptions[] = {
        {"detector", 'd', "NAME", "board or standard"},
        {"law", 'l', "LAW", "a or u"},
        {"help", 'h', nullptr, "show this text"},
        {"version", 'V', nullptr, "show the version"},
    };
    const ata::parsed_args args = ata::parse_args(std::vector<std::string>(argv + 1, argv + argc), kOptions,
                                                  ata::operand_mode::anywhere);
    const auto bad = [](const std::string& why) {
        std::fprintf(stderr, "atadtmf: %s\n", why.c_str());
        usage(stderr);
        return 2;
    };
    if (!args.ok()) return bad(args.error);
    if (args.has("help")) {
        usage(stdout);
        return 0;
    }
    if (args.has("version")) {
        std::printf("atadtmf %s\n", ATA_VERSION);
        return 0;
    }
    bool standard = false, ulaw = false;
    if (const std::string* v = args.value("detector")) {
        if (*v != "board" && *v != "standard") return bad("--detector wants board or standard, not \"" + *v + "\"");
        standard = *v == "standard";
    }
    if (const std::string* v = args.value("law")) {
        if (*v != "a" && *v != "u") return bad("--law wants a or u, not \"" + *v + "\"");
        ulaw = *v == "u";
    }
    if (args.operands.size() > 1) return bad("one recording at a time");
    const char* path = args.operands.empty() ? "-" : args.operands[0].c_str();
    FILE* in = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "atadtmf: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    board_run board;
    std_state st{};
    uint8_t bytes[4096];
    int16_t samples[sizeof bytes];
    size_t got;
    while ((got = std::fread(bytes, 1, sizeof bytes, in)) > 0) {
        for (size_t i = 0; i < got; ++i) samples[i] = ulaw ? ulaw2linear(bytes[i]) : alaw2linear(bytes[i]);
        if (standard) std_feed(st, samples, got, print_std, nullptr);
        else board.feed(samples, got);
    }
    const bool failed = std::ferror(in) != 0;
    if (failed) std::fprintf(stderr, "atadtmf: cannot read %s: %s\n", path, std::strerror(errno));
    if (in != stdin) std::fclose(in);
    // The end of the recording ends a key still sounding.
    if (standard) std_flush(st, print_std, nullptr);
    else board.finish();
    return failed ? 1 : 0;
}
