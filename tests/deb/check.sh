#!/usr/bin/env bash
# Builds the Debian package from this build's binary and checks it without changing the machine:
# its files, modes, owners and metadata; the systemd unit (systemd-analyze verify and security);
# the maintainer scripts; then a real install, upgrade, remove and purge by dpkg into a throwaway
# root, the scripts run outside a chroot against stand-ins for adduser, chown and systemctl.
# Usage: check.sh <telvora binary> <source tree>
set -euo pipefail
bin=${1:?telvora binary}
src=${2:?source tree}

for tool in dpkg-deb dpkg-shlibdeps systemd-analyze readelf; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/telvora-deb.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect NAME WANT GOT
expect() {
  [[ "$3" == "$2" ]] || fail "$1: want [$2], got [$3]"
}

deb=$("$src/packaging/deb/build.sh" "$bin" "$tmp/out")
version=$("$bin" version)
version=${version#telvora v}
arch=$(dpkg --print-architecture)
expect "package file" "telvora_${version}_${arch}.deb" "$(basename "$deb")"

# --- Metadata -----------------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
expect Package telvora "$(field Package)"
expect Version "$version" "$(field Version)"
expect Architecture "$arch" "$(field Architecture)"
[[ -n "$(field Maintainer)" && -n "$(field Description)" ]] || fail "Maintainer or Description empty"
[[ "$(field Installed-Size)" =~ ^[0-9]+$ ]] || fail "Installed-Size: $(field Installed-Size)"

# Every shared library the binary links directly must come from a package named in Depends, and nothing
# there may be a -dev package or the package itself.
depends=$(field Depends)
mapfile -t dep_names < <(tr ',|' '\n\n' <<<"$depends" | sed -E 's/^ *([^ (]+).*/\1/' | sort -u)
printf '%s\n' "${dep_names[@]}" | grep -qx adduser || fail "Depends lacks adduser: $depends"
for name in "${dep_names[@]}"; do
  [[ "$name" =~ ^[a-z0-9][a-z0-9.+-]+(:[a-z0-9]+)?$ ]] || fail "Depends: bad name [$name]"
  [[ "$name" != *-dev && "$name" != telvora ]] || fail "Depends names $name"
done
needed=$(readelf -d "$bin" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]$/\1/p')
[[ -n "$needed" ]] || fail "readelf found no NEEDED libraries"
while read -r lib path; do
  grep -qxF "$lib" <<<"$needed" || continue
  real=$(readlink -f "$path")
  owner=$(dpkg -S "$real" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)
  owner=${owner%%:*}
  [[ -n "$owner" ]] || { fail "no package owns $lib ($path)"; continue; }
  printf '%s\n' "${dep_names[@]}" | grep -qx "$owner" || fail "Depends lacks $owner (for $lib)"
done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')
for lib in libc6 libpq5 libstdc++6; do
  printf '%s\n' "${dep_names[@]}" | grep -qx "$lib" || fail "Depends lacks $lib: $depends"
done

# --- Contents: exactly these files, owned by root, with these modes; nothing under /etc, so dpkg
# never treats the operator's settings as its own -------------------------------------------------
want_files="drwxr-xr-x root/root ./
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/telvora.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/telvora
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/telvora/
-rw-r--r-- root/root ./usr/share/doc/telvora/LICENSE-ibm-plex-mono.txt
-rw-r--r-- root/root ./usr/share/doc/telvora/LICENSE-ibm-plex-sans.txt
-rw-r--r-- root/root ./usr/share/doc/telvora/LICENSE-inter.txt
-rw-r--r-- root/root ./usr/share/doc/telvora/copyright
drwxr-xr-x root/root ./usr/share/telvora/
-rw-r--r-- root/root ./usr/share/telvora/telvora.env"
expect "package files" "$want_files" "$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)"

want_control="-rw-r--r-- root/root ./control
-rw-r--r-- root/root ./md5sums
-rwxr-xr-x root/root ./postinst
-rwxr-xr-x root/root ./postrm
-rwxr-xr-x root/root ./prerm"
expect "control files" "$want_control" \
  "$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '$6 != "./" { print $1, $2, $6 }' | sort -k3)"

mkdir "$tmp/x" "$tmp/ctl"
dpkg-deb -x "$deb" "$tmp/x"
dpkg-deb -e "$deb" "$tmp/ctl"
(cd "$tmp/x" && md5sum --quiet -c "$tmp/ctl/md5sums") || fail "md5sums do not match the files"
for script in postinst prerm postrm; do
  sh -n "$tmp/ctl/$script" || fail "$script: syntax"
done
for licence in "$src"/internal/hub/web/static/fonts/LICENSE-*; do
  cmp -s "$licence" "$tmp/x/usr/share/doc/telvora/$(basename "$licence")" || fail "$licence differs"
done

# The packaged binary runs from the extracted tree.
got=$("$tmp/x/usr/bin/telvora" version) || fail "telvora version: status $?"
expect "telvora version" "telvora v$version" "$got"
"$tmp/x/usr/bin/telvora" help 2>"$tmp/help" || fail "telvora help: status $?"
grep -q serve "$tmp/help" || fail "telvora help does not list serve"
"$tmp/x/usr/bin/telvora" serve -h 2>"$tmp/serve-help" || fail "telvora serve -h: status $?"
grep -q -- -listen "$tmp/serve-help" || fail "serve -h does not list -listen"

# --- The unit -------------------------------------------------------------------------------------
# verify resolves ExecStart on this machine, so a copy points at the extracted binary. It exits 0
# on mere warnings (unknown keys, bad values): any output is a failure.
unit=$tmp/x/lib/systemd/system/telvora.service
mkdir "$tmp/unit"
sed "s|/usr/bin/telvora|$tmp/x/usr/bin/telvora|" "$unit" >"$tmp/unit/telvora.service"
if out=$(systemd-analyze verify --man=no "$tmp/unit/telvora.service" 2>&1); then
  [[ -z "$out" ]] || fail "systemd-analyze verify: $out"
else
  fail "systemd-analyze verify: $out"
fi
security=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 | tail -1)
echo "$security"
if [[ "$security" =~ exposure\ level\ for\ telvora\.service:\ ([0-9]+\.[0-9]) ]]; then
  awk -v e="${BASH_REMATCH[1]}" 'BEGIN { exit !(e < 2.0) }' || fail "exposure too high: $security"
