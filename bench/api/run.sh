#!/usr/bin/env bash
# The dashboard endpoints over the seeded read-side fleet (2,000 streams, 30 days of events; the same
# database as bench/reads), with wrk at 8 connections, beside the store call alone (reads_bench), so
# the HTTP and JSON/CSV/HTML overhead shows. Needs: wrk, curl, psql, built telvora and
# build/bench/reads/reads_bench (TELVORA_BENCH=ON), the application role's DSN in URL form in
# TELVORA_DB (or /tmp/telvora-dev/dsn). Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
telvora=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
bench=${READS_BENCH_BIN:-$root/build/bench/reads/reads_bench}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}
port=${TELVORA_PORT:-18094}
duration=${DURATION:-10s}
name=telvora_readsbench
tenant=tenant-03

for tool in wrk curl psql; do
  command -v "$tool" >/dev/null || { echo "falta $tool" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "falta $bench (cmake -DTELVORA_BENCH=ON)" >&2; exit 1; }
[[ "$db" == postgres*://* ]] || { echo "falta TELVORA_DB en forma de URL" >&2; exit 1; }
bench_db=$(sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$name#" <<<"$db")

if ! psql "$bench_db" -Atc "SELECT 1 FROM tenants LIMIT 1" >/dev/null 2>&1; then
  psql "$db" -q -c "CREATE DATABASE $name" 2>/dev/null
  psql "$bench_db" -q -f "$root/internal/hub/pgstore/schema.sql" >/dev/null 2>&1
  psql "$bench_db" -q -f "$root/bench/reads/seed.sql" >/dev/null 2>&1
fi

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

psql "$bench_db" -q -c "DELETE FROM users WHERE username = 'bench-admin'" >/dev/null
"$telvora" user-add -db "$bench_db" -pass bench-password-1 bench-admin >/dev/null
"$telvora" serve -db "$bench_db" -listen "127.0.0.1:$port" -notify=false >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
base="http://127.0.0.1:$port"
cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"bench-admin","password":"bench-password-1"}' "$base/api/login" |
  awk -F'[=;]' 'tolower($1) ~ /^set-cookie: tv_session/ {print $2}')

store_out=$("$bench" "$bench_db" "$tenant")
store_ms() { awk -v op="$1" '$1 == op && $2 == "admin" {print $3}' <<<"$store_out"; }

month=$(date +%Y-%m)
printf '%-40s %9s %9s %9s %11s %10s %9s\n' endpoint req/s@8 p50_ms p99_ms one_req_ms store_ms overhead
# wrk prints latencies with their unit; bring them to milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[^m]s$/) n *= 1000; printf "%.1f", n }'; }
measure() {  # $1 = path, $2 = store operation
  local eight one rps p50 p99 single store
  eight=$(wrk -t2 -c8 -d"$duration" --timeout 60s --latency -H "Cookie: tv_session=$cookie" "$base$1")
  # One connection: the time of one request alone, to set beside the store call alone.
  one=$(wrk -t1 -c1 -d"$duration" --timeout 60s --latency -H "Cookie: tv_session=$cookie" "$base$1")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$eight")
  p50=$(to_ms "$(awk '/^ +50%/ {print $2}' <<<"$eight")")
  p99=$(to_ms "$(awk '/^ +99%/ {print $2}' <<<"$eight")")
  single=$(to_ms "$(awk '/^ +50%/ {print $2}' <<<"$one")")
  store=$(store_ms "$2")
  awk -v path="$1" -v rps="$rps" -v p50="$p50" -v p99="$p99" -v one="$single" -v store="$store" \
    'BEGIN { printf "%-40s %9.1f %9s %9s %11s %10s %8.0f%%\n", path, rps, p50, p99, one, store,
             (store > 0 ? (one - store) / store * 100 : 0) }'
}
measure "/api/fleet" fleet_24h
measure "/api/trend?days=30" trend_30d
measure "/api/report.csv" fleet_24h
measure "/report?tenant=$tenant&month=$month" sla_month
echo "(overhead: one request alone on one connection, over the store call alone, as administrator)"
