#!/usr/bin/env bash
# make test: build, start a throwaway PostgreSQL cluster, run every test, stop what was started.
#   TELVORA_SKIP_SLOW=1 leaves out the tests labelled slow; TELVORA_SKIP_SANITIZE=1 the sanitizer run;
#   TELVORA_ONLY_SANITIZE=1 runs the sanitizer build alone; TELVORA_SKIP_FUZZ=1 leaves out the short
#   fuzzing run (a few seconds per libFuzzer target, when clang is there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

tmp=$(mktemp -d /tmp/telvora-test.XXXXXX)
chmod 755 "$tmp"
[[ $(id -u) -eq 0 ]] && chown postgres "$tmp"
cleanup() {
  scripts/pg.sh stop "$tmp/data" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=55432
while (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null; do port=$((port + 1)); done
TELVORA_PG_FAST=1 scripts/pg.sh start "$tmp/data" "$port"
export TELVORA_TEST_DB
TELVORA_TEST_DB=$(scripts/pg.sh app "$tmp/data" "$port")

# The browser tests' npm packages, exactly as locked.
(cd tests/browser && npm ci --no-audit --no-fund)

ctest_args=(--output-on-failure -j "$jobs" --timeout 600)
[[ "${TELVORA_SKIP_SLOW:-}" == 1 ]] && ctest_args+=(-LE slow)

if [[ "${TELVORA_ONLY_SANITIZE:-}" != 1 ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j "$jobs"
  (cd build && ctest "${ctest_args[@]}")
fi

# Every fuzz target from its seeds for a few seconds: a parser that crashes fails the run.
if [[ "${TELVORA_SKIP_FUZZ:-}" != 1 && "${TELVORA_ONLY_SANITIZE:-}" != 1 ]] && command -v clang++ >/dev/null; then
  FUZZ_JOBS=$jobs scripts/fuzz.sh 3
fi

if [[ "${TELVORA_SKIP_SANITIZE:-}" != 1 ]]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELVORA_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$jobs"
  (cd build-asan && ctest "${ctest_args[@]}" -LE slow)
fi
