#!/usr/bin/env bash
# First run: when the database has no dashboard user yet, create the global administrator "admin"
# with a generated password and show it once, so the operator can log in right away.
#   first-admin.sh <telvora-binary> <cluster-folder> <port>    with TELVORA_DB exported
# The cluster folder and port are those of scripts/pg.sh; TELVORA_DB already names the database.
set -euo pipefail
bin=${1:?telvora binary}
: "${TELVORA_DB:?TELVORA_DB must hold the application role DSN}"

# Opening the store applies the schema, so the users table exists before it is counted.
"$bin" agent-ls >/dev/null
psql=$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)
users=$("$psql" -X -q -v ON_ERROR_STOP=1 -Atc 'SELECT count(*) FROM users' "$TELVORA_DB")
if [[ "$users" == 0 ]]; then
  echo "primer arranque: creo el administrador global del dashboard"
  "$bin" user-add admin
  echo "guardá la clave: no se vuelve a mostrar."
fi
