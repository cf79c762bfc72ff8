#!/usr/bin/env bash
# Peak memory of telvora serve under concurrent 30-day fleet reads: for each count in COUNTS
# (default "1 10 50"), that many GET /api/fleet?since=720h at once as the global administrator,
# the serve process's peak resident memory meanwhile, how many were answered 200 and 503 (the
# reads past the server's bound), and the slowest answer; meanwhile one agent reports every 100 ms
# and the worst of its answers is printed beside (ingest must not wait on dashboard reads).
# Usage: concurrent.sh <DSN of a database with a fleet and a user> <user> <password>. TELVORA_BIN
# chooses the binary (e.g. one built from an older commit, for the figures before).
# Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
db=${1:?DSN}
user=${2:?user}
password=${3:?password}
port=${READS_PORT:-18392}
work=$(mktemp -d)
"$bin" serve -db "$db" -listen "127.0.0.1:$port" -notify=false >"$work/serve.log" 2>&1 &
serve_pid=$!
trap 'kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.2
done
curl -fs -c "$work/jar" -H 'Content-Type: application/json' \
  -d "{\"username\":\"$user\",\"password\":\"$password\"}" "http://127.0.0.1:$port/api/login" >/dev/null
# Let the background summaries catch up first, as a running server has them.
sleep "${SETTLE:-60}"
agentsim=${AGENTSIM_BIN:-$root/build/tools/agentsim/agentsim}
printf '%6s %10s %6s %6s %12s %16s\n' reads peak_mib ok 503 slowest_s "ingest p99 ms"
for count in ${COUNTS:-1 10 50}; do
  echo 5 >"/proc/$serve_pid/clear_refs"
  probe_pid=
  if [ -n "${TOKENS_FILE:-}" ]; then
    "$agentsim" -tokens-file "$TOKENS_FILE" -url "http://127.0.0.1:$port" -streams "${STREAMS:-30}" \
      -events 1 -threads 8 -rate 50 -duration "${INGEST_SECONDS:-30}s" >"$work/ingest" 2>&1 &
    probe_pid=$!
  fi
  for ((i = 0; i < count; i++)); do
    curl -s -b "$work/jar" --compressed -o /dev/null -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:$port/api/fleet?since=720h" >"$work/read.$i" &
  done
  for job in $(jobs -p); do
    [ "$job" = "$serve_pid" ] || [ "$job" = "${probe_pid:-}" ] || wait "$job" 2>/dev/null || true
  done
  p99=-
  if [ -n "$probe_pid" ]; then
    wait "$probe_pid" 2>/dev/null || true
    p99=$(sed -nE 's/.*p99=([0-9.]+)ms.*/\1/p' "$work/ingest")
  fi
  peak=$(awk '$1 == "VmHWM:" {print int($2 / 1024)}' "/proc/$serve_pid/status")
  cat "$work"/read.* | awk -v peak="$peak" -v n="$count" -v worst="${p99:--}" \
    '{if ($1 == 200) ok++; if ($1 == 503) busy++; if ($2 > slow) slow = $2}
     END {printf "%6d %10d %6d %6d %12.2f %16s\n", n, peak, ok, busy, slow, worst}'
  rm -f "$work"/read.*
done
