#!/usr/bin/env bash
# Compares the ABI of the shared library of a build tree with the baseline
# kept in abi/ for its SONAME (abidiff, from Debian's abigail-tools), seen
# through the installed public headers only.
#   scripts/check-abi.sh [BUILD_DIR]            check (default build/)
#   scripts/check-abi.sh --record [BUILD_DIR]   write abi/SONAME.abi
# The rule: within one SONAME (libzaminfo.so.MAJOR) the ABI only grows.
# New functions and classes pass (the release raises the minor version and
# lists them in debian/libzaminfo2.symbols); a removed or changed function,
# variable or public type fails, until the major version (and with it the
# SONAME) is raised and the new SONAME's baseline is recorded.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
record=0
if [ "${1:-}" = "--record" ]; then record=1; shift; fi
build=$(cd "${1:-build}" && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zaminfo-abi.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
library=$(find "$scratch/prefix" -name 'libzaminfo.so.*.*' -type f | head -n 1)
[ -n "$library" ] || { echo "check-abi: $build has no shared library (BUILD_SHARED_LIBS=ON)" >&2; exit 1; }
headers=$scratch/prefix/include/zaminfo
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
baseline=abi/$soname.abi

if [ "$record" = 1 ]; then
  mkdir -p abi
  # Only the types the public headers declare; no path of this machine.
  abidw --headers-dir "$headers" --drop-private-types --no-corpus-path \
    --no-comp-dir-path --no-show-locs "$library" |
    sed -e "s|$root/||g" -e "s|$build/||g" >"$baseline"
  echo "recorded $baseline"
  exit 0
fi

if [ ! -f "$baseline" ]; then
  echo "check-abi: no baseline for $soname: a new major version records its own" \
       "(scripts/check-abi.sh --record)" >&2
  exit 1
fi

# The verdict leaves additions out; the report names them.
status=0
abidiff --no-added-syms --headers-dir2 "$headers" --drop-private-types \
  "$baseline" "$library" >"$scratch/changes" || status=$?
abidiff --headers-dir2 "$headers" --drop-private-types \
  "$baseline" "$library" >"$scratch/report" || true
if [ "$status" -ne 0 ]; then
  cat "$scratch/report" >&2
  if [ $((status & 3)) -ne 0 ]; then
    echo "check-abi: abidiff failed (status $status)" >&2
  else
    echo "check-abi: the ABI of $soname changed incompatibly against $baseline:" \
         "keep it, or raise the major version (the SONAME) and record its baseline" >&2
  fi
  exit 1
fi
if [ -s "$scratch/report" ]; then
  cat "$scratch/report"
  echo "check-abi: $soname only grew: compatible (a new minor version; list the new symbols" \
       "in debian/libzaminfo2.symbols)"
else
  echo "check-abi: $soname has the ABI of $baseline"
fi
