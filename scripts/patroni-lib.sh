# A three-node Patroni cluster (PostgreSQL 15, one etcd, optionally HAProxy) on loopback, from the
# configuration files in packaging/ha, for the failover test and the benchmark. Sourced, not run.
# Every process runs from its own folder under HA_DIR, with its own ports, and is stopped by its
# PID. PostgreSQL refuses to run as root, so as root everything runs as the postgres user, which
# must own HA_DIR.
#
#   ha_init <dir> <first-port> [ttl loop_wait retry_timeout]   configuration files, no process
#   ha_start                 etcd and the three nodes; returns once a primary takes writes
#   ha_haproxy               HAProxy in front of them (port HA_PROXY_PORT)
#   ha_wait_sync <seconds>   until a synchronous standby is ready to take over (Patroni's GET /sync)
#   ha_primary, ha_sync      the node name of the primary, of the synchronous standby
#   ha_switchover            the primary hands over to the synchronous standby
#   ha_kill_primary          kill -9 of the primary's Patroni and postmaster
#   ha_app                   the application role hub_app and its database telvora; sets HA_APP_PW
#   ha_stop                  everything started, by PID (at once: the data is thrown away)
# Ports used: first-port (etcd client), +1 (etcd peer), +11..+13 (PostgreSQL), +21..+23 (REST),
# +30 (HAProxy).

ha_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ha_pgbin=/usr/lib/postgresql/15/bin
declare -A ha_pid=()

# The command prefix that runs a program as the owner of the cluster. It execs, so a program
# started in the background as "${ha_owner[@]}" prog & has $! as its own PID.
ha_owner=()
[[ $(id -u) -eq 0 ]] && ha_owner=(setpriv --reuid=postgres --regid=postgres --init-groups --)

ha_init() {
  HA_DIR=${1:?dir}
  local first=${2:?first port} ttl=${3:-} loop_wait=${4:-} retry_timeout=${5:-}
  HA_ETCD_PORT=$first
  HA_PROXY_PORT=$((first + 30))
  HA_PG_PORTS=($((first + 11)) $((first + 12)) $((first + 13)))
  HA_REST_PORTS=($((first + 21)) $((first + 22)) $((first + 23)))
  HA_SUPER_PW=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  local replication_pw
  replication_pw=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  mkdir -p "$HA_DIR/etcd" "$HA_DIR/sockets"
  chmod 700 "$HA_DIR/etcd"
  local index name
  for index in 0 1 2; do
    name=node$((index + 1))
    sed -e "s|{{name}}|$name|" -e "s|{{host}}|127.0.0.1|g" \
      -e "s|{{rest_port}}|${HA_REST_PORTS[index]}|g" -e "s|{{pg_port}}|${HA_PG_PORTS[index]}|g" \
      -e "s|{{etcd_hosts}}|127.0.0.1:$HA_ETCD_PORT|" -e "s|{{data_dir}}|$HA_DIR/$name/data|" \
      -e "s|{{pgpass}}|$HA_DIR/$name/pgpass|" -e "s|{{socket_dir}}|$HA_DIR/sockets|" \
      -e "s|{{superuser_password}}|$HA_SUPER_PW|" \
      -e "s|{{replication_password}}|$replication_pw|" -e "s|{{network}}|127.0.0.1/32|g" \
      ${ttl:+-e "s|^    ttl: .*|    ttl: $ttl|"} \
      ${loop_wait:+-e "s|^    loop_wait: .*|    loop_wait: $loop_wait|"} \
      ${retry_timeout:+-e "s|^    retry_timeout: .*|    retry_timeout: $retry_timeout|"} \
      "$ha_root/packaging/ha/patroni.yml" >"$HA_DIR/$name.yml"
    mkdir -p "$HA_DIR/$name"
  done
  sed -e "s|{{listen}}|127.0.0.1:$HA_PROXY_PORT|" \
    -e "s|{{node1_pg}}|127.0.0.1:${HA_PG_PORTS[0]}|" -e "s|{{node1_rest}}|${HA_REST_PORTS[0]}|" \
    -e "s|{{node2_pg}}|127.0.0.1:${HA_PG_PORTS[1]}|" -e "s|{{node2_rest}}|${HA_REST_PORTS[1]}|" \
    -e "s|{{node3_pg}}|127.0.0.1:${HA_PG_PORTS[2]}|" -e "s|{{node3_rest}}|${HA_REST_PORTS[2]}|" \
    "$ha_root/packaging/ha/haproxy.cfg" >"$HA_DIR/haproxy.cfg"
  # Run from HA_DIR: the checkout may not be reachable by the postgres user.
  cp "$ha_root/packaging/ha/etcd.sh" "$HA_DIR/etcd.sh"
  if [[ $(id -u) -eq 0 ]]; then
    chown -R postgres "$HA_DIR"
  fi
}

# The HTTP status of a node's REST endpoint (0 when it does not answer).
ha_rest() {
  curl -s -o /dev/null -m 1 -w '%{http_code}' "http://127.0.0.1:${HA_REST_PORTS[$1]}/$2" || true
}

ha_node_with() {
  local index
  for index in 0 1 2; do
    if [[ $(ha_rest "$index" "$1") == 200 ]]; then
      echo "node$((index + 1))"
      return 0
    fi
  done
  return 1
}

