#!/usr/bin/env bash
# telvora on a Patroni cluster (three PostgreSQL 15 nodes in synchronous mode, one etcd): one
# server finds the primary through a multi-host connection string, another through HAProxy, and
# simulated agents report to both (notifications on, a fake Bot API) through a switchover and a
# kill -9 of the primary's Patroni and postmaster. Every event of a batch answered 200 must be on
# the new primary; no valid agent is answered 401 or 500 (503 instead); ingest answers again
# within the lease ttl + 5 s; each server says once per outage that it lost the database.
#   pg_failover_test.sh <telvora> <agentsim> <fakebot>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
telvora=${1:?telvora binary}
agentsim=${2:?agentsim binary}
fakebot=${3:?fakebot binary}
# shellcheck source=../../scripts/patroni-lib.sh
source "$root/scripts/patroni-lib.sh"

# Short leases, so the test stays short: a dead primary is replaced after about 5 s.
ttl=5 loop_wait=1 retry_timeout=2
agents=8

tmp=$(mktemp -d /tmp/telvora-failover.XXXXXX)
chmod 755 "$tmp"
[[ $(id -u) -eq 0 ]] && chown postgres "$tmp"
pids=()
passed=0
cleanup() {
  set +e
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ha_stop
  if ((!passed)); then
    for log in "$tmp"/*.err "$tmp"/ha/node*.log "$tmp"/ha/patronictl.log; do
      [[ -s "$log" ]] && { echo "--- $log"; tail -n 30 "$log"; }
    done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FALLA: $*" >&2
  exit 1
}

# Below the kernel's range of ephemeral ports (32768 and up), which the many loopback connections
# of the cluster itself draw their source ports from: a port there can be taken at any moment.
busy() { (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }
first=26400
for ((;;)); do
  clash=0
  for port in $first $((first + 1)) $((first + 11)) $((first + 12)) $((first + 13)) \
    $((first + 21)) $((first + 22)) $((first + 23)) $((first + 30)) $((first + 40)) \
    $((first + 41)); do
    busy "$port" && { clash=1; break; }
  done
  ((clash)) || break
  first=$((first + 50))
done

started=$SECONDS
ha_init "$tmp/ha" "$first" "$ttl" "$loop_wait" "$retry_timeout"
ha_start
ha_haproxy
ha_app
pg=("${HA_PG_PORTS[@]}")
multi="postgres://hub_app:$HA_APP_PW@127.0.0.1:${pg[0]},127.0.0.1:${pg[1]},127.0.0.1:${pg[2]}/telvora?sslmode=disable&target_session_attrs=read-write"
proxied="postgres://hub_app:$HA_APP_PW@127.0.0.1:$HA_PROXY_PORT/telvora?sslmode=disable"

"$fakebot" >"$tmp/fakebot.port" 2>"$tmp/fakebot.err" &
pids+=($!)
ha_wait_for 10 "la API de Telegram falsa" test -s "$tmp/fakebot.port"
export TELVORA_TELEGRAM_API="http://127.0.0.1:$(cat "$tmp/fakebot.port")"

# Alerts at once and every second, and agents counted silent after 20 s: a failover, whose
# outage is shorter, must not make any look silent.
port_a=$((first + 40)) port_b=$((first + 41))
alerting=(-notify-for 0s -notify-group 1s -agent-timeout 20s)
TELVORA_TELEGRAM_TOKEN=123456789:AAbot_token_for_the_failover_test_01 \
  "$telvora" serve -db "$multi" -listen "127.0.0.1:$port_a" "${alerting[@]}" \
  >"$tmp/multi.out" 2>"$tmp/multi.err" &
pids+=($!)
pid_a=$!
"$telvora" serve -db "$proxied" -listen "127.0.0.1:$port_b" "${alerting[@]}" \
  >"$tmp/proxied.out" 2>"$tmp/proxied.err" &
pids+=($!)
pid_b=$!
for port in $port_a $port_b; do
  ha_wait_for 20 "telvora en $port" curl -sf -m 1 "http://127.0.0.1:$port/healthz"
done

# A failover promotes only the synchronous standby: the faults wait until there is one.
ha_wait_sync 30
sim() {
  "$agentsim" -url "http://127.0.0.1:$1" -enroll "$agents" -telvora "$telvora" -db "$multi" \
    -tenant "falla-$2" -streams 3 -events 2 -rate 120 -threads "$agents" -duration 120s \
    -timeout 5s -acked "$tmp/$2.acked" >"$tmp/$2.sim" 2>&1 &
  pids+=($!)
}
sim "$port_a" multi
sim_a=$!
sim "$port_b" proxied
sim_b=$!
sleep 1
# A Telegram channel for each tenant, once agentsim has enrolled its agents.
HA_DB=telvora ha_super_psql <<'SQL'
INSERT INTO notify_channels (tenant_id, kind, target, secret, label)
SELECT id, 'telegram', '-100100000000' || row_number() OVER (ORDER BY name),
       '123456789:AAbot_token_for_the_failover_test_02', 'falla'
  FROM tenants WHERE name LIKE 'falla-%';
SQL
sleep 2
sent() {
  curl -sf "$TELVORA_TELEGRAM_API/_control/calls?method=sendMessage" | grep -o '"method"' | wc -l
}
ha_switchover || fail "patronictl switchover"
ha_wait_for 20 "el primario nuevo tras el switchover" ha_primary
ha_wait_sync 30
sleep 2
ha_kill_primary
ha_wait_for $((ttl + 15)) "el primario nuevo tras el kill -9" ha_primary
sleep 1
sent_after_faults=$(sent)
sleep 3
kill -TERM "$sim_a" "$sim_b"
wait "$sim_a" || true
wait "$sim_b" || true

for side in multi proxied; do
  summary=$(cat "$tmp/$side.sim")
  echo "$side: ${summary//$'\n'/; }"
  grep -q '^sent=' <<<"$summary" || fail "$side: agentsim no terminó: $summary"
  if grep -Eq ' (401|500)=' <<<"$summary"; then
    fail "$side: agentes válidos recibieron 401 o 500 durante las fallas"
  fi
  gap=$(sed -n 's/^gap=\([0-9]*\).*/\1/p' <<<"$summary")
  ((gap < (ttl + 5) * 1000)) || fail "$side: ingest tardó $gap ms en volver (más que ttl + 5 s)"
  [[ -s "$tmp/$side.acked" ]] || fail "$side: ningún lote aceptado"
done

# Every acknowledged event is on the new primary, once.
cat "$tmp/multi.acked" "$tmp/proxied.acked" >"$tmp/all.acked"
chmod 644 "$tmp/all.acked"
report=$(HA_DB=telvora ha_super_psql -F ' ' <<SQL
CREATE TEMP TABLE acked (token_hash text, source_id text, at_us bigint, kind text);
\copy acked FROM '$tmp/all.acked'
SELECT 'agente', t.name || '/' || p.name, count(*) AS aceptados, count(e.id) AS guardados
  FROM acked a
  JOIN probes p ON p.token_hash = a.token_hash
  JOIN tenants t ON t.id = p.tenant_id
  LEFT JOIN events e ON e.probe_id = p.id AND e.source_id = a.source_id AND e.kind = a.kind
                    AND (extract(epoch FROM e.at) * 1000000)::bigint = a.at_us
 GROUP BY t.name, p.name ORDER BY t.name, p.name;
SELECT 'perdidos', count(*) FROM acked a
 WHERE NOT EXISTS (SELECT 1 FROM probes p JOIN events e ON e.probe_id = p.id
                    WHERE p.token_hash = a.token_hash AND e.source_id = a.source_id
                      AND e.kind = a.kind AND (extract(epoch FROM e.at) * 1000000)::bigint = a.at_us);
SELECT 'dobles', count(*) FROM (SELECT 1 FROM events GROUP BY probe_id, source_id, at, kind
                                 HAVING count(*) > 1) twice;
SQL
)
echo "$report"
agent_lines=$(grep -c '^agente ' <<<"$report" || true)
((agent_lines == 2 * agents)) || fail "se esperaban $((2 * agents)) agentes con lotes aceptados"
grep -q '^perdidos 0$' <<<"$report" || fail "eventos aceptados con 200 que no están en el primario"
grep -q '^dobles 0$' <<<"$report" || fail "eventos guardados dos veces"

for side in multi proxied; do
  pid=$([[ $side == multi ]] && echo "$pid_a" || echo "$pid_b")
  kill -0 "$pid" 2>/dev/null || fail "$side: el servidor terminó durante las fallas"
  lost=$(grep -c 'se perdió la base de datos' "$tmp/$side.err" || true)
  back=$(grep -c 'la base de datos responde de nuevo' "$tmp/$side.err" || true)
  echo "$side: avisos de base perdida=$lost, de vuelta=$back"
  ((lost >= 1 && lost <= 2)) || fail "$side: $lost avisos de base perdida para 2 fallas"
  ((back == lost)) || fail "$side: la base volvió $back veces de $lost pérdidas"
  if grep -v -e 'se perdió la base de datos' -e 'responde de nuevo' -e 'TELVORA_SECRET_KEY' \
    "$tmp/$side.err" | grep -q 'aviso'; then
    grep 'aviso' "$tmp/$side.err" | sort | uniq -c | head -n 20
  fi
done
# Alerts went on after the faults, and none called an agent silent.
sent_at_end=$(sent)
echo "alertas enviadas: $sent_after_faults hasta la última falla, $sent_at_end al final"
((sent_at_end > sent_after_faults)) || fail "no salieron alertas después de las fallas"
if curl -sf "$TELVORA_TELEGRAM_API/_control/calls?method=sendMessage" | grep -q 'sin reportar'; then
  fail "la falla de la base hizo ver agentes sin reportar"
fi
echo "ok en $((SECONDS - started)) s"
passed=1
