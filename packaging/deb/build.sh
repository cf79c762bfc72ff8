#!/usr/bin/env bash
# Packs a built telvora binary as telvora_<version>_<arch>.deb: the binary, the systemd unit, the
# sample environment file, the fonts' licences and the maintainer scripts, staged in a temporary
# tree and built with dpkg-deb (files owned by root, whoever runs it). Depends is computed by
# dpkg-shlibdeps from the libraries the binary links. Prints the package's path.
#   packaging/deb/build.sh BINARY OUTDIR
set -euo pipefail
umask 022
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ $# -ne 2 ]]; then
  echo "uso: $0 BINARIO DIRECTORIO_DE_SALIDA" >&2
  exit 2
fi
bin=$1
out=$2
[[ -x "$bin" ]] || { echo "$0: $bin no es un ejecutable" >&2; exit 1; }

# The package version is the build version without its "v" (v2026.09.25.e0ed9cad gives
# 2026.09.25.e0ed9cad), asked of the binary itself so that the two always agree.
build_version=$("$bin" version)
if [[ ! "$build_version" =~ ^telvora\ v([0-9]{4}\.[0-9]{2}\.[0-9]{2}\.[0-9a-f]{8})$ ]]; then
  echo "$0: versión inesperada: $build_version" >&2
  exit 1
fi
version=${BASH_REMATCH[1]}
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
mkdir -m 0755 "$stage"
doc=$stage/usr/share/doc/telvora
install -d -m 0755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" \
  "$stage/usr/share/telvora" "$doc"

install -m 0755 "$bin" "$stage/usr/bin/telvora"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/telvora"
install -m 0644 "$here/telvora.service" "$stage/lib/systemd/system/telvora.service"
install -m 0644 "$here/telvora.env" "$stage/usr/share/telvora/telvora.env"
install -m 0644 "$here/copyright" "$doc/copyright"
install -m 0644 "$root"/internal/hub/web/static/fonts/LICENSE-*.txt "$doc/"
install -m 0755 "$here/postinst" "$here/prerm" "$here/postrm" "$stage/DEBIAN/"

# dpkg-shlibdeps wants a source tree around it: a minimal debian/control is enough.
mkdir -p "$work/src/debian"
printf 'Source: telvora\n\nPackage: telvora\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -e"$stage/usr/bin/telvora")
depends=${shlibs#shlibs:Depends=}
if [[ "$shlibs" != shlibs:Depends=* || -z "$depends" ]]; then
  echo "$0: dpkg-shlibdeps no calculó las dependencias: $shlibs" >&2
  exit 1
fi

installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@DEPENDS@|$depends|" \
  -e "s|@INSTALLED_SIZE@|$installed_size|" "$here/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$out"
deb=$(cd "$out" && pwd)/telvora_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
echo "$deb"
