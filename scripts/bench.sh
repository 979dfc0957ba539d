#!/bin/sh
# Builds the benchmarks (preset "bench", Release) and runs them. Extra arguments go to the
# benchmark binary, e.g. --benchmark_filter=dtmf.
set -eu
cd "$(dirname "$0")/.."
cmake --preset bench
cmake --build --preset bench --target bench_dtmf
exec ./build/bench/bench/bench_dtmf "$@"
