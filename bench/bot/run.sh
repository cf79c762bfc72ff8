#!/usr/bin/env bash
# The Telegram bot: updates handled per second by one poller (each a group command answered from
# the store) and the time from a /estado update to its sendMessage, against the fake Bot API on
# loopback and the fleet of bench/reads/seed.sql (2,000 streams, 1.5 million events).
# Needs: psql, a built build/bench/bot/bot_bench (TELVORA_BENCH=ON) and the application role's
# DSN in URL form in TELVORA_DB (or /tmp/telvora-dev/dsn); the role needs CREATEDB.
# REUSE=1 keeps an existing seeded database. UPDATES sets the commands per kind (default 200).
# Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${BOT_BENCH_BIN:-$root/build/bench/bot/bot_bench}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}
name=telvora_botbench

command -v psql >/dev/null || { echo "falta psql (apt-get install postgresql-client)" >&2; exit 1; }
[ -x "$bench" ] || { echo "falta $bench (cmake -DTELVORA_BENCH=ON)" >&2; exit 1; }
[[ "$db" == postgres*://* ]] || { echo "falta TELVORA_DB en forma de URL" >&2; exit 1; }
bench_db=$(sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$name#" <<<"$db")

if [ "${REUSE:-0}" != 1 ] || ! psql "$bench_db" -Atc "SELECT 1 FROM tenants LIMIT 1" >/dev/null 2>&1; then
  psql "$db" -q -c "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name" 2>/dev/null
  psql "$bench_db" -q -f "$root/internal/hub/pgstore/schema.sql" >/dev/null 2>&1
  psql "$bench_db" -q -f "$root/bench/reads/seed.sql" >/dev/null 2>&1
fi

"$bench" "$bench_db" "${UPDATES:-200}"
