#!/usr/bin/env bash
# The etcd that holds the Patroni leader lease (Debian's etcd-server). One member here, as the
# failover test runs it; in production run three members on three machines, each with its own
# name and addresses and the same --initial-cluster list naming all three, so that the loss of one
# machine leaves a majority.
#   etcd.sh <name> <data-dir> <client-host:port> <peer-host:port>
set -euo pipefail
name=${1:?name}
data=${2:?data dir}
client=${3:?client address}
peer=${4:?peer address}
exec etcd --name "$name" --data-dir "$data" \
  --listen-client-urls "http://$client" --advertise-client-urls "http://$client" \
  --listen-peer-urls "http://$peer" --initial-advertise-peer-urls "http://$peer" \
  --initial-cluster "$name=http://$peer" --initial-cluster-state new \
  --initial-cluster-token telvora-patroni --log-level warn
