#!/usr/bin/env bash
# make run: the local cluster under .local/, the application role and database, a first
# administrator when there is no user yet, then the server on :8090.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
port=${TELVORA_PG_PORT:-54329}
top=$(scripts/local-pg.sh)
scripts/pg.sh start "$top/data" "$port"
export TELVORA_DB
TELVORA_DB=$(scripts/pg.sh app "$top/data" "$port")
bin=build/cmd/telvora/telvora

# The first run creates a global administrator and shows its generated password once.
if [[ -x scripts/first-admin.sh ]]; then
  scripts/first-admin.sh "$bin" "$top" "$port"
fi

exec "$bin" serve -listen "${TELVORA_LISTEN:-:8090}" "$@"
