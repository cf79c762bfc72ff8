#!/usr/bin/env bash
# Ingest throughput: agentsim posting to telvora (200 agents x 50 heartbeat entries + 10 events per
# batch), beside PostgreSQL alone running the statements telvora sends for one batch (the token
# lookup with the agent's binding, the agent's row with the tenant setting, the heartbeat upsert
# and the event insert), sent by pgbench pipelined (the whole batch in one round trip, one
# implicit transaction); then once as telvora sends them (the lookup a round trip ahead of the
# rest) and once a round trip per statement (one statement per entry, in BEGIN .. COMMIT).
# Needs: pgbench, psql, built telvora and agentsim, a DSN in TELVORA_DB (or /tmp/telvora-dev/dsn)
# whose role may CREATEDB. Prints figures; never fails on a time.
#
# telvora and pgbench pipelined take turns ROUNDS times (default 2). Both clients run at nice
# CLIENT_NICE (default 19), so that on a busy machine the load generator yields first. Beside each
# rate, the CPU each side spent per batch: the client, the telvora process and the backends of the
# benchmark's database (sampled from /proc every quarter second); the client's share of those; and
# how many cores everything else on the machine kept busy meanwhile (other processes, and the
# cluster's own shared processes such as the WAL writer), which is the noise both sides share.
# agentsim's first report of each agent starts every stream (an event per stream), so a telvora
# run carries AGENTS heavier batches that pgbench's alike batches do not; the longer the run
# (SECONDS_PER_RUN, default 20), the less they weigh.
#
#   run.sh notify   the same telvora runs with notifications off and on side by side instead: the
#                   notifier observes every batch (its alert rows stored with the batch) and sends
#                   its alerts to one channel on the fake Bot API (tests/support fakebot), with
#                   -notify-for 0s and -notify-group 1s so that it works all along; then on again
#                   with 1,000 of the fleet's streams down all along (an outage), and pgbench
#                   pipelined. ROUNDS (default 2) alternations of the four.
set -euo pipefail

mode=${1:-pg}

root=$(cd "$(dirname "$0")/../.." && pwd)
telvora=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
agentsim=${AGENTSIM_BIN:-$root/build/tools/agentsim/agentsim}
agents=${AGENTS:-200}
streams=${STREAMS:-50}
events=${EVENTS:-10}
clients=${CLIENTS:-8}
seconds=${SECONDS_PER_RUN:-20}
port=${TELVORA_PORT:-18092}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}
fakebot=${FAKEBOT_BIN:-$root/build/tests/support/fakebot}
rounds=${ROUNDS:-2}

for tool in pgbench psql; do
  command -v "$tool" >/dev/null || { echo "falta $tool (apt-get install postgresql-client)" >&2; exit 1; }
done
[ -x "$telvora" ] || { echo "falta el binario $telvora" >&2; exit 1; }
[ -x "$agentsim" ] || { echo "falta el binario $agentsim" >&2; exit 1; }
[ -n "$db" ] || { echo "falta TELVORA_DB" >&2; exit 1; }
if [ "$mode" = notify ]; then
  [ -x "$fakebot" ] || { echo "falta el binario $fakebot" >&2; exit 1; }
fi
case "$db" in
  postgres://* | postgresql://*) ;;
  *) echo "TELVORA_DB debe ser una URL postgres://" >&2; exit 1 ;;
esac

# A database of its own, dropped at the end.
name="bench_ingest_$$"
bench_db=$(printf '%s' "$db" | sed -E "s#^(postgres(ql)?://[^/]*)/[^?]*#\1/$name#")
[[ "$bench_db" == *"/$name"* ]] || bench_db="${db%%\?*}/$name"
work=$(mktemp -d)
server_pid=
fakebot_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$fakebot_pid" ] && kill "$fakebot_pid" 2>/dev/null && wait "$fakebot_pid" 2>/dev/null || true
  psql "$db" -qc "DROP DATABASE IF EXISTS $name WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
psql "$db" -qc "CREATE DATABASE $name" >/dev/null

# The server's database pool matches pgbench's client count.
server_db="$bench_db$([[ "$bench_db" == *\?* ]] && echo '&' || echo '?')pool_max_conns=$clients"
start_server() { # start_server SERVE_OPTIONS...
  "$telvora" serve -db "$server_db" -listen "127.0.0.1:$port" "$@" >"$work/telvora.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q escuchando "$work/telvora.log" 2>/dev/null && break
    sleep 0.1
  done
}
stop_server() {
  kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  server_pid=
}
start_server -notify=false

