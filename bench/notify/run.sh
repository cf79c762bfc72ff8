#!/usr/bin/env bash
# The notifier: Observe per 50-entry batch with 2,000 tracked alerts, and one flush of 2,000 due
# alerts over 100 tenants and 200 channels against a fake Bot API on loopback. Needs a built
# build/bench/notify/notify_bench (TELVORA_BENCH=ON). Prints figures; never fails on a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${NOTIFY_BENCH_BIN:-$root/build/bench/notify/notify_bench}
[ -x "$bench" ] || { echo "falta $bench (cmake -DTELVORA_BENCH=ON)" >&2; exit 1; }
"$bench" --benchmark_min_time=1
# With a database (TELVORA_BENCH_DB): the same flush of 2,000 alerts with the state and the outbox
# in PostgreSQL, and what it asks of the store.
if [ -n "${TELVORA_BENCH_DB:-}" ]; then
  "${FLUSH_PG_BENCH_BIN:-$root/build/bench/notify/flush_pg_bench}" "$TELVORA_BENCH_DB"
fi
