#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each for SECONDS (default 10).
# Corpora grow under build/fuzz/corpus/<target>, seeded from fuzz/corpus/<target> when present;
# crashing inputs land in build/fuzz/artifacts/. Exits non-zero when any target fails.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
shift || true
case "$seconds" in ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2 ;; esac

# clang and libFuzzer's runtime, installed when missing (or named, where root cannot be had).
scripts/setup.sh --fuzz
# A configuration made while clang was missing keeps its "not found" compiler in the cache and
# would fail again: such a cache is dropped first.
cache=build/fuzz/CMakeCache.txt
if [ -f "$cache" ]; then
  for var in CMAKE_C_COMPILER CMAKE_CXX_COMPILER; do
    c=$(sed -n "s/^$var:[A-Z]*=//p" "$cache" | head -n 1)
    if [ -z "$c" ] || [[ "$c" == *NOTFOUND* ]] || ! command -v "$c" >/dev/null 2>&1; then
      echo "fuzz.sh: build/fuzz was configured without a usable $var ($c): configuring afresh"
      rm -rf "$cache" build/fuzz/CMakeFiles
      break
    fi
  done
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all

bin=build/fuzz/fuzz
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$bin" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' 2>/dev/null | sort)
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

mkdir -p build/fuzz/artifacts
failed=()
for t in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  echo "== $t: ${seconds}s"
  if ! "$bin/$t" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build/fuzz/artifacts/$t-" "$corpus" "${seeds[@]}" \
        > "build/fuzz/$t.log" 2>&1; then
    tail -n 40 "build/fuzz/$t.log"
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units' "build/fuzz/$t.log" || true
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds}s without a failure"
