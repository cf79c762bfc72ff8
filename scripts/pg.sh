#!/usr/bin/env bash
# A private PostgreSQL 15 cluster for development and tests, listening on loopback only.
#   pg.sh start <datadir> <port>   initialise (first time) and start; prints nothing
#                                  (durable as PostgreSQL ships; TELVORA_PG_FAST=1 turns fsync off,
#                                  for throwaway test clusters only)
#   pg.sh stop <datadir>           stop, if running
#   pg.sh app <datadir> <port>     ensure role hub_app and database telvora; prints the app DSN
# PostgreSQL refuses to run as root, so as root the cluster runs as the postgres user and its
# folder must be owned by (and reachable for) that user.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
cmd=${1:?command}
datadir=${2:?datadir}

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

superuser_psql() {
  local port=$1; shift
  PGPASSWORD=$(cat "$datadir/../superuser.pw") "$bin/psql" -X -q -v ON_ERROR_STOP=1 \
    -h 127.0.0.1 -p "$port" -U postgres -d postgres "$@"
}

case "$cmd" in
start)
  port=${3:?port}
  top=$(dirname "$datadir")
  mkdir -p "$top"
  if [[ ! -s "$top/superuser.pw" ]]; then
    (umask 077; head -c 18 /dev/urandom | base64 | tr '+/' '-_' > "$top/superuser.pw")
  fi
  if [[ ! -f "$datadir/PG_VERSION" ]]; then
    mkdir -p "$datadir"
    if [[ $(id -u) -eq 0 ]]; then
      chown postgres "$top" "$datadir" "$top/superuser.pw"
    fi
    as_owner "$bin/initdb" -D "$datadir" -U postgres --auth-local=peer --auth-host=scram-sha-256 \
      --pwfile="$top/superuser.pw" -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  # A cluster that holds data someone relies on keeps PostgreSQL's durable defaults: with fsync
  # off a power cut loses batches that were already acknowledged to the agents.
  durability=""
  [[ "${TELVORA_PG_FAST:-}" == 1 ]] && durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  if ! as_owner "$bin/pg_ctl" -D "$datadir" status >/dev/null 2>&1; then
    as_owner "$bin/pg_ctl" -D "$datadir" -l "$top/postgres.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories='' $durability -c max_connections=200" \
      start >/dev/null
  fi
  ;;
stop)
  if [[ -f "$datadir/PG_VERSION" ]] && as_owner "$bin/pg_ctl" -D "$datadir" status >/dev/null 2>&1; then
    as_owner "$bin/pg_ctl" -D "$datadir" -m fast -w stop >/dev/null
  fi
  ;;
app)
  port=${3:?port}
  top=$(dirname "$datadir")
  if [[ ! -s "$top/hub_app.pw" ]]; then
    (umask 077; head -c 18 /dev/urandom | base64 | tr '+/' '-_' > "$top/hub_app.pw")
  fi
  pw=$(cat "$top/hub_app.pw")
  # The application role owns its tables but is no superuser and cannot bypass row-level
  # security; CREATEDB lets the tests give every suite a database of its own.
  superuser_psql "$port" -v pw="$pw" <<'SQL'
SELECT format('CREATE ROLE hub_app LOGIN NOSUPERUSER NOBYPASSRLS CREATEDB PASSWORD %L', :'pw')
WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'hub_app') \gexec
SELECT format('ALTER ROLE hub_app LOGIN NOSUPERUSER NOBYPASSRLS CREATEDB PASSWORD %L', :'pw') \gexec
SELECT 'CREATE DATABASE telvora OWNER hub_app'
WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'telvora') \gexec
SQL
  echo "postgres://hub_app:${pw}@127.0.0.1:${port}/telvora?sslmode=disable"
  ;;
*)
  echo "pg.sh: unknown command $cmd" >&2
  exit 2
  ;;
esac