echo "enrolando $agents agentes..."
"$agentsim" -enroll "$agents" -db "$bench_db" -tenant bench -telvora "$telvora" \
  -save-tokens "$work/tokens" -duration 0s >/dev/null
# pgbench addresses the same agents by number: give them predictable ids while nothing refers
# to them yet, and tokens it can derive from the number (so that it looks the agent up by its
# token hash, as telvora does). agentsim posts with the same tokens, agent n with the n-th line.
bench_token="encode(sha256(convert_to('bench-agent-' || n, 'UTF8')), 'hex')"
psql "$bench_db" -qc "UPDATE probes p SET id = ('00000000-0000-0000-0000-' || lpad(r.n::text, 12, '0'))::uuid,
    token_hash = encode(sha256(convert_to($bench_token, 'UTF8')), 'hex')
  FROM (SELECT id, row_number() OVER (ORDER BY name) AS n FROM probes) r WHERE p.id = r.id" >/dev/null
psql "$bench_db" -Atc "SELECT $bench_token FROM generate_series(1, $agents) AS n ORDER BY n" \
  >"$work/tokens"
# A first round creates every stream row, so the measured run updates them as a running fleet
# does.
"$agentsim" -tokens-file "$work/tokens" -url "http://127.0.0.1:$port" -streams "$streams" \
  -events "$events" -threads "$clients" -batches "$agents" -duration 1h >/dev/null


tenant=$(psql "$bench_db" -Atc "SELECT id FROM tenants WHERE name = 'bench'")

# The statements the store sends for one batch, with the entries as literal arrays. The token
# lookup and the agent's row are telvora's own statements.
probe="('00000000-0000-0000-0000-' || lpad((:a)::text, 12, '0'))::uuid"
token_hash="encode(sha256(convert_to(encode(sha256(convert_to('bench-agent-' || (:a)::text, 'UTF8')), 'hex'), 'UTF8')), 'hex')"
list() { # list FORMAT COUNT: a text[] literal of COUNT formatted items
  local out="" i
  for ((i = 0; i < $2; i++)); do out+="${out:+,}\"$(printf "$1" "$i")\""; done
  printf "'{%s}'" "$out"
}
sources=$(list 'src-%03d' "$streams")
names=$(list 'Canal %d' "$streams")
uris=$(list 'udp://239.10.0.%d:1234' "$streams")
healths=$(list 'RECEIVING' "$streams")
mbps=$(list '4.5' "$streams")
event_sources=$(list 'src-%03d' "$events")
event_kinds=$(list 'transition' "$events")
event_from=$(list 'RECEIVING' "$events")
event_to=$(list 'DEGRADED' "$events")
event_detail=$(list 'PCR fuera de tolerancia %d ms' "$events")
event_category=$(list 'pcr_timing' "$events")
event_numbers=$(list '%d' "$events")

resolve_sql="SELECT p.id::text, t.id::text, p.name, t.name, p.machine_id, p.machine_macs, p.bind_required
  FROM probes p JOIN tenants t ON t.id = p.tenant_id
 WHERE p.token_hash = $token_hash AND p.revoked_at IS NULL;"
touch_sql="WITH touched AS (
    UPDATE probes
       SET last_seen_at = now(),
           agent_version = CASE WHEN 'bench'::text = '' THEN agent_version ELSE 'bench'::text END,
           agent_version_at = CASE WHEN 'bench'::text = '' THEN agent_version_at ELSE now() END
     WHERE id = $probe AND revoked_at IS NULL
    RETURNING tenant_id)
SELECT set_config('app.current_tenant', tenant_id::text, true) FROM touched;"
upsert_sql="INSERT INTO streams (tenant_id, probe_id, source_id, name, uri, health, mbps, updated_at)
SELECT (:tenant)::uuid, $probe, s.source_id, s.name, s.uri, s.health, s.mbps, now()
  FROM unnest($sources::text[], $names::text[], $uris::text[], $healths::text[], $mbps::float8[])
       AS s(source_id, name, uri, health, mbps)
    ON CONFLICT (probe_id, source_id) DO UPDATE
   SET name = EXCLUDED.name, uri = EXCLUDED.uri, health = EXCLUDED.health, mbps = EXCLUDED.mbps, updated_at = now();"
