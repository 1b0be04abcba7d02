#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the plain
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer; then
# runs every fuzz target for 60 seconds, all at once (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

scripts/build.sh plain
(cd build && ctest --output-on-failure -j "$jobs")

scripts/build.sh sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest --output-on-failure -j "$jobs")

scripts/fuzz.sh 60
