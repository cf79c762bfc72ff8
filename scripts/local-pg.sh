#!/usr/bin/env bash
# Prints the folder that holds the project's own PostgreSQL cluster (.local/pg). As root, the cluster
# runs as the postgres user; when that user cannot reach the checkout, the data lives under
# /var/lib/postgresql and .local/pg points there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
link="$root/.local/pg"
mkdir -p "$root/.local"
if [[ -e "$link" ]]; then
  echo "$link"
  exit 0
fi
if [[ $(id -u) -eq 0 ]] && ! runuser -u postgres -- test -x "$root/.local" 2>/dev/null; then
  target="/var/lib/postgresql/telvora-$(echo -n "$root" | sha256sum | cut -c1-12)"
  mkdir -p "$target"
  ln -s "$target" "$link"
else
  mkdir -p "$link"
fi
echo "$link"