insert_sql="INSERT INTO events (tenant_id, probe_id, source_id, kind, from_state, to_state, detail, category, at, mbps, cc_errors, lost_estimate)
SELECT (:tenant)::uuid, $probe, e.source_id, e.kind, e.from_state, e.to_state, e.detail, e.category,
       clock_timestamp() + e.position * interval '1 microsecond', e.mbps, e.cc_errors, e.lost_estimate
  FROM unnest($event_sources::text[], $event_kinds::text[], $event_from::text[], $event_to::text[],
              $event_detail::text[], $event_category::text[], $event_numbers::float8[],
              $event_numbers::bigint[], $event_numbers::bigint[])
       WITH ORDINALITY AS e(source_id, kind, from_state, to_state, detail, category, mbps, cc_errors, lost_estimate, position)
 ORDER BY e.position
    ON CONFLICT (probe_id, source_id, at, kind) DO NOTHING;"
one_line() { printf '%s\n' "$1" | tr '\n' ' '; echo; }

# Pipelined: the whole batch up to one sync point, which the server runs as one implicit
# transaction, as telvora sends it (telvora needs the token's answer before it reads the body,
# so it sends the lookup a round trip ahead).
{
  echo "\\set a random(1, $agents)"
  echo "\\startpipeline"
  one_line "$resolve_sql"
  one_line "$touch_sql"
  one_line "$upsert_sql"
  one_line "$insert_sql"
  echo "\\endpipeline"
} >"$work/pipeline.sql"

# As telvora sends them: the lookup, then the rest once its answer is back (two round trips).
{
  echo "\\set a random(1, $agents)"
  echo "\\startpipeline"
  one_line "$resolve_sql"
  echo "\\endpipeline"
  echo "\\startpipeline"
  one_line "$touch_sql"
  one_line "$upsert_sql"
  one_line "$insert_sql"
  echo "\\endpipeline"
} >"$work/lookup_then_pipeline.sql"

{
  echo "\\set a random(1, $agents)"
  one_line "$resolve_sql"
  echo "BEGIN;"
  one_line "$touch_sql"
  for ((i = 0; i < streams; i++)); do
    echo "INSERT INTO streams (tenant_id, probe_id, source_id, name, uri, health, mbps, updated_at) VALUES ((:tenant)::uuid, $probe, 'src-$(printf %03d "$i")', 'Canal $i', 'udp://239.10.0.$i:1234', 'RECEIVING', 4.5, now()) ON CONFLICT (probe_id, source_id) DO UPDATE SET name = EXCLUDED.name, uri = EXCLUDED.uri, health = EXCLUDED.health, mbps = EXCLUDED.mbps, updated_at = now();"
  done
  for ((i = 0; i < events; i++)); do
    echo "INSERT INTO events (tenant_id, probe_id, source_id, kind, from_state, to_state, detail, category, at, mbps, cc_errors, lost_estimate) VALUES ((:tenant)::uuid, $probe, 'src-$(printf %03d "$i")', 'transition', 'RECEIVING', 'DEGRADED', 'PCR fuera de tolerancia $i ms', 'pcr_timing', clock_timestamp(), $i, $i, $i) ON CONFLICT (probe_id, source_id, at, kind) DO NOTHING;"
  done
  echo "COMMIT;"
} >"$work/per_statement.sql"