else
  fail "systemd-analyze security: $security"
fi

# --- Install, upgrade, remove and purge in a throwaway root ---------------------------------------
# dpkg --root with chrootless scripts runs them here with DPKG_ROOT set; the stand-ins record their
# calls instead of creating a user, changing owners or talking to systemd.
if [[ $(id -u) -ne 0 ]]; then
  echo "skipping the dpkg install checks: they need root (files are unpacked as root)"
  exit $((failures > 0))
fi
root=$tmp/root
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$tmp/stubs"
touch "$root/var/lib/dpkg/status" "$tmp/calls"
for tool in adduser chown systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$tmp/calls" >"$tmp/stubs/$tool"
  chmod +x "$tmp/stubs/$tool"
done
run_dpkg() {
  PATH="$tmp/stubs:$PATH" dpkg --root="$root" --log="$tmp/dpkg.log" --force-script-chrootless \
    --force-depends "$@" >"$tmp/dpkg.out" 2>&1 || {
    fail "dpkg $*: $(cat "$tmp/dpkg.out")"
    return 1
  }
}
status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' telvora 2>/dev/null; }
env_file=$root/etc/telvora/telvora.env

if run_dpkg -i "$deb"; then
  expect "status after install" "install ok installed" "$(status)"
  [[ -x $root/usr/bin/telvora && -f $root/lib/systemd/system/telvora.service ]] ||
    fail "install: binary or unit missing"
  expect "env file mode" 640 "$(stat -c %a "$env_file" 2>/dev/null)"
  expect "/etc/telvora mode" 750 "$(stat -c %a "$root/etc/telvora" 2>/dev/null)"
  cmp -s "$env_file" "$root/usr/share/telvora/telvora.env" || fail "env file is not the sample"
  [[ ! -e $env_file.dpkg-new ]] || fail "env file: .dpkg-new left behind"
  grep -q 'adduser --system --group .*telvora$' "$tmp/calls" || fail "no system user: $(cat "$tmp/calls")"
  grep -qx "chown root:telvora $env_file.dpkg-new" "$tmp/calls" || fail "env file owner not set"
  grep -q 'systemctl' "$tmp/calls" && fail "systemctl called for a foreign root: $(cat "$tmp/calls")"
  for step in "CREATE ROLE telvora LOGIN" "NOSUPERUSER NOBYPASSRLS" "/etc/telvora/telvora.env" \
    "systemctl enable --now telvora"; do
    grep -qF "$step" "$tmp/dpkg.out" || fail "postinst does not print [$step]"
  done
fi

# The operator's settings survive an upgrade and a remove; only a purge deletes them.
echo 'TELVORA_DB=postgres://telvora:x@db/telvora' >>"$env_file"
cp -p "$env_file" "$tmp/edited.env"
if run_dpkg -i "$deb"; then
  cmp -s "$env_file" "$tmp/edited.env" || fail "upgrade changed the env file"
  grep -q "systemctl enable" "$tmp/dpkg.out" && fail "upgrade printed the set-up steps again"
fi
if run_dpkg -r telvora; then
  expect "status after remove" "deinstall ok config-files" "$(status)"
  [[ ! -e $root/usr/bin/telvora && ! -e $root/lib/systemd/system/telvora.service ]] ||
    fail "remove left the binary or the unit"
  cmp -s "$env_file" "$tmp/edited.env" || fail "remove changed the env file"
fi
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s /lib/systemd/system/telvora.service "$root/etc/systemd/system/multi-user.target.wants/"
if run_dpkg -P telvora; then
  expect "status after purge" "" "$(status)"
  [[ ! -e $root/etc/telvora ]] || fail "purge left /etc/telvora: $(ls -la "$root/etc/telvora")"
  [[ ! -L $root/etc/systemd/system/multi-user.target.wants/telvora.service ]] ||
    fail "purge left the unit enabled"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed: $(basename "$deb")"
