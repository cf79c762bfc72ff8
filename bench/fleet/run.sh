#!/usr/bin/env bash
# A fleet on one server: agentsim at N agents x 30 streams, each reporting every 5 seconds
# (N/5 batches/s, spread over the period), first with no dashboard open and then with DASHBOARDS
# administrators' dashboards polling as the page does every 15 s (the summary, the incident page,
# the problem list and one expanded agent); beside it PostgreSQL alone running the statements
# telvora sends for one such batch, pipelined by pgbench with as many clients as the server's pool,
# which is the most batches/s the database can take.
# Per row: batches/s achieved (and asked), ingest p50/p99, server CPU (cores) and peak RSS,
# PostgreSQL's CPU (cores, the benchmark database's backends), and the page's poll: bytes on the
# wire (gzip) and seconds, mean and worst, and in parentheses the answers that were not 200 (a
# read refused with 503 past the server's bound of reads at once).
# Needs: pgbench, psql, curl, built telvora and agentsim, and TELVORA_DB: the application role's
# DSN in URL form (the role may CREATEDB) on a durable cluster (fsync on).
#   FLEETS="5000 10000 20000"  DASHBOARDS=5  SECONDS_PER_RUN=30  STREAMS=30  PERIOD=5
# Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
telvora=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
agentsim=${AGENTSIM_BIN:-$root/build/tools/agentsim/agentsim}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}
fleets=${FLEETS:-5000 10000 20000}
dashboards=${DASHBOARDS:-5}
streams=${STREAMS:-30}
period=${PERIOD:-5}
seconds=${SECONDS_PER_RUN:-30}
port=${TELVORA_PORT:-18093}
password=clave-de-banco-de-flota

for tool in pgbench psql curl; do
  command -v "$tool" >/dev/null || { echo "falta $tool" >&2; exit 1; }
