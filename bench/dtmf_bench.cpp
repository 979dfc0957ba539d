// The DTMF detectors side by side: the board's ("board"), the standard one ("standard") and
// spandsp's dtmf_rx, the field's reference. First each scores the one test set (dtmf_testset),
// per category; then all three are timed in one run on the same stream, fed in the 80-sample
// blocks the DSP delivers. --quality prints the scores only.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dtmf_testset.hpp"
#include "media/dtmf_detect.hpp"
#include "media/dtmf_std.hpp"

namespace {

using namespace ata::dtmf;

constexpr size_t kBlock = 80;  // samples per 10 ms device block
// Sixteen keys in sending order, which differs from the order of pad in stream(); only pad gives a
// key its row and column.
constexpr char kDigits[] = "0123456789*#ABCD";

// 60 ms keys at 6000 + 6000, 60 ms pauses, a little noise throughout; about 10 s.
const std::vector<int16_t>& stream() {
    // Built on the first call and shared by reference afterwards. main calls stream() before any
    // benchmark runs, so the synthesis stays out of the timings. The fixed seed gives the same
    // samples in every run: 5 rounds x 16 keys x 960 samples = 76800, or 9.6 s.
    static const std::vector<int16_t> s = [] {
        const double row[4] = {697, 770, 852, 941}, col[4] = {1209, 1336, 1477, 1633};
        const char pad[] = "123A456B789C*0#D";
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0, 100);
        std::vector<int16_t> out;
        size_t n = 0;
        for (int rep = 0; rep < 5; ++rep)
            for (const char* d = kDigits; *d != '\0'; ++d) {
                // The index in pad gives both tones: '5' is at 5, so row 5 / 4 = 1 (770 Hz) and
                // column 5 % 4 = 1 (1336 Hz). A character of kDigits that is absent from pad would
                // make strchr return null.
                size_t i = std::strchr(pad, *d) - pad;
                for (int k = 0; k < 960; ++k, ++n) {
                    double v = noise(rng);
                    // The first 480 of the 960 samples carry the tones, the other 480 just the
                    // noise. The tones peak at 12000 together, which leaves room for noise of
                    // deviation 100 within 16 bits, so the sum is not clamped.
                    if (k < 480)
                        v += 6000 * std::sin(2 * M_PI * row[i / 4] * n / 8000.0) +
                             6000 * std::sin(2 * M_PI * col[i % 4] * n / 8000.0);
                    out.push_back(static_cast<int16_t>(std::lround(v)));
                }
            }
        return out;
    }();
    return s;
}

// The detector as the read callback drives it, without the framework's timer: bank, then key
// timing per sample. A key ends when another begins or after 60 ms without a valid sample.
struct key_sink {
    // Both pointers borrow locals of run_ata, so a key_sink must not outlive that call.
    key_timer* kt;
    std::string* keys;
};
// Serves both as the callback of key_timer_block and as the direct call for a timed-out or final
// key. A zero from key_timer_finish adds nothing to the string.
void take_key(void* arg) {
    auto* sink = static_cast<key_sink*>(arg);
    if (char c = key_timer_finish(*sink->kt, nullptr)) sink->keys->push_back(c);
}

// Returns the keys found in the whole input, starting from zeroed state so that runs do not
// influence one another. The scalar flag swaps the filter bank alone; the key timing after it is
// shared by both variants.
std::string run_ata(const std::vector<int16_t>& in, bool scalar) {
    bank_state st{};
    key_timer kt{};
    std::string keys;
    // Room for the 80 keys of stream(), so the string does not grow by reallocation inside the
    // timed loop.
    keys.reserve(128);
    key_sink sink{&kt, &keys};
    uint8_t masks[kBlock];
    size_t since_valid = 0;
    for (size_t pos = 0; pos < in.size(); pos += kBlock) {
        // The last block may be shorter than 80 samples; masks is filled and read for n entries.
        size_t n = std::min(kBlock, in.size() - pos);
        if (scalar) bank_run_scalar(st, in.data() + pos, masks, n);
        else bank_run(st, in.data() + pos, masks, n);
        bool restart = key_timer_block(kt, masks, n, take_key, &sink);
        // Counted in whole blocks: a block that reports restart sets it to 0, and each other block
        // adds its n. With 80-sample blocks, 480 is reached at the sixth block in a row without a
        // restart, which is the 60 ms limit.
        since_valid = restart ? 0 : since_valid + n;
        if (kt.key != 0 && since_valid >= 480) take_key(&sink);
    }
    // Input can end with a key still open, before six quiet blocks have passed; without this call
    // that key would be missing from the result.
    take_key(&sink);
    return keys;
}

