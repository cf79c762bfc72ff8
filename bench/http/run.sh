#!/usr/bin/env bash
# /healthz of telvora beside nginx's fixed answer, with wrk (2 threads; 64 and 256 connections),
# and the server's resident memory holding 5000 idle keep-alive connections.
# Needs: wrk, nginx, python3, a built telvora (build/cmd/telvora/telvora) and a database DSN in
# TELVORA_DB (or /tmp/telvora-dev/dsn). Prints figures; never fails on a time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
telvora=${TELVORA_BIN:-$root/build/cmd/telvora/telvora}
duration=${DURATION:-10s}
telvora_port=${TELVORA_PORT:-18090}
nginx_port=${NGINX_PORT:-18091}
idle_connections=${IDLE_CONNECTIONS:-5000}
db=${TELVORA_DB:-$(cat /tmp/telvora-dev/dsn 2>/dev/null || true)}

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "falta $tool (apt-get install wrk nginx-light python3)" >&2; exit 1; }
done
[ -x "$telvora" ] || { echo "falta el binario $telvora" >&2; exit 1; }
[ -n "$db" ] || { echo "falta TELVORA_DB" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_timeout 120s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /healthz { default_type "text/plain; charset=utf-8"; return 200 "ok\n"; }
  }
}
CONF
nginx -c "$work/nginx.conf"

ulimit -n 20000
"$telvora" serve -db "$db" -listen "127.0.0.1:$telvora_port" -notify=false >"$work/telvora.log" 2>&1 &
telvora_pid=$!
pids+=("$telvora_pid")
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$telvora_port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done

# Prints "requests/s p99" for one run.
measure() {
  wrk -t2 -c"$1" -d"$duration" --latency "$2" |
    awk '/Requests\/sec/ {rps = $2} /^ +99%/ {p99 = $2} END {print rps, p99}'
}

printf '%-12s %14s %10s %14s %10s %8s\n' connections telvora p99 nginx p99 ratio
for connections in 64 256; do
  read -r ours ours_p99 < <(measure "$connections" "http://127.0.0.1:$telvora_port/healthz")
  read -r theirs theirs_p99 < <(measure "$connections" "http://127.0.0.1:$nginx_port/healthz")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
  printf '%-12s %14s %10s %14s %10s %8s\n' "$connections" "$ours" "$ours_p99" "$theirs" "$theirs_p99" "$ratio"
done

python3 - "$telvora_port" "$idle_connections" "$telvora_pid" <<'PY'
import resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
before = rss_kib()
sockets = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
    sockets.append(s)
for s in sockets:
    data = b""
    while b"ok\n" not in data:
        data += s.recv(4096)
time.sleep(1)
after = rss_kib()
print(f"idle keep-alive: {count} connections, RSS {before / 1024:.1f} MiB -> {after / 1024:.1f} MiB")
PY
