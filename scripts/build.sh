#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh              the plain build in build/ (static and shared library)
#   scripts/build.sh sanitize     AddressSanitizer + UBSan build in build-sanitize/
#   scripts/build.sh client-only  the library and tarnmin alone, in build-client/
#   scripts/build.sh demo         the programs alone (tarnmin, tarnrun, telod), in build-demo/
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
targets=()
case "${1:-plain}" in
  plain)       dir=build;          flags=(-DBUILD_SHARED_LIBS=ON) ;;
  sanitize)    dir=build-sanitize; flags=(-DTARNMIN_SANITIZE=ON -DTARNMIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  client-only) dir=build-client;   flags=(-DTARNMIN_SERVICE=OFF -DTARNMIN_TESTS=OFF -DTARNMIN_BENCH=OFF) ;;
  demo)        dir=build-demo;     flags=(-DTARNMIN_TESTS=OFF -DTARNMIN_BENCH=OFF)
               targets=(--target tarnmin tarnrun telod) ;;
  *) echo "usage: $0 [plain|sanitize|client-only|demo]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