// Events without begin set are ignored, so a key enters the string once, when it starts.
void take_std(void* arg, const std_event& ev) {
    if (ev.begin) static_cast<std::string*>(arg)->push_back(ev.key);
}

std::string run_std(const std::vector<int16_t>& in) {
    std_state st{};
    std::string keys;
    keys.reserve(128);
    for (size_t pos = 0; pos < in.size(); pos += kBlock)
        std_feed(st, in.data() + pos, std::min(kBlock, in.size() - pos), take_std, &keys);
    return keys;
}

// Keys with their start in seconds, for the verbose listing.
void take_std_timed(void* arg, const std_event& ev) {
    // The same filter as in take_std, so the listing shows the keys that were scored.
    if (!ev.begin) return;
    char item[32];
    // A start at sample 4000 prints as 0.500.
    std::snprintf(item, sizeof item, "%c@%.3f ", ev.key, static_cast<double>(ev.start) / 8000);
    *static_cast<std::string*>(arg) += item;
}
// Feeds the input in one call instead of blocks. The result carries quotes, times and spaces, so
// it is for printing and cannot be compared with an expected key string.
std::string run_std_timed(const std::vector<int16_t>& in) {
    std_state st{};
    std::string keys;
    std_feed(st, in.data(), in.size(), take_std_timed, &keys);
    return "\"" + keys + "\"";
}

// With no callback given, the receiver queues the digits it finds, and they are fetched together
// at the end. Creating and freeing the receiver happens in here, so the benchmark's time includes
// it, spread over the 76800 samples.
std::string run_spandsp(const std::vector<int16_t>& in) {
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    for (size_t pos = 0; pos < in.size(); pos += kBlock)
        dtmf_rx(rx, in.data() + pos, static_cast<int>(std::min(kBlock, in.size() - pos)));
    char buf[256];
    // One byte is held back because the terminator is written at buf[got].
    size_t got = dtmf_rx_get(rx, buf, sizeof buf - 1);
    buf[got] = '\0';
    dtmf_rx_free(rx);
    return buf;
}

void BM_ata_detector(benchmark::State& state) {
    const auto& in = stream();
    for (auto _ : state) benchmark::DoNotOptimize(run_ata(in, false));
    // Items are samples, not passes over the stream. ratio_reporter inverts the resulting rate to
    // get ns per sample, so a benchmark that leaves this out is missing from its map.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ata_detector);

// The same work with the plain integer bank, which shows what the vector path gains.
void BM_ata_detector_scalar(benchmark::State& state) {
    const auto& in = stream();
    for (auto _ : state) benchmark::DoNotOptimize(run_ata(in, true));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ata_detector_scalar);

void BM_std_detector(benchmark::State& state) {
    const auto& in = stream();
    for (auto _ : state) benchmark::DoNotOptimize(run_std(in));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_std_detector);

// main looks the results up by these function names as strings; renaming a benchmark means
// changing them there too.
void BM_spandsp_dtmf_rx(benchmark::State& state) {
    const auto& in = stream();
    for (auto _ : state) benchmark::DoNotOptimize(run_spandsp(in));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_spandsp_dtmf_rx);

// Keeps each benchmark's best time per sample (ns) over its repetitions, next to the normal
// console output. The repetitions are interleaved, so load from elsewhere on the machine hits
// both detectors alike, and the best run is the least disturbed one.
struct ratio_reporter : benchmark::ConsoleReporter {
    // The key is the bare function name, without the repetition or other suffixes, so all
    // repetitions of a benchmark meet in one entry.
    std::map<std::string, double> ns_per_sample;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // With repetitions the library also reports aggregates such as mean and standard
            // deviation; taking those as runs would spoil the minimum.
            if (r.run_type != Run::RT_Iteration) continue;
            // A run without a positive item rate is passed over, which also keeps the division
            // below from a zero.
            auto items = r.counters.find("items_per_second");
            if (items == r.counters.end() || items->second.value <= 0) continue;
            // 50 million samples per second, for example, gives 1e9 / 5e7 = 20 ns.
            double ns = 1e9 / items->second.value;
            auto [it, fresh] = ns_per_sample.emplace(r.run_name.function_name, ns);
            if (!fresh && ns < it->second) it->second = ns;
        }
        // The base class prints the usual table; without this call the console would show no
        // results.
        ConsoleReporter::ReportRuns(runs);
    }
};

