#!/usr/bin/env bash
# Login protection under a flood of wrong passwords: the cost of one bcrypt check, how many checks
# a flood gets through (at most two run at once), and /healthz throughput beside the flood compared
# with /healthz alone, for a flood from one address and from 1,000 addresses (X-Forwarded-For
# through a trusted proxy). Needs: wrk, curl, psql, a built telvora, the application role's DSN in
# URL form in TELVORA_DB (or /tmp/telvora-dev/dsn). Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
telvora=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}
port=${TELVORA_PORT:-18093}
duration=${DURATION:-10}
name=telvora_loginbench

for tool in wrk curl psql; do
  command -v "$tool" >/dev/null || { echo "falta $tool" >&2; exit 1; }
done
[[ "$db" == postgres*://* ]] || { echo "falta TELVORA_DB en forma de URL" >&2; exit 1; }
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

# One check: a wrong password for a real user (each from its own address, so no delay applies).
costs=()
for i in $(seq 7); do
  costs+=("$(curl -s -o /dev/null -w '%{time_total}' -H "X-Forwarded-For: 192.0.2.$i" \
    -H 'Content-Type: application/json' -d '{"username":"admin","password":"nope"}' "$base/api/login")")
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
wrk.headers["Content-Type"] = "application/json"
setup = function(thread) table.insert(threads, thread) end
init = function() counter = 0; s401 = 0; s429 = 0 end
request = function()
  counter = counter + 1
  local n = counter % addresses
  local forwarded = "10." .. math.floor(n / 65536) .. "." .. (math.floor(n / 256) % 256) .. "." .. (n % 256)
  return wrk.format(nil, nil, {["X-Forwarded-For"] = forwarded})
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
  wrk -t1 -c32 -d"${duration}s" "$base/healthz" | awk '/Requests\/sec/ {print $2}'
}

alone=$(healthz_rps)
printf 'bcrypt check (median of 7 logins): %s ms; two at a time allow at most %.0f checks/s\n' \
  "$bcrypt_ms" "$(awk -v ms="$bcrypt_ms" 'BEGIN {print 2000 / ms}')"
printf '%-16s %12s %12s %7s %12s %12s\n' flood healthz_rps alone ratio checks/s refused/s
for addresses in 1 1000; do
  ADDRESSES=$addresses wrk -t1 -c16 -d"$((duration + 2))s" -s "$work/flood.lua" "$base/api/login" \
    >"$work/flood.out" 2>&1 &
  flood=$!
  sleep 1
  during=$(healthz_rps)
  wait "$flood" || true
  read -r _ checked _ refused _ seconds < <(grep '^checked' "$work/flood.out")
  ratio=$(awk -v a="$during" -v b="$alone" 'BEGIN { printf "%.2f", a / b }')
  printf '%-16s %12s %12s %7s %12.1f %12.1f\n' "$addresses address(es)" "$during" "$alone" "$ratio" \
    "$(awk -v n="$checked" -v s="$seconds" 'BEGIN {print n / s}')" \
    "$(awk -v n="$refused" -v s="$seconds" 'BEGIN {print n / s}')"
done
echo "lockout lines logged: $(grep -c 'demasiados intentos' "$work/server.log" || true)"
