#!/usr/bin/env bash
# The demonstration: installs what is missing (the demo's packages only),
# builds the programs, starts the reference service telod on a free loopback
# port with a fresh database, runs tarnmin for three ticks against it, shows
# the records the run stored, stops the service and shows its whole log.
# The service is stopped and the scratch directory removed on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh demo
scripts/build.sh demo
bin=build-demo

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnmin-demo.XXXXXX")
telod_pid=""
cleanup() {
  if [ -n "$telod_pid" ] && kill -0 "$telod_pid" 2>/dev/null; then
    kill -TERM "$telod_pid" 2>/dev/null || true
    wait "$telod_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# telod's log (standard error) goes to a file, shown at the end.
"$bin/service/telod" --listen 127.0.0.1 --port 0 --db "$work/telo.db" >"$work/telod.out" 2>"$work/telod.log" &
telod_pid=$!

# telod prints "telod listening on 127.0.0.1:PORT" once it accepts requests.
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^telod listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/telod.out")
  [ -n "$port" ] && break
  kill -0 "$telod_pid" 2>/dev/null || { echo "demo: telod did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "demo: telod did not report its port" >&2; exit 1; }
echo "telod is serving on 127.0.0.1:$port (database $work/telo.db)"

cat >"$work/telo.props" <<PROPS
StreamProducer = http://127.0.0.1:$port/telo/StreamProducer
XMLConverter = $root/client/response/telo-response.xsd
PROPS

echo
TELO_PROPS="$work" "$bin/app/tarnmin" 3
echo
echo "Records stored by the run:"
"$bin/service/telod" show "$work/telo.db" tarnJobExOutMessage
echo
# telod writes its log at least every 100 ms and everything when it stops:
# stop it first, so that the log shown is whole.
kill -TERM "$telod_pid"
wait "$telod_pid" || { echo "demo: telod did not stop cleanly" >&2; exit 1; }
telod_pid=""
echo "The service's log of the run:"
cat "$work/telod.log"
