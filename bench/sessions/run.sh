#!/usr/bin/env bash
# The session lookup's cost on every dashboard request: /api/me (the guard and the smallest
# handler, so the lookup is most of the request) and the page shell, answered by two builds of
# telvora in turn on one database, side by side: BEFORE_BIN (a build whose sessions are held in
# memory, e.g. of the commit before they moved to the store) and TELVORA_BIN (this build). The
# sessions table holds 20,000 sessions of 1,000 users besides the one measured, as at the bound.
# wrk at 8 connections and at 1, ROUNDS rounds (default 2) alternating the builds. Run it on a
# durable cluster (fsync on). Needs: wrk, curl, psql, the two builds, the application role's DSN
# in URL form in TELVORA_DB (or /tmp/telvora-dev/dsn). Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
after=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
before=${BEFORE_BIN:-}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}
port=${TELVORA_PORT:-18095}
duration=${DURATION:-10s}
rounds=${ROUNDS:-2}
name=telvora_sessionsbench

for tool in wrk curl psql; do
  command -v "$tool" >/dev/null || { echo "falta $tool" >&2; exit 1; }
done
[ -x "$after" ] || { echo "falta $after" >&2; exit 1; }
[ -x "$before" ] || { echo "falta BEFORE_BIN (el binario de antes, con sesiones en memoria)" >&2; exit 1; }
[[ "$db" == postgres*://* ]] || { echo "falta TELVORA_DB en forma de URL" >&2; exit 1; }
bench_db=$(sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$name#" <<<"$db")

work=$(mktemp -d)
server=
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
cleanup() {
  stop_server
  psql "$db" -q -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

psql "$db" -q -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" -c "CREATE DATABASE $name" 2>/dev/null
"$after" user-add -db "$bench_db" -pass bench-password-1 bench-admin >/dev/null
psql "$bench_db" -q <<'SQL'
INSERT INTO users (username, pass_hash, role)
SELECT 'other-' || i, 'x', 'viewer' FROM generate_series(1, 1000) i;
INSERT INTO sessions (token_hash, user_id, expires_at)
SELECT encode(sha256(convert_to(u.username || '-' || s, 'UTF8')), 'hex'), u.id,
       now() + interval '6 hours' + s * interval '1 second'
  FROM users u, generate_series(1, 20) s
 WHERE u.username LIKE 'other-%';
ANALYZE sessions;
ANALYZE users;
SQL

base="http://127.0.0.1:$port"
start_server() {  # $1 = binary
  "$1" serve -db "$bench_db" -listen "127.0.0.1:$port" -notify=false >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    curl -fs "$base/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
    -d '{"username":"bench-admin","password":"bench-password-1"}' "$base/api/login" |
    awk -F'[=;]' 'tolower($1) ~ /^set-cookie: tv_session/ {print $2}')
  [ -n "$cookie" ] || { echo "no hubo sesión" >&2; cat "$work/server.log" >&2; exit 1; }
}

# wrk prints latencies with their unit; bring them to milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[^m]s$/) n *= 1000; printf "%.3f", n }'; }
measure() {  # $1 = build label, $2 = path, $3 = Accept header
  local eight one
  eight=$(wrk -t2 -c8 -d"$duration" --latency -H "Cookie: tv_session=$cookie" -H "Accept: $3" "$base$2")
  one=$(wrk -t1 -c1 -d"$duration" --latency -H "Cookie: tv_session=$cookie" -H "Accept: $3" "$base$2")
  printf '%-7s %-8s %10s %9s %9s %11s %11s\n' "$1" "$2" \
    "$(awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$eight")" \
    "$(to_ms "$(awk '/^ +50%/ {print $2}' <<<"$eight")")" \
    "$(to_ms "$(awk '/^ +99%/ {print $2}' <<<"$eight")")" \
    "$(to_ms "$(awk '/^ +50%/ {print $2}' <<<"$one")")" \
    "$(to_ms "$(awk '/^ +99%/ {print $2}' <<<"$one")")"
}

printf '%-7s %-8s %10s %9s %9s %11s %11s\n' build path 'req/s@8' p50_ms@8 p99_ms@8 p50_ms@1 p99_ms@1
for round in $(seq "$rounds"); do
  for build in before after; do
    binary=$before
    [ "$build" = after ] && binary=$after
    start_server "$binary"
    measure "$build" /api/me application/json
    measure "$build" / text/html
    stop_server
  done
done
echo "(before: sessions in memory and a check that the user still exists on /api/ requests;"
echo " after: one lookup of the token's hash joined with its user, on every guarded request)"
