#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets of tests/fuzz with clang (in build-fuzz/, with ASan and
# UBSan) and runs each from its committed seed corpus for a while; any crash, sanitizer report or
# broken invariant fails the run and leaves the input that caused it in build-fuzz/fuzz-crashes/.
#   scripts/fuzz.sh [seconds per target]     60 by default; make test runs it with 3
#   FUZZ_TARGETS="time_fuzz query_fuzz"      only these
# New inputs that widen coverage are kept in build-fuzz/fuzz-corpus/, so later runs go on from
# there; the committed seeds are never written to.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
jobs=${FUZZ_JOBS:-$(nproc)}

command -v clang++ >/dev/null || { echo "falta clang (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVORA_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets

targets=${FUZZ_TARGETS:-$(ls tests/fuzz/corpus)}
crashes=build-fuzz/fuzz-crashes
mkdir -p "$crashes"
failed=()
for target in $targets; do
  bin=build-fuzz/tests/fuzz/$target
  seeds=tests/fuzz/corpus/$target
  corpus=build-fuzz/fuzz-corpus/$target
  log=build-fuzz/fuzz-$target.log
  mkdir -p "$corpus"
  # -timeout: one input taking this long is a hang, and a failure.
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$crashes/$target-" "$corpus" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    printf 'fuzz %-24s ok: %s inputs in %s s\n' "$target" "${runs:-?}" "$seconds"
  else
    printf 'fuzz %-24s FALLÓ (registro: %s)\n' "$target" "$log"
    grep -E 'ERROR|SUMMARY|Test unit written|runtime error|deadly signal' "$log" | head -20 || true
    failed+=("$target")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: fallaron ${failed[*]}; las entradas están en $crashes/" >&2
  exit 1
fi
