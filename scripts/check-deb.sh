#!/usr/bin/env bash
# Builds the Debian package from a plain build tree and checks what it holds
# and what it depends on. It does not install it.
#   scripts/check-deb.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
cd "$build"
rm -f tarnmin_*.deb
cpack -G DEB >/dev/null
deb=$(ls tarnmin_*.deb)
echo "built $deb"

fail() { echo "check-deb: $*" >&2; exit 1; }
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/bin/tarnmin ./usr/bin/tarnrun ./usr/sbin/telod \
            ./usr/lib/libzaminfo.a ./usr/lib/libzaminfo.so.2 \
            ./usr/include/zaminfo/Version.h ./usr/include/zaminfo/producer/StreamProducer.h \
            ./usr/lib/cmake/zaminfo/zaminfoConfig.cmake ./usr/lib/pkgconfig/zaminfo.pc \
            ./usr/share/zaminfo/tables.sql ./usr/share/zaminfo/telo-response.xsd \
            ./usr/share/man/man1/tarnmin.1 ./usr/share/man/man1/tarnrun.1 ./usr/share/man/man5/telo.props.5 \
            ./usr/share/man/man8/telod.8 ./usr/share/doc/tarnmin/LICENSE; do
  grep -qxF "$file" <<<"$contents" || fail "$deb lacks $file"
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in libxerces-c3.2 libssl3 libsqlite3-0 zlib1g libstdc++6; do
  grep -q "\b$package\b" <<<"$depends" || fail "Depends lacks $package"
done
