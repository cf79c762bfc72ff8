#!/usr/bin/env bash
# The store's read side over a seeded fleet (seed.sql: 2,000 streams, 1.5 million events over 30
# days; seed_stream.sql: one more stream with 10,000 changes in those days) beside PostgreSQL alone running the same statements, as the global administrator and as a
# user of one tenant; prints each median, their ratio and the peak memory of each read.
# Needs: psql, a built build/bench/reads/reads_bench (TELVORA_BENCH=ON) and the application
# role's DSN in URL form in TELVORA_DB (or /tmp/telvora-dev/dsn); the role needs CREATEDB.
# REUSE=1 keeps an existing seeded database (its data ages: reseed for the 24-hour figures).
# Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${READS_BENCH_BIN:-$root/build/bench/reads/reads_bench}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}
name=telvora_readsbench
tenant=tenant-03

command -v psql >/dev/null || { echo "falta psql (apt-get install postgresql-client)" >&2; exit 1; }
[ -x "$bench" ] || { echo "falta $bench (cmake -DTELVORA_BENCH=ON)" >&2; exit 1; }
[[ "$db" == postgres*://* ]] || { echo "falta TELVORA_DB en forma de URL" >&2; exit 1; }
bench_db=$(sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$name#" <<<"$db")

if [ "${REUSE:-0}" != 1 ] || ! psql "$bench_db" -Atc "SELECT 1 FROM tenants LIMIT 1" >/dev/null 2>&1; then
  psql "$db" -q -c "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name" 2>/dev/null
  psql "$bench_db" -q -f "$root/internal/hub/pgstore/schema.sql" >/dev/null 2>&1
  psql "$bench_db" -q -f "$root/bench/reads/seed.sql" >/dev/null 2>&1
  psql "$bench_db" -q -f "$root/bench/reads/seed_stream.sql" >/dev/null 2>&1
fi

# reads_bench prints, per read and kind of user, the store's median time, PostgreSQL's own time
# for the statements the read sent (executing them, then also sending every row to a bare libpq
# client), the ratio to each and the peak resident memory of the process.
# The first reads derive the daily summaries; their warm-up run is not counted.
"$bench" "$bench_db" "$tenant" | grep -v '^#'
