#!/usr/bin/env bash
# The browser tests, as ctest runs them: exits 77 (skipped) when Chromium, the npm packages or the
# database are missing. Usage: run.sh <telvora binary> <agentsim binary> <fakebot binary>
set -euo pipefail
cd "$(dirname "$0")"
export TELVORA_BIN=${1:?telvora binary} AGENTSIM_BIN=${2:?agentsim binary} FAKEBOT_BIN=${3:?fakebot binary}
chromium=${CHROMIUM:-/usr/bin/chromium}
for need in "$chromium" node_modules/playwright-core node_modules/axe-core; do
  if [[ ! -e $need ]]; then
    echo "skipped: $need is missing (scripts/deps.sh, then npm ci in tests/browser)"
    exit 77
  fi
done
if [[ -z "${TELVORA_TEST_DB:-}" ]]; then
  echo "skipped: TELVORA_TEST_DB is not set"
  exit 77
fi
exec node --test --test-concurrency=1 ./*.test.js
