// What recording a call costs the event loop: the add that call control makes (a copy into
// the queue), and the write that the timer makes later (one transaction on the store file).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/call_log.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

namespace {

using namespace ata;

// A store file of its own: ATA_BENCH_DIR (default /tmp; point it at the board's flash).
struct bench_store {
    std::string dir, db;
    bench_store() {
        const char* base = std::getenv("ATA_BENCH_DIR");
        dir = std::string(base != nullptr ? base : "/tmp") + "/ata-bench-XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        db = dir + "/syscfg.db";
        log_set_level(1);
        use_manual_clock(1767225600);
        const char* error = nullptr;
        if (syscfg_open(db.c_str(), &error) != 0 || call_log_open() != 0) std::abort();
    }
    ~bench_store() {
        call_log_close();
        syscfg_close();
        for (const char* s : {"", "-wal", "-shm"}) ::unlink((db + s).c_str());
        ::rmdir(dir.c_str());
    }
};

call_record sample(int i) {
    call_record r;
    r.start = 1767225600 + i;
    r.line = i % 4;
    r.direction = i % 2 == 0 ? call_direction::gsm_to_voip : call_direction::voip_to_gsm;
    r.caller.assign("+447700900123");
    r.called.assign("801");
    r.answered = r.start + 5;
    r.duration = 65;
    r.end = call_end::answered;
    return r;
}

// The cost inside call control. The queue is emptied outside the timing every 32 adds.
void BM_call_log_add(benchmark::State& state) {
    bench_store s;
    const call_record r = sample(1);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call_log_add(r));
        if (++n == 32) {
            state.PauseTiming();
            call_log_flush();
            n = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_call_log_add);

// The same when the add also arms the write timer (the first record of a pass).
void BM_call_log_add_arming(benchmark::State& state) {
    bench_store s;
    const call_record r = sample(1);
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call_log_add(r));
        framework_reset();  // disarms the timer, so the next add arms it again
        if (++n == 32) {
            state.PauseTiming();
            call_log_flush();
            n = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_call_log_add_arming);

// The later pass of the loop: writing N queued records in one transaction, the table kept
// at its limit of rows.
void BM_call_log_write(benchmark::State& state) {
    bench_store s;
    const int batch = static_cast<int>(state.range(0));
    for (int i = 0; i < CALL_LOG_KEEP; i += 32) {
        for (int k = 0; k < 32; ++k) call_log_add(sample(i + k));
        call_log_flush();
    }
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < batch; ++k) call_log_add(sample(++i));
        state.ResumeTiming();
        if (call_log_flush() != batch) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_call_log_write)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
