#!/usr/bin/env bash
# The dashboard in a real browser on the seeded read-benchmark fleet (bench/reads/seed.sql: 2,000
# streams, 1.5 million events over 30 days, and seed_stream.sql's one stream of 10,000 changes),
# as the global administrator: first draw, the switch to the 30-day window until drawn, and the
# bytes and time of each kind of poll at 30 days; then Lighthouse's figures (layout shift,
# performance, accessibility, best practices) on this fleet and on the demo fleet.
# Needs: chromium, npm (tests/browser's packages are installed when missing), psql, curl, a built
# build/cmd/telvora/telvora and the application role's DSN in URL form in TELVORA_DB (or
# /tmp/telvora-dev/dsn). The seeded database
# telvora_readsbench is used as it is, or seeded first when missing (as bench/reads/run.sh does).
# RUNS sets the number of page loads (default 3). Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}
port=${BROWSER_BENCH_PORT:-18395}
runs=${RUNS:-3}
name=telvora_readsbench
user=browser-bench-root
password=clave-de-banco-de-navegador

for tool in psql curl node; do
  command -v "$tool" >/dev/null || { echo "falta $tool" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "falta $bin" >&2; exit 1; }
[ -e "${CHROMIUM:-/usr/bin/chromium}" ] || { echo "falta chromium (scripts/deps.sh)" >&2; exit 1; }
# The browser tests' npm packages, exactly as locked, as the test run installs them.
[ -d "$root/tests/browser/node_modules/playwright-core" ] || (cd "$root/tests/browser" && npm ci --no-audit --no-fund)
[[ "$db" == postgres*://* ]] || { echo "falta TELVORA_DB en forma de URL" >&2; exit 1; }
bench_db=$(sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$name#" <<<"$db")

if ! psql "$bench_db" -Atc "SELECT 1 FROM tenants LIMIT 1" >/dev/null 2>&1; then
  psql "$db" -q -c "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name" 2>/dev/null
  psql "$bench_db" -q -f "$root/internal/hub/pgstore/schema.sql" >/dev/null 2>&1
  psql "$bench_db" -q -f "$root/bench/reads/seed.sql" >/dev/null 2>&1
  psql "$bench_db" -q -f "$root/bench/reads/seed_stream.sql" >/dev/null 2>&1
fi

work=$(mktemp -d)
serve_pid=
cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The user may exist from an earlier run; serve applies the schema itself.
"$bin" user-add -db "$bench_db" -pass "$password" "$user" >/dev/null 2>&1 || true
"$bin" serve -db "$bench_db" -listen "127.0.0.1:$port" >"$work/serve.log" 2>&1 &
serve_pid=$!
for _ in $(seq 1 150); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.2
done
curl -fs "http://127.0.0.1:$port/healthz" >/dev/null || { cat "$work/serve.log" >&2; exit 1; }

echo "load: $(uptime)"
node "$root/bench/browser/dashboard.js" "http://127.0.0.1:$port" "$user" "$password" "$runs"
# Lighthouse (pinned in bench/browser/package.json) on this fleet and on the browser tests' demo
# fleet, which runs on a database of its own on the same server.
[ -d "$root/bench/browser/node_modules/lighthouse" ] || (cd "$root/bench/browser" && npm ci --no-audit --no-fund)
node "$root/bench/browser/lighthouse.js" "http://127.0.0.1:$port" "$user" "$password" "seeded fleet (2,001 streams)"
TELVORA_TEST_DB=$db TELVORA_BIN=$bin node "$root/bench/browser/lighthouse.js" --demo
printf 'serve resident after the runs: %d MiB\n' $(($(awk '$1 == "VmRSS:" {print $2}' "/proc/$serve_pid/status") / 1024))
