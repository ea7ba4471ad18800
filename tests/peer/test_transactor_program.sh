#!/bin/sh
# The test transactor program starts from a scenario file, prints its port, answers a subscriber
# with the scenario's handshake, and stops on SIGTERM.
set -eu
program=$1
probe=$2
dir=$(mktemp -d)
pid=
# A failing probe must not leave the server holding the test's output open.
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
cat > "$dir/scenario" <<'SCENARIO'
# two reports, heartbeats every second
heartbeat_ms 1000
report 1 1000 00
report 2 2000 00
transact status 9 standby
storage memory
SCENARIO
"$program" "$dir/scenario" > "$dir/out" &
pid=$!
for _ in $(seq 100); do
  [ -s "$dir/out" ] && break
  sleep 0.05
done
port=$(head -n 1 "$dir/out")
case "$port" in
  ''|*[!0-9]*) echo "no port printed: '$port'"; kill "$pid"; exit 1 ;;
esac
"$probe" "http://127.0.0.1:$port"
kill -TERM "$pid"
wait "$pid"
pid=