# CPU accounting, in clock ticks: the client (agentsim or pgbench, at the client priority), the
# telvora process, the backends of the benchmark's database, and the whole machine.
ticks_per_second=$(getconf CLK_TCK)
process_ticks() { # process_ticks PID: its own CPU ticks, 0 when it is gone
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}
machine_ticks() { # busy ticks of all cores: user, nice, system, irq, softirq, steal
  awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat
}
# The /proc stat files of the backends of the benchmark's database, whose process title is
# "postgres: ROLE DATABASE ..." (with the cluster's name after "postgres: " when it has one).
backend_stats() {
  pgrep -f "^postgres: ([^ ]+: )?[^ ]+ $name " | sed 's#.*#/proc/&/stat#' | tr '\n' ' ' || true
}
# Lines "pid ticks" for those files (default: the backends there are now). A backend may end
# between the two looks; the others are read all the same.
backend_ticks() {
  local stats=${1-$(backend_stats)}
  [ -n "$stats" ] || return 0
  # shellcheck disable=SC2086
  { cat $stats 2>/dev/null || true; } | awk '{print $1, $14 + $15}'
}
# Samples the backends' ticks every quarter second into FILE until killed (looking for new
# backends every other second); a backend that ends between two samples loses at most its last
# quarter second.
sampler_pid=
start_sampler() {
  (
    round=0
    while :; do
      ((round++ % 8 == 0)) && stats=$(backend_stats)
      backend_ticks "$stats" || true
      sleep 0.25
    done
  ) >"$1" 2>/dev/null &
  sampler_pid=$!
}
stop_sampler() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null && wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=
}
# backends_used BEFORE SAMPLES: ticks the backends spent since BEFORE (a backend_ticks snapshot).
backends_used() {
  awk 'FILENAME == ARGV[1] {before[$1] = $2; next}
       {if ($2 > last[$1]) last[$1] = $2}
       END {for (p in last) total += last[p] - before[p]; print total + 0}' "$1" "$2"
}
client_nice=${CLIENT_NICE:-19}
# run_client OUTPUT COMMAND...: runs a client at the client priority, its output into OUTPUT;
# prints the CPU ticks it used.
run_client() {
  local output=$1
  shift
  (nice -n "$client_nice" "$@" >"$output" 2>&1 || true; awk '{print $16 + $17}' "/proc/$BASHPID/stat")
}
per_batch_ms() { # per_batch_ms TICKS RATE
  awk -v t="$1" -v r="$2" -v hz="$ticks_per_second" -v s="$seconds" \
    'BEGIN { if (r > 0) printf "%.2f", t / hz * 1000 / (r * s); else printf "-" }'
}
# cpu_columns RATE CLIENT SERVER BACKENDS MACHINE: the CPU columns of a row: ms per batch of the
# client, the server and the backends, the client's share of the three, and the cores the rest of
# the machine kept busy.
cpu_columns() {
  awk -v r="$1" -v c="$2" -v s="$3" -v p="$4" -v m="$5" -v hz="$ticks_per_second" -v secs="$seconds" '
    function ms(t) { return r > 0 ? sprintf("%.2f", t / hz * 1000 / (r * secs)) : "-" }
    BEGIN {
      mine = c + s + p; other = m - mine; if (other < 0) other = 0
      printf "%s %s %s %s %.2f\n", ms(c), (s == "-" ? "-" : ms(s)), ms(p),
        (mine > 0 ? sprintf("%.0f%%", 100 * c / mine) : "-"), other / hz / secs
    }'
}

# Writes "batches/s p50_ms p99_ms cli srv pg share others" for one agentsim run against the
# server into $work/result.
telvora_run() {
  start_server -notify=false
  local server_before machine_before client server machine rate
  backend_ticks >"$work/backends.before"
  server_before=$(process_ticks "$server_pid")
  machine_before=$(machine_ticks)
  start_sampler "$work/backends.samples"
  client=$(run_client "$work/agentsim.out" "$agentsim" -tokens-file "$work/tokens" \
    -url "http://127.0.0.1:$port" -streams "$streams" -events "$events" -threads "$clients" \
    -duration "${seconds}s" -seed 2)
  backend_ticks >>"$work/backends.samples"
  server=$(($(process_ticks "$server_pid") - server_before))
  machine=$(($(machine_ticks) - machine_before))
  stop_sampler
  stop_server
  rate=$(awk '/^rate=/ {sub("rate=", "", $1); print $1}' "$work/agentsim.out")
  printf '%s %s %s %s\n' "${rate:-0}" \
    "$(sed -nE 's/.*p50=([0-9.]+)ms.*/\1/p' "$work/agentsim.out")" \
    "$(sed -nE 's/.*p99=([0-9.]+)ms.*/\1/p' "$work/agentsim.out")" \
    "$(cpu_columns "${rate:-0}" "$client" "$server" \
      "$(backends_used "$work/backends.before" "$work/backends.samples")" "$machine")" \
    >"$work/result"
}

