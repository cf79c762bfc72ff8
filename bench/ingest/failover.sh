#!/usr/bin/env bash
# Ingest on a Patroni cluster in synchronous mode (packaging/ha: three PostgreSQL 15 nodes, one
# etcd, as documented, lease ttl 10 s) beside a single durable PostgreSQL, in one run:
#   1. agentsim against telvora on each (AGENTS agents x STREAMS entries + EVENTS events per batch,
#      CLIENTS sending threads, SECONDS_PER_RUN seconds, ROUNDS alternations): batches/s and p99,
#      so the cost of waiting for the synchronous standby shows;
#   2. the write gap agents see (the longest time without an accepted batch) through a
#      `patronictl switchover` and through a kill -9 of the primary's Patroni and postmaster, each
#      GAP_ROUNDS times (default 3), with the median. The killed node is started again and rejoins
#      (pg_rewind) before the next round.
# Both clusters are durable (fsync on), in a temporary folder, on their own ports, stopped by PID.
# Needs: patroni, etcd-server, haproxy, PostgreSQL 15, built telvora and agentsim. Prints figures;
# never fails on a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
telvora=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
agentsim=${AGENTSIM_BIN:-$root/build/tools/agentsim/agentsim}
agents=${AGENTS:-50}
streams=${STREAMS:-20}
events=${EVENTS:-5}
clients=${CLIENTS:-8}
seconds=${SECONDS_PER_RUN:-15}
rounds=${ROUNDS:-2}
gap_rounds=${GAP_ROUNDS:-3}
# shellcheck source=../../scripts/patroni-lib.sh
source "$root/scripts/patroni-lib.sh"

for tool in patroni etcd haproxy; do
  command -v "$tool" >/dev/null || { echo "falta $tool (make deps)" >&2; exit 1; }
done
[ -x "$telvora" ] && [ -x "$agentsim" ] || { echo "faltan telvora o agentsim (make build)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/telvora-bench-failover.XXXXXX)
chmod 755 "$tmp"
[[ $(id -u) -eq 0 ]] && chown postgres "$tmp"
server_pid=
cleanup() {
  set +e
  [[ -n "$server_pid" ]] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; }
  ha_stop
  "$root/scripts/pg.sh" stop "$tmp/single/data" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Ports below the ephemeral range (see tests/scripts/pg_failover_test.sh).
busy() { (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
first=27400
while busy "$first" || busy $((first + 11)) || busy $((first + 21)) || busy $((first + 40)) ||
  busy $((first + 45)); do
  first=$((first + 50))
done
single_port=$((first + 45)) port=$((first + 40))

env -u TELVORA_PG_FAST "$root/scripts/pg.sh" start "$tmp/single/data" "$single_port"
single_db=$("$root/scripts/pg.sh" app "$tmp/single/data" "$single_port")
ha_init "$tmp/ha" "$first"
ha_start
ha_app
ha_wait_sync 60
pg=("${HA_PG_PORTS[@]}")
ha_db="postgres://hub_app:$HA_APP_PW@127.0.0.1:${pg[0]},127.0.0.1:${pg[1]},127.0.0.1:${pg[2]}/telvora?sslmode=disable&target_session_attrs=read-write"

start_server() { # start_server DSN (with its query part, if any)
  local dsn=$1
  dsn="$dsn$([[ "$dsn" == *\?* ]] && echo '&' || echo '?')pool_max_conns=$clients"
  "$telvora" serve -db "$dsn" -notify=false -listen "127.0.0.1:$port" >"$tmp/telvora.log" 2>&1 &
  server_pid=$!
  ha_wait_for 30 "telvora" curl -sf -m 1 "http://127.0.0.1:$port/healthz"
}
stop_server() {
  kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  server_pid=
}
# The same fleet on both: enrolled once in each database, the tokens kept per cluster.
for side in single ha; do
  db=$([[ $side == single ]] && echo "$single_db" || echo "$ha_db")
  "$agentsim" -enroll "$agents" -db "$db" -tenant bench -telvora "$telvora" \
    -save-tokens "$tmp/$side.tokens" -duration 0s >/dev/null
done
sim() { # sim SIDE DURATION [OUT]: one agentsim run against the running server
  "$agentsim" -tokens-file "$tmp/$1.tokens" -url "http://127.0.0.1:$port" -streams "$streams" \
    -events "$events" -threads "$clients" -duration "$2" -timeout 5s >"${3:-$tmp/sim.out}" 2>&1 || true
}
figures() { # batches/s p99 of an agentsim report
  printf '%s %s\n' "$(sed -n 's/^rate=\([0-9.]*\).*/\1/p' "$1")" \
    "$(sed -nE 's/.*p99=([0-9.]+)ms.*/\1/p' "$1")"
}

echo "ingest: $agents agentes x $streams estados + $events eventos por lote, $clients hilos, ${seconds} s por corrida"
printf '%-6s %-32s %12s %10s\n' "ronda" "base" "batches/s" "p99 ms"
for ((round = 1; round <= rounds; round++)); do
  for side in single ha; do
    start_server "$([[ $side == single ]] && echo "$single_db" || echo "$ha_db")"
    sim "$side" 2s /dev/null  # every stream row exists before the measured run
    sim "$side" "${seconds}s"
    stop_server
    read -r rate p99 < <(figures "$tmp/sim.out")
    label=$([[ $side == single ]] && echo "PostgreSQL solo (fsync on)" || echo "Patroni, standby sincrónico")
    printf '%-6s %-32s %12s %10s\n' "$round" "$label" "$rate" "$p99"
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# One fault while the fleet sends; sets gap to the longest write gap in ms. Not run in a
# subshell: a node started again here must be known to ha_stop.
gap_of() { # gap_of switchover|kill
  "$agentsim" -tokens-file "$tmp/ha.tokens" -url "http://127.0.0.1:$port" -streams "$streams" \
    -events "$events" -threads "$clients" -duration 120s -timeout 5s >"$tmp/gap.out" 2>&1 &
  local sim_pid=$!
  sleep 3
  if [[ $1 == switchover ]]; then
    ha_switchover >/dev/null
  else
    ha_kill_primary
  fi
  sleep 2
  ha_wait_for 60 "un primario" ha_primary
  sleep 3
  kill -TERM "$sim_pid" 2>/dev/null
  wait "$sim_pid" || true
  gap=$(sed -n 's/^gap=\([0-9.]*\)ms.*/\1/p' "$tmp/gap.out")
  if [[ $1 == kill ]]; then
    ha_start_node "$HA_KILLED"
  fi
  ha_wait_sync 60
}
ttl=$(sed -n 's/^    ttl: //p' "$tmp/ha/node1.yml")
((gap_rounds > 0)) || exit 0
start_server "$ha_db"
for fault in switchover kill; do
  gaps=()
  for ((round = 1; round <= gap_rounds; round++)); do
    gap_of "$fault"
    gaps+=("$gap")
  done
  label=$([[ $fault == switchover ]] && echo "patronictl switchover" || echo "kill -9 del primario (ttl $ttl s)")
  printf 'hueco de escritura, %-32s mediana %8s ms  (corridas: %s)\n' "$label" "$(median "${gaps[@]}")" "${gaps[*]}"
done
stop_server
