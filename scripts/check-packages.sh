#!/usr/bin/env bash
# CI's package stage, as root on a Debian machine with the full set of
# scripts/install-deps.sh and a plain build tree (scripts/build.sh plain):
#   1. builds the four packages (scripts/build-packages.sh) and runs
#      lintian --pedantic on them: no error, no warning;
#   2. checks the hardening of every ELF file in them and the library's ABI
#      against its baseline;
#   3. installs libzaminfo-dev and tarnmin alone (no telod), builds the
#      installed consumer example through CMake and through pkg-config
#      (shared, and static with the archive) and runs each, and the
#      installed tarnmin, against the build tree's telod;
#   4. installs telod, checks its unit (not enabled, systemd-analyze verify,
#      security exposure at most 2.0) and runs the installed telod with its
#      installed schema;
#   5. purges all four and checks that none of their files is left.
#   scripts/check-packages.sh [BUILD_DIR]     (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
packages=(libzaminfo2 libzaminfo-dev tarnmin telod)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zaminfo-packages.XXXXXX")
telod_pid=""
stop_telod() {
  if [ -n "$telod_pid" ]; then
    kill -TERM "$telod_pid" 2>/dev/null || true
    wait "$telod_pid" 2>/dev/null || true
    telod_pid=""
  fi
}
cleanup() {
  stop_telod
  # Whatever failed, the machine keeps none of the packages.
  apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "check-packages: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
apt_install() { apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$@" >/dev/null; }

# Starts telod ($1) on a free loopback port with a scratch database and
# writes a telo.props for it into $scratch/props ($2: the response schema).
start_telod() {
  rm -f "$scratch/telod.out" "$scratch/telo.db"
  "$1" --listen 127.0.0.1 --port 0 --db "$scratch/telo.db" >"$scratch/telod.out" 2>"$scratch/telod.log" &
  telod_pid=$!
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^telod listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/telod.out")
    [ -n "$port" ] && break
    kill -0 "$telod_pid" 2>/dev/null || { cat "$scratch/telod.log" >&2; fail "$1 did not start"; }
    sleep 0.1
  done
  [ -n "$port" ] || fail "$1 did not report its port"
  mkdir -p "$scratch/props"
  printf 'StreamProducer = http://127.0.0.1:%s/telo/StreamProducer\nXMLConverter = %s\n' \
    "$port" "$2" >"$scratch/props/telo.props"
}

echo "== build the packages"
scripts/build-packages.sh "$scratch/debs" >/dev/null
debs=()
for package in "${packages[@]}"; do
  deb=$(ls "$scratch/debs/${package}"_*.deb)
  debs+=("$deb")
  echo "$(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
done

echo "== lintian --pedantic"
lintian --allow-root --pedantic --fail-on error,warning "${debs[@]}"

echo "== hardening"
scripts/check-hardening.sh "${debs[@]}"

echo "== ABI"
scripts/check-abi.sh "$build"

echo "== libzaminfo-dev and tarnmin alone"
apt_install "${debs[0]}" "${debs[1]}" "${debs[2]}"
dpkg-query -W -f='${Status}' telod 2>/dev/null | grep -q 'installed' && fail "telod came with them"
ldconfig -p | grep -q 'libzaminfo\.so\.2 ' || fail "the loader's cache lacks libzaminfo.so.2"
consumer=/usr/share/doc/libzaminfo-dev/examples/consumer
cmake -S "$consumer" -B "$scratch/by-cmake" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$scratch/by-cmake" >/dev/null
# shellcheck disable=SC2046
g++ -std=c++17 "$consumer/publish_one.cpp" -o "$scratch/by-pkg-config" $(pkg-config --cflags --libs zaminfo)
# The static link names the archive: -lzaminfo alone would take the shared library.
static_libs=$(pkg-config --static --libs zaminfo)
# shellcheck disable=SC2046,SC2086
g++ -std=c++17 $(pkg-config --cflags zaminfo) "$consumer/publish_one.cpp" -o "$scratch/static" \
  ${static_libs/-lzaminfo/-l:libzaminfo.a}
readelf -d "$scratch/static" | grep -q 'NEEDED.*libzaminfo' && fail "the static consumer needs the shared library"
for program in "$scratch/by-cmake/publish_one" "$scratch/by-pkg-config"; do
  readelf -d "$program" | grep -q 'NEEDED.*libzaminfo\.so\.2' || fail "$program does not use the shared library"
done

start_telod "$build/service/telod" /usr/share/zaminfo/telo-response.xsd
export TELO_PROPS=$scratch/props
"$scratch/by-cmake/publish_one" 201 >/dev/null || fail "the CMake consumer failed"
"$scratch/by-pkg-config" 202 >/dev/null || fail "the pkg-config consumer failed"
"$scratch/static" 203 >/dev/null || fail "the static consumer failed"
/usr/bin/tarnmin 1 204 >/dev/null || fail "the installed tarnmin failed"
/usr/bin/tarnrun --version >/dev/null || fail "the installed tarnrun does not run"
stop_telod
rows=$("$build/service/telod" show "$scratch/telo.db" tarnJobExOutMessage)
for job in 201 202 203 204; do
  grep -qE "\b$job\b" <<<"$rows" || fail "no stored row for job $job"
done

echo "== telod"
apt_install "${debs[3]}"
unit=/lib/systemd/system/telod.service
[ -f "$unit" ] || fail "no $unit"
[ -f /etc/default/telod ] || fail "no /etc/default/telod"
if [ -n "$(find /etc/systemd/system -name telod.service 2>/dev/null)" ]; then
  fail "the telod unit was enabled"
fi
# Documentation=man:telod(8) is checked when man is there to read it.
systemd-analyze verify --man="$(command -v man >/dev/null && echo yes || echo no)" "$unit"
systemd-analyze security --offline=true --threshold=20 --no-pager "$unit" | tail -n 1
start_telod /usr/sbin/telod /usr/share/zaminfo/telo-response.xsd
"$scratch/by-cmake/publish_one" 205 >/dev/null || fail "the consumer failed against the installed telod"
stop_telod
/usr/sbin/telod show "$scratch/telo.db" tarnJobExOutMessage | grep -qE '\b205\b' ||
  fail "the installed telod stored no row"

echo "== purge"
files=()
for package in "${packages[@]}"; do
  while IFS= read -r path; do
    [ -d "$path" ] || files+=("$path")
  done < <(dpkg -L "$package")
done
apt-get purge -y -qq "${packages[@]}" >/dev/null
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || fail "$package is left $status"
done
left=()
for path in "${files[@]}" /etc/default/telod /usr/include/zaminfo /usr/share/zaminfo \
            "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake/zaminfo" \
            /var/lib/private/telod /var/lib/telod; do
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
echo "PASS: ${#files[@]} files installed and purged"