# The same for one pgbench run over a script (no server: its column is "-").
pgbench_run() {
  local client machine machine_before tps
  rm -f "$work"/pgbench_log.*
  backend_ticks >"$work/backends.before"
  machine_before=$(machine_ticks)
  start_sampler "$work/backends.samples"
  client=$(cd "$work" && run_client "$work/pgbench.out" pgbench -n -M extended -c "$clients" \
    -j 2 -T "$seconds" -D tenant="$tenant" -l -f "$1" "$bench_db")
  machine=$(($(machine_ticks) - machine_before))
  stop_sampler
  tps=$(awk '/^tps = / {print $3}' "$work/pgbench.out" | tail -1)
  if [ -z "$tps" ]; then
    cat "$work/pgbench.out" >&2
    echo "0 0 0 - - - - -" >"$work/result"
    return
  fi
  local columns
  columns=$(cpu_columns "$tps" "$client" - \
    "$(backends_used "$work/backends.before" "$work/backends.samples")" "$machine")
  cat "$work"/pgbench_log.* | awk '{print $3 / 1000}' | sort -n |
    awk -v tps="$tps" -v cols="$columns" \
      '{v[NR] = $1} END {printf "%.1f %.2f %.2f %s\n", tps, v[int(NR * 0.5) + 1], v[int(NR * 0.99) + 1], cols}' \
      >"$work/result"
}

if [ "$mode" = notify ]; then
  stop_server
  # One Telegram channel for the fleet's tenant, on the fake Bot API.
  "$fakebot" >"$work/fakebot.port" 2>"$work/fakebot.log" &
  fakebot_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/fakebot.port" ] && break
    sleep 0.1
  done
  bot_url="http://127.0.0.1:$(head -1 "$work/fakebot.port")"
  psql "$bench_db" -q >/dev/null <<SQL
BEGIN;
SELECT set_config('app.current_tenant', '$tenant', true);
INSERT INTO notify_channels (tenant_id, kind, target, secret, label)
VALUES ('$tenant', 'telegram', '-1001000000001', '123456789:AAbench_token_for_the_fake_bot_api', 'bench');
COMMIT;
SQL
  # Prints "batches/s p50_ms p99_ms" for one agentsim run (extra agentsim options in SIM_EXTRA)
  # against a server started with the options.
  measure() {
    TELVORA_TELEGRAM_API="$bot_url" start_server "$@"
    # shellcheck disable=SC2086
    "$agentsim" -tokens-file "$work/tokens" -url "http://127.0.0.1:$port" -streams "$streams" \
      -events "$events" -threads "$clients" -duration "${seconds}s" -seed 2 ${SIM_EXTRA:-} \
      >"$work/agentsim.out" || true
    stop_server
    printf '%s %s %s\n' "$(awk '/^rate=/ {sub("rate=", "", $1); print $1}' "$work/agentsim.out")" \
      "$(sed -nE 's/.*p50=([0-9.]+)ms.*/\1/p' "$work/agentsim.out")" \
      "$(sed -nE 's/.*p99=([0-9.]+)ms.*/\1/p' "$work/agentsim.out")"
  }
  alert_rows() {
    psql "$bench_db" -Atc "SELECT set_config('app.admin', 'on', false)" \
      -c "SELECT (SELECT count(*) FROM alert_tracked) || ' seguidas, ' ||
                 (SELECT count(*) FROM notify_outbox) || ' mensajes en la bandeja'" | tail -1
  }
  off_rates=()
  on_rates=()
  outage_rates=()
  pipe_rates=()
  down=$(( (1000 + agents - 1) / agents ))
  printf '%-8s %-34s %12s %10s %10s\n' "ronda" "" "batches/s" "p50 ms" "p99 ms"
  for ((round = 1; round <= rounds; round++)); do
    read -r rate p50 p99 < <(measure -notify=false)
    off_rates+=("$rate")
    printf '%-8s %-34s %12s %10s %10s\n' "$round" "-notify=false" "$rate" "$p50" "$p99"
    read -r rate p50 p99 < <(measure -notify-for 0s -notify-group 1s)
    on_rates+=("$rate")
    printf '%-8s %-34s %12s %10s %10s\n' "$round" "avisos (fake Bot API)" "$rate" "$p50" "$p99"
    read -r rate p50 p99 < <(SIM_EXTRA="-down $down" measure -notify-for 0s -notify-group 1s)
    outage_rates+=("$rate")
    printf '%-8s %-34s %12s %10s %10s\n' "$round" "avisos, $((down * agents)) streams caídos" "$rate" "$p50" "$p99"
    pgbench_run pipeline.sql
    read -r rate p50 p99 _ <"$work/result"
    pipe_rates+=("$rate")
    printf '%-8s %-34s %12s %10s %10s\n' "$round" "pgbench, pipeline" "$rate" "$p50" "$p99"
  done
  echo "filas de avisos al terminar: $(alert_rows)"
  sent=$(curl -s "$bot_url/_control/calls?method=sendMessage" | grep -o '"method":"sendMessage"' | wc -l)
  echo "mensajes recibidos por el Bot API falso: $sent"
  awk -v off="${off_rates[*]}" -v on="${on_rates[*]}" -v out="${outage_rates[*]}" \
      -v pipe="${pipe_rates[*]}" 'BEGIN {
    n = split(off, a, " "); split(on, b, " "); split(out, c, " "); split(pipe, d, " ")
    for (i = 1; i <= n; i++) { so += a[i]; sn += b[i]; sc += c[i]; sp += d[i] }
    if (so > 0) printf "con avisos / sin avisos (suma de %d rondas): %.3f\n", n, sn / so
    if (so > 0) printf "con avisos y el corte / sin avisos: %.3f\n", sc / so
    if (sp > 0) printf "con avisos / pgbench pipeline: %.3f\n", sn / sp
    if (sp > 0) printf "con avisos y el corte / pgbench pipeline: %.3f\n", sc / sp
  }'
  exit 0
