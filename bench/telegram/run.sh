#!/usr/bin/env bash
# Alert sending through the Telegram client to a fake Bot API on loopback: 4 threads sharing one
# client, messages per second and latency, with connection reuse on and off side by side; then
# sends that fail although the fake got them (closed without an answer, answered late), and sends
# that cross a peer closing an idle connection (what never repeating a send costs). Needs a
# built build/bench/telegram/telegram_bench (TELVORA_BENCH=ON). Prints figures; never fails on a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${TELEGRAM_BENCH_BIN:-$root/build/bench/telegram/telegram_bench}
[ -x "$bench" ] || { echo "falta $bench (cmake -DTELVORA_BENCH=ON)" >&2; exit 1; }
"$bench" -threads "${THREADS:-4}" -seconds "${SECONDS_PER_MODE:-5}"
