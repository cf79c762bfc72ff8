#!/usr/bin/env bash
# Runs testssl.sh against `telvora serve` with HTTPS on loopback, once with an RSA and once with an
# ECDSA certificate (self-signed, made here), and prints what a scan from outside reports about
# the protocols, ciphers, forward secrecy, the server's cipher order and known TLS attacks.
# Not part of make test (a run takes under a minute). Needs: testssl.sh, openssl, a built telvora
# (build/cmd/telvora/telvora); uses TELVORA_DB when set, else a throwaway cluster of its own.
#   scripts/testssl.sh            summary on standard output; the full logs stay in $TESTSSL_OUT
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bin=${TELVORA_BIN:-build/cmd/telvora/telvora}
port=${TELVORA_TLS_PORT:-18443}
out=${TESTSSL_OUT:-$(mktemp -d /tmp/telvora-testssl.XXXXXX)}

command -v testssl >/dev/null || { echo "falta testssl (apt-get install testssl.sh)" >&2; exit 1; }
[[ -x "$bin" ]] || { echo "falta el binario $bin" >&2; exit 1; }

work=$(mktemp -d /tmp/telvora-testssl-run.XXXXXX)
chmod 755 "$work"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  [[ -d "$work/pg/data" ]] && scripts/pg.sh stop "$work/pg/data" || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -z "${TELVORA_DB:-}" ]]; then
  mkdir -p "$work/pg"
  [[ $(id -u) -eq 0 ]] && chown postgres "$work/pg"
  pg_port=56390
  while (echo > /dev/tcp/127.0.0.1/$pg_port) 2>/dev/null; do pg_port=$((pg_port + 1)); done
  TELVORA_PG_FAST=1 scripts/pg.sh start "$work/pg/data" "$pg_port"
  TELVORA_DB=$(scripts/pg.sh app "$work/pg/data" "$pg_port")
fi

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/rsa.key" -out "$work/rsa.pem" >/dev/null 2>&1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -keyout "$work/ecdsa.key" -out "$work/ecdsa.pem" >/dev/null 2>&1

for kind in rsa ecdsa; do
  "$bin" serve -db "$TELVORA_DB" -listen "127.0.0.1:$port" -notify=false \
    -tls-cert "$work/$kind.pem" -tls-key "$work/$kind.key" >"$work/serve-$kind.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    curl -fsk "https://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
  testssl --quiet --color 0 --warnings off --protocols --std --fs --server-preference \
    --vulnerable --csvfile "$out/$kind.csv" "127.0.0.1:$port" >"$out/$kind.log" 2>&1 || true
  kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
  server_pid=""

  echo "== certificado $kind =="
  # Findings of a severity above OK and INFO first (the CSV has one row per finding: id, host,
  # port, severity, finding), then the scan's own report without its banner.
  awk -F'","' 'NR > 1 { gsub(/^"|"$/, ""); sev = $4; if (sev != "OK" && sev != "INFO" && $1 != "engine_problem")
    printf "  %-8s %-32s %s\n", sev, $1, $5 }' "$out/$kind.csv"
  sed -n '/Testing protocols/,/^ Done/p' "$out/$kind.log" | grep -vE '^ *$|censys|make sure you' || true
done
echo "registros completos en $out"