// Scores per category: a trial passes when the detector reports exactly the expected keys.
// Talk-off counts the keys found where none was sent.
void score_testset(bool verbose) {
    std::vector<std::string> notes;
    const std::vector<bench::trial> set = bench::make_testset(notes);
    // Index 0 is the board's detector, 1 the standard one and 2 spandsp, here as in got and in the
    // printed columns. The three orders must stay the same.
    struct tally {
        int trials = 0;
        int pass[3] = {0, 0, 0};
        int false_keys[3] = {0, 0, 0};
        double seconds = 0;
    };
    std::deque<std::pair<std::string, tally>> rows;  // stable references while it grows
    // Finds a row by name or appends it, so rows print in the order in which the test set first
    // mentions them.
    auto row = [&](const std::string& name) -> tally& {
        for (auto& r : rows)
            if (r.first == name) return r.second;
        rows.emplace_back(name, tally{});
        return rows.back().second;
    };
    for (const bench::trial& t : set) {
        const std::string got[3] = {run_ata(t.samples, false), run_std(t.samples),
                                    run_spandsp(t.samples)};
        // A talk-off trial counts in one row. Any other trial counts twice, in the detect or
        // reject total of its category and in a row for its own case.
        std::vector<tally*> into;
        if (t.category == "talk-off") {
            into.push_back(&row(t.category));
        } else {
            into.push_back(&row(t.category + (t.expect.empty() ? " reject" : " detect")));
            // The two leading spaces are also the mark by which the printing loop hides case rows
            // unless verbose is set.
            into.push_back(&row("  " + t.category + ": " + t.name));
        }
        for (tally* x : into) {
            x->trials += 1;
            x->seconds += static_cast<double>(t.samples.size()) / 8000.0;
            for (int d = 0; d < 3; ++d) {
                x->pass[d] += got[d] == t.expect ? 1 : 0;
                // Just the surplus length counts: "55" for an expected "5" adds 1, while "6" for
                // "5" fails the trial but adds no false key.
                if (got[d].size() > t.expect.size())
                    x->false_keys[d] += static_cast<int>(got[d].size() - t.expect.size());
            }
        }
        // Lists the failures of the standard detector alone, and runs it again to get the start
        // times.
        if (verbose && got[1] != t.expect)
            std::printf("# standard: %s %s: want \"%s\" got %s\n", t.category.c_str(),
                        t.name.c_str(), t.expect.c_str(), run_std_timed(t.samples).c_str());
    }
    std::printf("\n%-46s %7s %9s %9s %9s\n", "test set (spandsp tone generator, A-law)", "trials",
                "board", "standard", "spandsp");
    for (const auto& [name, r] : rows) {
        if (name.rfind("  ", 0) == 0 && !verbose) continue;
        if (name == "talk-off") {
            char label[64];
            std::snprintf(label, sizeof label, "talk-off: false keys in %.0f s", r.seconds);
            std::printf("%-46s %7d %9d %9d %9d\n", label, r.trials, r.false_keys[0],
                        r.false_keys[1], r.false_keys[2]);
            continue;
        }
        std::printf("%-46s %7d %9d %9d %9d\n", name.c_str(), r.trials, r.pass[0], r.pass[1],
                    r.pass[2]);
    }
    for (const std::string& n : notes) std::printf("note: %s\n", n.c_str());
    std::printf("\n");
}

