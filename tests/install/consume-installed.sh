#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and uses it as a consumer
# would, with nothing from the source or build tree on any include or library
# path:
#   - every installed header compiles on its own;
#   - the example consumer builds through find_package and, linking the
#     static library, through pkg-config --static;
#   - both run against the installed telod with its installed default schema,
#     and the stored rows are read back;
#   - the static library links whole into a shared object, and the shared
#     library's SONAME carries the major version.
#
#   consume-installed.sh BUILD_DIR SOURCE_DIR MAJOR_VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
major=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zaminfo-install.XXXXXX")
telod_pid=""
cleanup() {
  if [ -n "$telod_pid" ]; then kill -TERM "$telod_pid" 2>/dev/null || true; wait "$telod_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The installed package must not point back into the trees it came from.
if grep -rlF -e "$source" -e "$build" "$prefix/lib/cmake" "$prefix/lib/pkgconfig" "$prefix/include"; then
  fail "installed files name the source or build tree"
fi

echo "== every installed header compiles on its own"
while IFS= read -r header; do
  name=${header#"$prefix/include/"}
  printf '#include <%s>\n' "$name" |
    g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "<$name> does not compile on its own"
done < <(find "$prefix/include/zaminfo" -name '*.h')

consumer=$prefix/share/doc/tarnmin/examples/consumer
[ -f "$consumer/CMakeLists.txt" ] || fail "the example consumer is not installed"

echo "== the consumer through find_package"
cmake -S "$consumer" -B "$scratch/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$scratch/by-cmake" >/dev/null
by_cmake=$scratch/by-cmake/publish_one

echo "== the consumer through pkg-config --static"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags zaminfo)
libs=$(pkg-config --static --libs zaminfo)
case " $libs " in *" -lzaminfo "*) ;; *) fail "pkg-config gives no -lzaminfo: $libs" ;; esac
case " $libs " in *" -lssl "*) ;; *) fail "pkg-config --static gives no OpenSSL: $libs" ;; esac
# -lzaminfo would pick the shared library beside the static one; the static
# link asks for the archive by name.
# shellcheck disable=SC2086
g++ -std=c++17 $cflags "$consumer/publish_one.cpp" -o "$scratch/by-pkg-config" \
  ${libs/-lzaminfo/-l:libzaminfo.a}
by_pkg_config=$scratch/by-pkg-config
if readelf -d "$by_pkg_config" | grep -q 'NEEDED.*libzaminfo'; then
  fail "the pkg-config --static build needs the shared library"
fi

echo "== a shared object holding the whole static library"
cat >"$scratch/plugin.cpp" <<'CPP'
#include <zaminfo/common/TELOException.h>
#include <zaminfo/producer/StreamProducer.h>
extern "C" int plugin_publish() {
  try { zam::info::StreamProducer producer; producer.close(); return 0; }
  catch (const zam::info::TELOException&) { return 1; }
}
CPP
# --whole-archive takes every object, so each must be position-independent.
# shellcheck disable=SC2086
g++ -std=c++17 -shared -fPIC $cflags "$scratch/plugin.cpp" -o "$scratch/plugin.so" \
  -Wl,--whole-archive "$prefix/lib/libzaminfo.a" -Wl,--no-whole-archive \
  $(pkg-config --static --libs-only-l zaminfo | sed 's/-lzaminfo//') ||
  fail "the static library cannot go into a shared object"

soname=$(readelf -d "$prefix/lib/libzaminfo.so" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
[ "$soname" = "libzaminfo.so.$major" ] || fail "SONAME is '$soname', not libzaminfo.so.$major"

echo "== both consumers against the installed telod and its default schema"
# Installed programs carry no RUNPATH: outside the loader's own directories
# they find the library through LD_LIBRARY_PATH.
export LD_LIBRARY_PATH=$prefix/lib
"$prefix/sbin/telod" --listen 127.0.0.1 --port 0 --db "$scratch/telo.db" >"$scratch/telod.out" 2>"$scratch/telod.err" &
telod_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^telod listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/telod.out")
  [ -n "$port" ] && break
  kill -0 "$telod_pid" 2>/dev/null || { cat "$scratch/telod.err" >&2; fail "telod did not start"; }
  sleep 0.1
done
[ -n "$port" ] || fail "telod did not report its port"

mkdir "$scratch/props"
cat >"$scratch/props/telo.props" <<PROPS
StreamProducer = http://127.0.0.1:$port/telo/StreamProducer
XMLConverter = $prefix/share/zaminfo/telo-response.xsd
PROPS
export TELO_PROPS=$scratch/props
"$by_cmake" 101 || fail "the find_package consumer failed"
"$by_pkg_config" 102 || fail "the pkg-config consumer failed"

rows=$("$prefix/sbin/telod" show "$scratch/telo.db" tarnJobExOutMessage)
echo "$rows"
for job in 101 102; do
  echo "$rows" | grep -E "publish_one.*\b$job\b.*E_LIB" >/dev/null || fail "no stored row for job $job"
done
echo "PASS"
