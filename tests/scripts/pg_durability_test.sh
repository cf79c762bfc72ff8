#!/usr/bin/env bash
# The cluster of `make run` and of the benchmarks keeps PostgreSQL's durable defaults (a power cut
# must not lose batches already acknowledged to agents); only the throwaway test cluster may turn
# fsync off, and only when asked.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d /tmp/telvora-durability.XXXXXX)
chmod 755 "$tmp"
[[ $(id -u) -eq 0 ]] && chown postgres "$tmp"
# A port nobody holds now, asked of the kernel: a fixed one may be the local end of some other
# test's loopback connection, which a connect probe does not see.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cleanup() {
  "$root/scripts/pg.sh" stop "$tmp/data" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

setting() {
  PGPASSWORD=$(cat "$tmp/superuser.pw") /usr/lib/postgresql/15/bin/psql -X -qAt \
    -h 127.0.0.1 -p "$port" -U postgres -d postgres -c "SHOW $1"
}
check() {
  local name=$1 want=$2 got
  got=$(setting "$name")
  if [[ "$got" != "$want" ]]; then
    echo "FALLA: $name = $got, se esperaba $want ($3)" >&2
    exit 1
  fi
}

env -u TELVORA_PG_FAST "$root/scripts/pg.sh" start "$tmp/data" "$port"
check fsync on "cluster de make run"
check synchronous_commit on "cluster de make run"
"$root/scripts/pg.sh" stop "$tmp/data"

TELVORA_PG_FAST=1 "$root/scripts/pg.sh" start "$tmp/data" "$port"
check fsync off "cluster de pruebas"
echo ok