// The recording of the tool's test (tests/data/dtmf_keys.alaw and .ulaw): spandsp's DTMF
// generator keys kRecordingKeys, 70 ms on and 90 ms off at -10 dBm0, over a little noise.
constexpr char kRecordingKeys[] = "2580#*A7";
// Writes the same samples in both laws as headerless files of one byte per sample, with 200 ms of
// lead and tail around the keys. Returns the program's exit status.
int write_recording(const std::string& dir) {
    dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
    dtmf_tx_set_level(tx, -10, 0);
    dtmf_tx_set_timing(tx, 70, 90);
    dtmf_tx_put(tx, kRecordingKeys, -1);
    std::vector<int16_t> s(1600, 0);
    int16_t buf[160];
    int got;
    while ((got = dtmf_tx(tx, buf, 160)) > 0) s.insert(s.end(), buf, buf + got);
    s.insert(s.end(), 1600, 0);
    dtmf_tx_free(tx);
    // Added after the silence is in place, so the noise covers the pauses, lead and tail too. The
    // seed is fixed, so the recording can be made again identically.
    awgn_state_t* n = awgn_init_dbm0(nullptr, 5, -45);
    for (int16_t& v : s) v = static_cast<int16_t>(std::clamp(v + awgn(n), -32768, 32767));
    awgn_free(n);
    for (const char* law : {"alaw", "ulaw"}) {
        const std::string path = dir + "/dtmf_keys." + law;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            std::perror(path.c_str());
            return 1;
        }
        for (int16_t v : s) std::fputc(law[0] == 'a' ? linear_to_alaw(v) : linear_to_ulaw(v), f);
        std::fclose(f);
        std::printf("%s: %zu samples, keys %s\n", path.c_str(), s.size(), kRecordingKeys);
    }
    return 0;
}

}  // namespace

// The order matters: the vector path is checked against the scalar one first, then come the
// scores, and the timing last, so no figure is printed for a bank that computes something else.
int main(int argc, char** argv) {
    const auto& in = stream();
    // Same results as the plain integer definition before anything is timed.
    {
        // The scalar bank takes the stream in one call and the vector bank in blocks, so equality
        // also shows that splitting the input changes nothing. The final states are compared as
        // well as the masks.
        bank_state a{}, b{};
        std::vector<uint8_t> ma(in.size()), mb(in.size());
        bank_run_scalar(a, in.data(), ma.data(), in.size());
        for (size_t pos = 0; pos < in.size(); pos += kBlock)
            bank_run(b, in.data() + pos, mb.data() + pos, std::min(kBlock, in.size() - pos));
        if (ma != mb || std::memcmp(&a, &b, sizeof a) != 0) {
            std::fprintf(stderr, "vector path differs from the scalar definition\n");
            return 1;
        }
    }
    bool quality_only = false, verbose = false;
    // The program's own flags are taken out here, and argv[0] stays in. With --verbose alone argc
    // is therefore 1 again, and the default repetitions below still apply.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quality") == 0) quality_only = true;
        else if (std::strcmp(argv[i], "--verbose") == 0) verbose = true;
        else if (std::strcmp(argv[i], "--write-recording") == 0 && i + 1 < argc) return write_recording(argv[i + 1]);
        else rest.push_back(argv[i]);
    }
    argc = static_cast<int>(rest.size());
    argv = rest.data();
    score_testset(verbose);
    if (quality_only) return 0;
    std::string ours = run_ata(in, false), theirs = run_spandsp(in);
    std::printf("stream: %zu samples; ata keys %zu \"%.32s...\"; spandsp keys %zu \"%.32s...\"\n",
                in.size(), ours.size(), ours.c_str(), theirs.size(), theirs.c_str());

    // Without arguments: ten interleaved repetitions of each.
    std::vector<char*> args(argv, argv + argc);
    // Writable arrays, since the argument list holds char*; they must live until Initialize has
    // read them.
    char reps[] = "--benchmark_repetitions=10";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (argc == 1) {
        args.push_back(reps);
        args.push_back(interleave);
    }
    int nargs = static_cast<int>(args.size());
    benchmark::Initialize(&nargs, args.data());
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& t = reporter.ns_per_sample;
    // A benchmark filter can leave either one out; without both there is no ratio to print, and a
    // lookup would give 0 as the divisor.
    if (t.count("BM_ata_detector") && t.count("BM_spandsp_dtmf_rx")) {
        std::printf("best ns per sample: board %.3f, board scalar %.3f, standard %.3f, "
                    "spandsp dtmf_rx %.3f\n",
                    t["BM_ata_detector"], t["BM_ata_detector_scalar"], t["BM_std_detector"],
                    t["BM_spandsp_dtmf_rx"]);
        std::printf("ratio to spandsp: board %.3f, standard %.3f (goal: standard <= 1)\n",
                    t["BM_ata_detector"] / t["BM_spandsp_dtmf_rx"],
                    t["BM_std_detector"] / t["BM_spandsp_dtmf_rx"]);
    }
    return 0;
}
