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

listen=${TELVORA_LISTEN:-:8090}

# TELVORA_DEMO=N adds a demo fleet: N simulated agents (enrolled once, tokens kept in .local/)
# reporting a few streams each every few seconds while the server runs.
if [[ -n "${TELVORA_DEMO:-}" && "${TELVORA_DEMO}" -gt 0 ]]; then
  tokens=.local/demo-tokens
  if [[ ! -s "$tokens" ]]; then
    build/tools/agentsim/agentsim -enroll "$TELVORA_DEMO" -db "$TELVORA_DB" -tenant demo \
      -telvora "$bin" -save-tokens "$tokens" -batches 0 -duration 0s >/dev/null
  fi
  build/tools/agentsim/agentsim -url "http://127.0.0.1:${listen##*:}" -tokens-file "$tokens" \
    -demo -streams 6 -events 1 -rate "$TELVORA_DEMO" -threads 2 -duration 8760h >/dev/null 2>&1 &
  trap 'kill $! 2>/dev/null' EXIT
fi

"$bin" serve -listen "$listen" "$@"
