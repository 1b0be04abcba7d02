#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh            the plain build in build/
#   scripts/build.sh sanitize   AddressSanitizer + UBSan build in build-sanitize/
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
case "${1:-plain}" in
  plain)    dir=build;          flags=() ;;
  sanitize) dir=build-sanitize; flags=(-DTARNMIN_SANITIZE=ON -DTARNMIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [plain|sanitize]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
