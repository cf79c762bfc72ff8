#!/usr/bin/env bash
# Login protection under a flood of wrong passwords: the cost of one bcrypt check, how many checks
# a flood gets through (at most two logins hold a check at once, and the checks run one after
# another at idle priority), and /healthz and ingest throughput beside the flood compared with
# each alone, for a flood from one address and from 1,000 addresses (X-Forwarded-For through a
# trusted proxy). Ingest is agentsim's fleet (AGENTS agents, 20 streams and 2 events per batch,
# 4 connections). Alone and beside the flood take turns ROUNDS times (default 2). Every client
# (the flood, the /healthz load and the fleet) runs at nice CLIENT_NICE (default 19), as in
# bench/ingest, so that the clients share the two cores among themselves alike in every
# configuration and what is measured is the server's share. Needs: wrk,
# curl, psql, built telvora and agentsim, the application role's DSN in URL form in TELVORA_DB
# (or /tmp/telvora-dev/dsn). Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
telvora=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
agentsim=${AGENTSIM_BIN:-$root/build/tools/agentsim/agentsim}
agents=${AGENTS:-50}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}
port=${TELVORA_PORT:-18093}
duration=${DURATION:-10}
rounds=${ROUNDS:-2}
client_nice=${CLIENT_NICE:-19}
name=telvora_loginbench

for tool in wrk curl psql; do
  command -v "$tool" >/dev/null || { echo "falta $tool" >&2; exit 1; }
done
[[ "$db" == postgres*://* ]] || { echo "falta TELVORA_DB en forma de URL" >&2; exit 1; }
[ -x "$agentsim" ] || { echo "falta el binario $agentsim" >&2; exit 1; }
bench_db=$(sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$name#" <<<"$db")

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  psql "$db" -q -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

psql "$db" -q -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" -c "CREATE DATABASE $name" 2>/dev/null
"$telvora" user-add -db "$bench_db" -pass bench-password-1 admin >/dev/null

"$telvora" serve -db "$bench_db" -listen "127.0.0.1:$port" -notify=false \
  -trusted-proxies 127.0.0.1 >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
base="http://127.0.0.1:$port"

# A fleet for the ingest figures; a first round binds every agent and creates its stream rows.
"$agentsim" -enroll "$agents" -db "$bench_db" -tenant bench -telvora "$telvora" \
  -save-tokens "$work/tokens" -duration 0s >/dev/null
fleet() { # fleet AGENTSIM_OPTIONS...
  nice -n "$client_nice" "$agentsim" -tokens-file "$work/tokens" -url "$base" -streams 20 \
    -events 2 -threads 4 "$@"
}
fleet -batches "$agents" -duration 1h >/dev/null

# One check: a wrong password for a real user (each from its own address, so no delay applies,
# and a second apart, so that each finds the checking thread rested).
costs=()
for i in $(seq 7); do
  costs+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Forwarded-For: 192.0.2.$i" \
    -H 'Content-Type: application/json' -d '{"username":"admin","password":"nope"}' "$base/api/login")")
  sleep 1
done
bcrypt_ms=$(printf '%s\n' "${costs[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)] * 1000}')

cat >"$work/flood.lua" <<'LUA'
local addresses = tonumber(os.getenv("ADDRESSES") or "1")
-- A fixed pause per request keeps the flood at about 16 connections x 1000 / pause per second, so
-- what is measured is the login path's cost, not the client's share of the two cores.
local pause = tonumber(os.getenv("FLOOD_PAUSE_MS") or "10")
delay = function() return pause end
local threads = {}
wrk.method = "POST"
wrk.body = '{"username":"admin","password":"wrong"}'
setup = function(thread) table.insert(threads, thread) end
init = function() counter = 0; s401 = 0; s429 = 0 end
request = function()
  counter = counter + 1
  local n = counter % addresses
  local forwarded = "10." .. math.floor(n / 65536) .. "." .. (math.floor(n / 256) % 256) .. "." .. (n % 256)
  -- These headers replace wrk.headers: without the content type the login is refused (415)
  -- before any check.
  return wrk.format(nil, nil, {["Content-Type"] = "application/json", ["X-Forwarded-For"] = forwarded})
end
response = function(status)
  if status == 401 then s401 = s401 + 1 elseif status == 429 then s429 = s429 + 1 end
end
done = function(summary)
  local checked, refused = 0, 0
  for _, thread in ipairs(threads) do
    checked = checked + thread:get("s401")
    refused = refused + thread:get("s429")
  end
  io.write(string.format("checked %d refused %d seconds %.1f\n", checked, refused,
                         summary.duration / 1e6))
end
LUA

healthz_rps() {
  nice -n "$client_nice" wrk -t1 -c32 -d"${duration}s" "$base/healthz" |
    awk '/Requests\/sec/ {print $2}'
}

ingest_rate() {
  fleet -duration "${duration}s" -seed 2 | awk '/^rate=/ {sub("rate=", "", $1); print $1}'
}

# Alone and beside the flood take turns ROUNDS times for each flood, so that whatever else the
# machine does weighs on both alike; each ratio is that of the summed rates.
printf 'bcrypt check (median of 7 logins): %s ms; clients at nice %s\n' "$bcrypt_ms" "$client_nice"
printf '%-16s %5s %11s %9s %6s %9s %8s %6s %9s %9s\n' flood round healthz/s alone ratio ingest/s \
  alone ratio checks/s refused/s
for addresses in 1 1000; do
  sums="0 0 0 0"
  for ((round = 1; round <= rounds; round++)); do
    healthz_alone=$(healthz_rps)
    ingest_alone=$(ingest_rate)
    ADDRESSES=$addresses nice -n "$client_nice" wrk -t1 -c16 -d"$((2 * duration + 3))s" \
      -s "$work/flood.lua" "$base/api/login" >"$work/flood.out" 2>&1 &
    flood=$!
    sleep 1
    healthz=$(healthz_rps)
    ingest=$(ingest_rate)
    wait "$flood" || true
    read -r _ checked _ refused _ seconds < <(grep '^checked' "$work/flood.out")
    awk -v a="$addresses" -v n="$round" -v h="$healthz" -v ha="$healthz_alone" -v i="$ingest" \
      -v ia="$ingest_alone" -v c="$checked" -v r="$refused" -v s="$seconds" 'BEGIN {
      printf "%-16s %5d %11.0f %9.0f %6.2f %9.1f %8.1f %6.2f %9.1f %9.1f\n", a " address(es)", n,
        h, ha, (ha > 0 ? h / ha : 0), i, ia, (ia > 0 ? i / ia : 0), c / s, r / s }'
    sums=$(awk -v s="$sums" -v h="$healthz" -v ha="$healthz_alone" -v i="$ingest" \
      -v ia="$ingest_alone" 'BEGIN { split(s, t, " "); print t[1] + h, t[2] + ha, t[3] + i, t[4] + ia }')
  done
  awk -v a="$addresses" -v s="$sums" -v n="$rounds" 'BEGIN { split(s, t, " ")
    printf "%-16s %5s %11s %9s %6.2f %9s %8s %6.2f\n", a " address(es)", "suma", "", "",
      (t[2] > 0 ? t[1] / t[2] : 0), "", "", (t[4] > 0 ? t[3] / t[4] : 0) }'
done
echo "lockout lines logged: $(grep -c 'demasiados intentos' "$work/server.log" || true)"