fi

# telvora and PostgreSQL pipelined take turns, ROUNDS times, so that whatever else the machine
# does weighs on both alike; the ratio is that of their summed rates.
stop_server
row() { printf '%-6s %-34s %10s %8s %8s %8s %8s %8s %7s %7s\n' "$@"; }
echo "agentes=$agents entradas=$streams eventos=$events clientes=$clients ${seconds}s por corrida, clientes con nice $client_nice"
echo "carga al empezar: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) núcleos)"
row ronda "" batches/s "p50 ms" "p99 ms" "cpu cli" "cpu srv" "cpu pg" "cli/cpu" "otros"
row "" "" "" "" "" "ms/lote" "ms/lote" "ms/lote" "" "núcleos"
sim_rates=()
pipe_rates=()
for ((round = 1; round <= rounds; round++)); do
  telvora_run
  read -r rate p50 p99 cli srv pg share others <"$work/result"
  sim_rates+=("$rate")
  row "$round" "telvora (HTTP, agentsim)" "$rate" "$p50" "$p99" "$cli" "$srv" "$pg" "$share" "$others"
  pgbench_run pipeline.sql
  read -r rate p50 p99 cli srv pg share others <"$work/result"
  pipe_rates+=("$rate")
  row "$round" "pgbench, pipeline" "$rate" "$p50" "$p99" "$cli" "$srv" "$pg" "$share" "$others"
done
pgbench_run lookup_then_pipeline.sql
read -r rate p50 p99 cli srv pg share others <"$work/result"
row "" "pgbench, lookup, then pipeline" "$rate" "$p50" "$p99" "$cli" "$srv" "$pg" "$share" "$others"
pgbench_run per_statement.sql
read -r each_rate p50 p99 cli srv pg share others <"$work/result"
row "" "pgbench, round trip per statement" "$each_rate" "$p50" "$p99" "$cli" "$srv" "$pg" "$share" "$others"
echo "carga al terminar: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v s="${sim_rates[*]}" -v p="${pipe_rates[*]}" -v e="$each_rate" 'BEGIN {
  n = split(s, a, " "); split(p, b, " ")
  for (i = 1; i <= n; i++) { ss += a[i]; sp += b[i]; r = b[i] > 0 ? a[i] / b[i] : 0
    printf "telvora / pgbench pipeline, ronda %d: %.2f\n", i, r }
  if (sp > 0) printf "telvora / pgbench pipeline (suma de %d rondas): %.2f\n", n, ss / sp
  if (e > 0) printf "pgbench pipeline / per statement: %.2f\n", sp / n / e
  if (e > 0) printf "telvora / pgbench per statement: %.2f\n", ss / n / e
}'
