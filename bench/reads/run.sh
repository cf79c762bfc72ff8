#!/usr/bin/env bash
# The store's read side over a seeded fleet (seed.sql: 2,000 streams, 1.5 million events over 30
# days) beside PostgreSQL alone running the same statements through psql, as the global
# administrator and as a user of one tenant; prints each median and their ratio.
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
runs=5

command -v psql >/dev/null || { echo "falta psql (apt-get install postgresql-client)" >&2; exit 1; }
[ -x "$bench" ] || { echo "falta $bench (cmake -DTELVORA_BENCH=ON)" >&2; exit 1; }
[[ "$db" == postgres*://* ]] || { echo "falta TELVORA_DB en forma de URL" >&2; exit 1; }
bench_db=$(sed -E "s#^(postgres(ql)?://[^/]*/)[^?]*#\1$name#" <<<"$db")

if [ "${REUSE:-0}" != 1 ] || ! psql "$bench_db" -Atc "SELECT 1 FROM tenants LIMIT 1" >/dev/null 2>&1; then
  psql "$db" -q -c "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name" 2>/dev/null
  psql "$bench_db" -q -f "$root/internal/hub/pgstore/schema.sql" >/dev/null 2>&1
  psql "$bench_db" -q -f "$root/bench/reads/seed.sql" >/dev/null 2>&1
fi

store_out=$("$bench" "$bench_db" "$tenant")
read -r _ _ month_from month_to _ tenant_id <<<"$(grep '^# month' <<<"$store_out")"

# The store's statements, as withTenant writes them for each kind of user.
streams_sql() {  # $1 = condition on s
  cat <<SQL
SELECT s.probe_id::text, s.tenant_id::text, t.name, p.name, s.source_id, s.name, s.uri, s.health,
       s.mbps, s.updated_at
FROM streams s JOIN tenants t ON t.id = s.tenant_id JOIN probes p ON p.id = s.probe_id
WHERE true $1
ORDER BY t.name, p.name, s.source_id, s.probe_id;
SQL
}
events_sql() {  # $1 = since, $2 = condition on e, $3 = condition on s
  cat <<SQL
SELECT last.source_id, last.kind, last.from_state, last.to_state, last.detail, last.category,
       last.at, last.id, last.probe_id::text
FROM streams s
CROSS JOIN LATERAL (
    SELECT e.source_id, e.kind, e.from_state, e.to_state, e.detail, e.category, e.at, e.id,
           e.probe_id
    FROM events e
    WHERE e.probe_id = s.probe_id AND e.source_id = s.source_id AND e.at < $1
    ORDER BY e.at DESC, e.id DESC LIMIT 1) last
WHERE true $3
UNION ALL
SELECT e.source_id, e.kind, e.from_state, e.to_state, e.detail, e.category, e.at, e.id,
       e.probe_id::text
FROM events e WHERE e.at >= $1 $2;
SQL
}
windows_sql() {  # $1 = from, $2 = to, $3 = condition on m
  cat <<SQL
SELECT p.id::text, m.starts_at, m.ends_at
FROM maintenance m
JOIN probes p ON p.tenant_id = m.tenant_id AND (m.probe_id IS NULL OR m.probe_id = p.id)
WHERE m.ends_at > $1 AND m.starts_at < $2 $3
ORDER BY m.starts_at, m.id;
SQL
}

# One read as psql runs it: the setting, then the statements, in one transaction.
script() {  # $1 = operation, $2 = admin|tenant
  local setting cond_s="" cond_e="" cond_m="" by_id
  if [ "$2" = admin ]; then
    setting="SELECT set_config('app.admin', 'on', true);"
  else
    setting="SELECT set_config('app.current_tenant', '$tenant_id', true);"
    by_id="= '$tenant_id'::uuid"
    cond_s="AND s.tenant_id $by_id"; cond_e="AND e.tenant_id $by_id"; cond_m="AND m.tenant_id $by_id"
  fi
  echo "BEGIN;"
  echo "$setting"
  case $1 in
    fleet_24h) streams_sql "$cond_s"; events_sql "now() - interval '24 hours'" "$cond_e" "$cond_s"
               windows_sql "now() - interval '24 hours'" "now()" "$cond_m" ;;
    fleet_30d|trend_30d) streams_sql "$cond_s"; events_sql "now() - interval '30 days'" "$cond_e" "$cond_s"
               windows_sql "now() - interval '30 days'" "now()" "$cond_m" ;;
    incidents_24h) streams_sql "$cond_s"; events_sql "now() - interval '24 hours'" "$cond_e" "$cond_s" ;;
    sla_month)
      if [ "$2" = admin ]; then  # a global user's report names its tenant
        by_id="= (SELECT id FROM tenants WHERE name = '$tenant')"
        cond_s="AND s.tenant_id $by_id"; cond_e="AND e.tenant_id $by_id"; cond_m="AND m.tenant_id $by_id"
      fi
      streams_sql "$cond_s"; events_sql "'$month_from'" "$cond_e" "$cond_s"
      windows_sql "'$month_from'" "'$month_to'" "$cond_m" ;;
  esac
  echo "COMMIT;"
}

# Median over $runs runs (after one warm-up) of the summed statement times psql reports.
psql_ms() {
  local file
  file=$(mktemp)
  { echo '\timing on'; echo '\o /dev/null'; script "$1" "$2"; } >"$file"
  for run in $(seq 0 "$runs"); do
    psql "$bench_db" -X -A -t -q -f "$file" | awk '/^Time:/ {sum += $2} END {printf "%.1f\n", sum}' |
      { [ "$run" -gt 0 ] && cat || cat >/dev/null; }
  done | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
  rm -f "$file"
}

printf '%-14s %-7s %10s %10s %7s\n' read user "store ms" "psql ms" ratio
grep -v '^#' <<<"$store_out" | while read -r op user store_ms; do
  pg_ms=$(psql_ms "$op" "$user")
  ratio=$(awk -v a="$store_ms" -v b="$pg_ms" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-14s %-7s %10s %10s %7s\n' "$op" "$user" "$store_ms" "$pg_ms" "$ratio"
done
