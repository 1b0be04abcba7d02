#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: in the plain build
# (static and shared library), a client-only build, the four Debian packages
# (built, linted, checked for hardening and ABI, installed, used and purged:
# scripts/check-packages.sh), and the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer; then runs every fuzz
# target for 60 seconds, all at once (scripts/fuzz.sh). Prints the time each
# stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

started=$(date +%s)
stage_start=$started
stage() {
  local now
  now=$(date +%s)
  if [ -n "${stage_name:-}" ]; then
    echo "== stage '$stage_name' took $((now - stage_start)) s"
  fi
  stage_name=$1
  stage_start=$now
  [ -n "$stage_name" ] && echo "== stage '$stage_name'"
  return 0
}
finish() {
  stage ""
  echo "== all stages took $(($(date +%s) - started)) s"
}

stage "install dependencies"
scripts/install-deps.sh

stage "plain build and tests"
scripts/build.sh plain
(cd build && ctest --output-on-failure -j "$jobs")

stage "client-only build"
scripts/build.sh client-only
# The client alone must need neither the service's database nor its HTTP
# library.
if grep -E '^(SQLite3_INCLUDE_DIR|PostgreSQL_INCLUDE_DIR|Boost_INCLUDE_DIR)' build-client/CMakeCache.txt; then
  echo "check: the client-only build looked for the service's dependencies" >&2
  exit 1
fi

stage "Debian packages"
scripts/check-packages.sh build

stage "sanitized build and tests"
scripts/build.sh sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest --output-on-failure -j "$jobs")

stage "fuzz targets, 60 s each"
scripts/fuzz.sh 60

finish
