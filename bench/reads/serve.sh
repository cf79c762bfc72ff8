#!/usr/bin/env bash
# The dashboard's reads through the binary on the seeded fleet (run.sh builds it): for each
# request, as the global administrator, the answer's time and size and the peak resident memory
# of telvora serve while it ran; then serve's resident memory a minute after the last one.
# Usage: serve.sh <seeded database DSN>. Needs curl and a built build/cmd/telvora/telvora.
# Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
db=${1:?DSN de la base sembrada}
port=${READS_SERVE_PORT:-18391}
password=clave-de-banco-de-pruebas
work=$(mktemp -d)
trap 'kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$bin" user-add -db "$db" -pass "$password" reads-bench-root >/dev/null 2>&1 || true
TELVORA_DB=$db "$bin" serve -listen "127.0.0.1:$port" >"$work/serve.log" 2>&1 &
serve_pid=$!
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.2
done
curl -fs -c "$work/jar" -H 'Content-Type: application/json' \
  -d "{\"username\":\"reads-bench-root\",\"password\":\"$password\"}" \
  "http://127.0.0.1:$port/api/login" >/dev/null

kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$serve_pid/status"; }

# PASSES=n asks for every request n times (the first read of an hour also derives the current
# day's summaries up to that hour; later ones find them).
printf '%-34s %8s %10s %9s\n' request seconds bytes peak_mib
for pass in $(seq 1 "${PASSES:-1}"); do
[ "$pass" = 1 ] || echo "# pass $pass"
for target in '/api/fleet?since=24h' '/api/fleet?since=720h' '/api/trend?days=7' \
  '/api/trend?days=30' '/api/incidents?since=24h' '/api/incidents?since=168h' \
  '/api/incidents?since=720h&limit=100' '/api/incidents?since=720h'; do
  echo 5 >"/proc/$serve_pid/clear_refs"
  read -r seconds bytes < <(curl -s -b "$work/jar" --compressed -o /dev/null \
    -w '%{time_total} %{size_download}\n' "http://127.0.0.1:$port$target")
  printf '%-34s %8s %10s %9d\n' "$target" "$seconds" "$bytes" $(($(kib VmHWM) / 1024))
done
done
sleep 60
printf 'resident a minute after the last read: %d MiB\n' $(($(kib VmRSS) / 1024))
