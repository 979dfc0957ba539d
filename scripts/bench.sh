#!/bin/sh
# Builds the benchmarks (preset "bench", Release) and runs them: the DTMF detectors (scores on
# the test set, then cost per sample) and the interval timer's precision. Extra arguments go to
# the DTMF benchmark, e.g. --quality (scores only) or --benchmark_filter=std.
set -eu
cd "$(dirname "$0")/.."
cmake --preset bench
cmake --build --preset bench --target bench_dtmf bench_tick
./build/bench/bench/bench_dtmf "$@"
exec ./build/bench/bench/bench_tick