ha_primary() { ha_node_with primary; }
ha_sync() { ha_node_with sync; }

ha_wait_for() {
  local seconds=$1 what=$2
  local until=$((SECONDS + seconds))
  while ((SECONDS < until)); do
    if "${@:3}" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "patroni: $what tardó más de $seconds s" >&2
  return 1
}

ha_super_psql() {
  local hosts=127.0.0.1,127.0.0.1,127.0.0.1
  local ports="${HA_PG_PORTS[0]},${HA_PG_PORTS[1]},${HA_PG_PORTS[2]}"
  PGPASSWORD=$HA_SUPER_PW PGCONNECT_TIMEOUT=2 "$ha_pgbin/psql" -X -q -v ON_ERROR_STOP=1 -At \
    "host=$hosts port=$ports user=postgres dbname=${HA_DB:-postgres} target_session_attrs=read-write" "$@"
}

ha_start() {
  (cd "$HA_DIR" && exec "${ha_owner[@]}" "$HA_DIR/etcd.sh" etcd "$HA_DIR/etcd" \
    "127.0.0.1:$HA_ETCD_PORT" "127.0.0.1:$((HA_ETCD_PORT + 1))") >"$HA_DIR/etcd.log" 2>&1 &
  ha_pid[etcd]=$!
  ha_wait_for 20 "etcd" curl -sf -m 1 "http://127.0.0.1:$HA_ETCD_PORT/health" || return 1
  local index
  for index in 0 1 2; do
    ha_start_node "node$((index + 1))"
    # The first node bootstraps the cluster; the others copy it once it is up.
    if ((index == 0)); then
      ha_wait_for 60 "el primer nodo" ha_primary || return 1
    fi
  done
  ha_wait_for 30 "un primario que acepte escrituras" ha_super_psql -c "SELECT 1" || return 1
}

ha_start_node() {
  (cd "$HA_DIR" && HOME=$HA_DIR exec "${ha_owner[@]}" patroni "$HA_DIR/$1.yml") \
    >>"$HA_DIR/$1.log" 2>&1 &
  ha_pid[$1]=$!
}

ha_haproxy() {
  haproxy -db -f "$HA_DIR/haproxy.cfg" >"$HA_DIR/haproxy.log" 2>&1 &
  ha_pid[haproxy]=$!
  ha_wait_for 10 "haproxy" bash -c "echo >/dev/tcp/127.0.0.1/$HA_PROXY_PORT" || return 1
}

ha_wait_sync() {
  ha_wait_for "${1:-30}" "un standby sincrónico" ha_sync
}

ha_switchover() {
  local primary sync
  primary=$(ha_primary) && sync=$(ha_sync) || return 1
  (cd "$HA_DIR" && HOME=$HA_DIR "${ha_owner[@]}" patronictl -c "$HA_DIR/node1.yml" switchover \
    --leader "$primary" --candidate "$sync" --force) >>"$HA_DIR/patronictl.log" 2>&1
}

ha_postmaster() {
  head -n 1 "$HA_DIR/$1/data/postmaster.pid" 2>/dev/null || true
}

ha_kill_primary() {
  local primary postmaster
  primary=$(ha_primary) || return 1
  postmaster=$(ha_postmaster "$primary")
  # The shell's own "Killed" report of its job is not wanted: the braces take its output.
  {
    kill -9 "${ha_pid[$primary]}"
    [[ -n "$postmaster" ]] && kill -9 "$postmaster"
    wait "${ha_pid[$primary]}" || true
  } 2>/dev/null
  unset "ha_pid[$primary]"
  HA_KILLED=$primary
}

ha_app() {
  HA_APP_PW=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  ha_super_psql -v pw="$HA_APP_PW" <<'SQL'
SELECT format('CREATE ROLE hub_app LOGIN NOSUPERUSER NOBYPASSRLS CREATEDB PASSWORD %L', :'pw') \gexec
CREATE DATABASE telvora OWNER hub_app;
SQL
}

ha_alive() { kill -0 "$1" 2>/dev/null; }

ha_stop() {
  local name pid index postmaster
  # The clusters are throwaway: each Patroni is killed first (so it restarts nothing), then each
  # postmaster, by the PID in its postmaster.pid, gets an immediate shutdown; etcd goes last.
  for name in haproxy node1 node2 node3; do
    pid=${ha_pid[$name]:-}
    [[ -z "$pid" ]] && continue
    { kill -9 "$pid"; wait "$pid"; } 2>/dev/null || true
  done
  for index in 1 2 3; do
    postmaster=$(ha_postmaster "node$index")
    if [[ -n "$postmaster" ]] && ha_alive "$postmaster" &&
      [[ $(cat "/proc/$postmaster/comm" 2>/dev/null) == postgres ]]; then
      kill -QUIT "$postmaster" 2>/dev/null || true
      for _ in $(seq 100); do ha_alive "$postmaster" || break; sleep 0.05; done
    fi
  done
  if [[ -n "${ha_pid[etcd]:-}" ]]; then
    kill -TERM "${ha_pid[etcd]}" 2>/dev/null || true
    wait "${ha_pid[etcd]}" 2>/dev/null || true
  fi
  ha_pid=()
}
