#!/usr/bin/env bash
# make bench: every benchmark under bench/, each printing its figures side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
missing=()
for pkg in wrk nginx-light postgresql-contrib; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTELVORA_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)"

port=${TELVORA_PG_PORT:-54329}
top=$(scripts/local-pg.sh)
scripts/pg.sh start "$top/data" "$port"
export TELVORA_DB
TELVORA_DB=$(scripts/pg.sh app "$top/data" "$port")

for script in bench/*/run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script" || echo "(falló $script)"
done
echo "== bench/ingest failover"
bash bench/ingest/failover.sh || echo "(falló bench/ingest/failover.sh)"
echo "== bench/ingest notify"
bash bench/ingest/run.sh notify || echo "(falló bench/ingest/run.sh notify)"