done
[ -x "$telvora" ] && [ -x "$agentsim" ] || { echo "faltan telvora o agentsim (cmake --build build)" >&2; exit 1; }
[[ "$db" == postgres*://* ]] || { echo "falta TELVORA_DB en forma de URL" >&2; exit 1; }
fsync=$(psql "$db" -Atc "SHOW fsync")
[ "$fsync" = on ] || echo "aviso: el cluster tiene fsync=$fsync: las cifras no son las de un cluster durable" >&2

name="bench_fleet_$$"
bench_db=$(sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$name#" <<<"$db")
work=$(mktemp -d)
server_pid=
pollers=()
cleanup() {
  for pid in "${pollers[@]+"${pollers[@]}"}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  psql "$db" -qc "DROP DATABASE IF EXISTS $name WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

ticks_per_second=$(getconf CLK_TCK)
process_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The benchmark database's backends, summed (those alive at both looks).
backend_ticks() {
  local pids
  pids=$(pgrep -f "^postgres: ([^ ]+: )?[^ ]+ $name " || true)
  local total=0
  for pid in $pids; do total=$((total + $(process_ticks "$pid"))); done
  echo "$total"
}

start_server() {
  "$telvora" serve -db "$bench_db" -listen "127.0.0.1:$port" -notify=false >"$work/telvora.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q escuchando "$work/telvora.log" 2>/dev/null && break
    sleep 0.1
  done
}
stop_server() {
  kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# One dashboard: logs in, then every 15 s asks what the page asks, all at once, and writes
# "bytes seconds" for the poll (bytes as they came on the wire, the slowest answer's time).
poller() {
  local jar=$work/jar.$1 probe=$2
  curl -fs -c "$jar" -H 'Content-Type: application/json' \
    -d "{\"username\":\"fleet-bench-$1\",\"password\":\"$password\"}" "http://127.0.0.1:$port/api/login" >/dev/null
  local base="http://127.0.0.1:$port"
  while :; do
    curl -s --no-progress-meter -b "$jar" --compressed --parallel --parallel-immediate -o /dev/null -o /dev/null -o /dev/null -o /dev/null \
      -w '%{size_download} %{time_total} %{http_code}\n' \
      "$base/api/summary?since=24h&limit=100" "$base/api/incidents?since=24h&limit=100" \
      "$base/api/streams?since=24h&limit=500&problems=1" "$base/api/streams?since=24h&limit=1000&probe=$probe" |
      awk '{bytes += $1; if ($2 > worst) worst = $2; if ($3 != 200) refused++}
           END {print bytes, worst, refused + 0}' >>"$work/polls.$1" 2>/dev/null
    sleep 15
  done
}

row() { printf '%-7s %-11s %12s %8s %8s %8s %9s %8s %10s %10s\n' "$@"; }
echo "$(nproc) núcleos; ${streams} señales por agente, un lote cada ${period} s; ${seconds} s por corrida; fsync=$fsync"
row agentes tableros "lotes/s" "p50 ms" "p99 ms" "cpu srv" "rss MiB" "cpu pg" "poll KB" "poll s"
row "" "" "(pedidos)" "" "" núcleos pico núcleos "media/máx" "media/máx"

for agents in $fleets; do
  psql "$db" -qc "DROP DATABASE IF EXISTS $name WITH (FORCE)" -c "CREATE DATABASE $name" >/dev/null
  psql "$bench_db" -q -f "$root/internal/hub/pgstore/schema.sql" >/dev/null 2>&1
  "$telvora" tenant-add -db "$bench_db" bench >/dev/null
  for ((dash = 0; dash < dashboards; dash++)); do
    "$telvora" user-add -db "$bench_db" -pass "$password" "fleet-bench-$dash" >/dev/null
  done
  # The agents with predictable ids and tokens, straight in the registry: enrolling thousands one
  # command at a time would take longer than the benchmark.
  psql "$bench_db" -q >/dev/null <<SQL
INSERT INTO probes (id, tenant_id, name, token_hash)
SELECT ('00000000-0000-0000-0000-' || lpad(n::text, 12, '0'))::uuid, t.id, 'fleet-' || lpad(n::text, 5, '0'),
       encode(sha256(convert_to('fleet-agent-' || n, 'UTF8')), 'hex')
FROM generate_series(1, $agents) n, tenants t WHERE t.name = 'bench';
SQL
  seq 1 "$agents" | sed 's/^/fleet-agent-/' >"$work/tokens"
  tenant=$(psql "$bench_db" -Atc "SELECT id FROM tenants WHERE name = 'bench'")
  start_server
  pool=$(sed -nE 's/.*hasta ([0-9]+) conexiones.*/\1/p' "$work/telvora.log")
  # A first round creates every stream row, as a running fleet has them.
  "$agentsim" -tokens-file "$work/tokens" -url "http://127.0.0.1:$port" -streams "$streams" \
    -events 0 -threads 64 -batches "$agents" -duration 1h >/dev/null
  rate=$((agents / period))
  for open in 0 "$dashboards"; do
    rm -f "$work"/polls.*
    pollers=()
    for ((dash = 0; dash < open; dash++)); do
      poller "$dash" "00000000-0000-0000-0000-$(printf %012d $((dash + 1)))" &
      pollers+=($!)
    done
    echo 5 >"/proc/$server_pid/clear_refs"
    server_before=$(process_ticks "$server_pid")
    pg_before=$(backend_ticks)
    "$agentsim" -tokens-file "$work/tokens" -url "http://127.0.0.1:$port" -streams "$streams" \
      -events 1 -threads 128 -rate "$rate" -duration "${seconds}s" -seed 2 >"$work/agentsim.out" || true
    server_used=$(($(process_ticks "$server_pid") - server_before))
    pg_used=$(($(backend_ticks) - pg_before))
    if [ "${#pollers[@]}" -gt 0 ]; then
      kill "${pollers[@]}" 2>/dev/null || true
      wait "${pollers[@]}" 2>/dev/null || true
    fi
    pollers=()
    rss=$(awk '$1 == "VmHWM:" {print int($2 / 1024)}' "/proc/$server_pid/status")
    achieved=$(awk '/^rate=/ {sub("rate=", "", $1); print $1}' "$work/agentsim.out")
    p50=$(sed -nE 's/.*p50=([0-9.]+)ms.*/\1/p' "$work/agentsim.out")
    p99=$(sed -nE 's/.*p99=([0-9.]+)ms.*/\1/p' "$work/agentsim.out")
    polls="- -"
    if [ "$open" -gt 0 ]; then
      polls=$(cat "$work"/polls.* | awk '{n++; b += $1; t += $2; r += $3; if ($1 > mb) mb = $1; if ($2 > mt) mt = $2}
        END {if (n) printf "%.0f/%.0f %.2f/%.2f(%d)", b / n / 1024, mb / 1024, t / n, mt, r; else print "- -"}')
    fi
    cores() { awk -v t="$1" -v hz="$ticks_per_second" -v s="$seconds" 'BEGIN {printf "%.2f", t / hz / s}'; }
    read -r poll_kb poll_s <<<"$polls"
    row "$agents" "$open" "${achieved:-0} ($rate)" "${p50:--}" "${p99:--}" "$(cores "$server_used")" \
      "$rss" "$(cores "$pg_used")" "$poll_kb" "$poll_s"
  done
  stop_server

  # PostgreSQL alone: the statements of one batch (token lookup, the agent's row with the tenant
  # setting, the heartbeat upsert of every stream, one event), pipelined, with the pool's clients.
  probe="('00000000-0000-0000-0000-' || lpad((:a)::text, 12, '0'))::uuid"
  list() { local out="" i; for ((i = 0; i < $2; i++)); do out+="${out:+,}\"$(printf "$1" "$i")\""; done; printf "'{%s}'" "$out"; }
  {
    echo "\\set a random(1, $agents)"
    echo "\\startpipeline"
    echo "SELECT p.id::text, t.id::text, p.name, t.name, p.machine_id, p.machine_macs, p.bind_required FROM probes p JOIN tenants t ON t.id = p.tenant_id WHERE p.token_hash = encode(sha256(convert_to('fleet-agent-' || (:a)::text, 'UTF8')), 'hex') AND p.revoked_at IS NULL;"
    echo "WITH touched AS (UPDATE probes SET last_seen_at = now(), agent_version = 'bench', agent_version_at = now() WHERE id = $probe AND revoked_at IS NULL RETURNING tenant_id) SELECT set_config('app.current_tenant', tenant_id::text, true) FROM touched;"
    echo "INSERT INTO streams (tenant_id, probe_id, source_id, name, uri, health, mbps, updated_at) SELECT (:tenant)::uuid, $probe, s.source_id, s.name, s.uri, s.health, s.mbps, now() FROM unnest($(list 'src-%03d' "$streams")::text[], $(list 'Canal %d' "$streams")::text[], $(list 'udp://239.10.0.%d:1234' "$streams")::text[], $(list RECEIVING "$streams")::text[], $(list 4.5 "$streams")::float8[]) AS s(source_id, name, uri, health, mbps) ON CONFLICT (probe_id, source_id) DO UPDATE SET name = EXCLUDED.name, uri = EXCLUDED.uri, health = EXCLUDED.health, mbps = EXCLUDED.mbps, updated_at = now();"
    echo "INSERT INTO events (tenant_id, probe_id, source_id, kind, from_state, to_state, detail, category, at) VALUES ((:tenant)::uuid, $probe, 'src-000', 'transition', 'RECEIVING', 'DEGRADED', 'PCR', 'pcr_timing', clock_timestamp()) ON CONFLICT (probe_id, source_id, at, kind) DO NOTHING;"
    echo "\\endpipeline"
  } >"$work/pipeline.sql"
  pg_before=$(backend_ticks)
  (cd "$work" && pgbench -n -M extended -c "${pool:-8}" -j 4 -T "$seconds" -D tenant="$tenant" -f pipeline.sql "$bench_db" >"$work/pgbench.out" 2>&1) || true
  tps=$(awk '/^tps = / {printf "%.1f", $3}' "$work/pgbench.out" | tail -1)
  lat=$(awk '/^latency average = / {print $4}' "$work/pgbench.out")
  row "$agents" "PostgreSQL" "${tps:-0}" "media ${lat:--}" "" "" "" "" "" ""
  awk -v a="$achieved" -v p="${tps:-0}" -v r="$rate" 'BEGIN {
    if (p > 0) printf "  telvora / PostgreSQL solo: %.2f (lo pedido, %d lotes/s, es %.2f de lo que PostgreSQL toma)\n", a / p, r, r / p }'
done
