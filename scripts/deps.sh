#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local database need, when missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpq-dev libssl-dev libcurl4-openssl-dev libfmt-dev libcrypt-dev libkainjow-mustache-dev
  zlib1g-dev  # gzip of large JSON, CSV and HTML answers
  libjemalloc-dev  # serve's allocator: memory freed after a large read goes back to the system
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev  # the libFuzzer targets (make fuzz, and a short run in make test)
  postgresql-15 postgresql-client-15
  python3 curl
  wrk  # the benchmarks' HTTP load (bench/)
  prometheus  # promtool checks the /metrics text in the end-to-end tests
  chromium poppler-utils  # browser tests; the printed report is read back with pdftotext
  nodejs  # the dashboard's browser tests (tests/browser) run on node with playwright-core
  haproxy nginx-light  # real reverse proxies for the client-address end-to-end test
  patroni etcd-server etcd-client  # the PostgreSQL failover test and benchmark (packaging/ha)
  dpkg-dev systemd  # make deb: dpkg-shlibdeps computes Depends; systemd-analyze checks the unit
)
# Some nodejs builds bring npm themselves (NodeSource's does, and conflicts with Debian's npm).
command -v npm >/dev/null || packages+=(npm)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "instalando: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
