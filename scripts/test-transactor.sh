# Sourced: start_test_transactor SCENARIO starts the test transactor program of the C++ build on
# loopback with that scenario, sets TRANSACTOR_PID and TRANSACTOR_ENDPOINT, and stops it at exit.
start_test_transactor() {
  local dir
  dir=$(mktemp -d)
  echo "$1" > "$dir/scenario"
  build/tests/support/vornix_test_transactor_server "$dir/scenario" > "$dir/port" < /dev/null &
  TRANSACTOR_PID=$!
  trap 'kill "$TRANSACTOR_PID" 2>/dev/null; wait 2>/dev/null; rm -rf "'"$dir"'"' EXIT
  for _ in $(seq 100); do
    [ -s "$dir/port" ] && break
    sleep 0.05
  done
  local port
  port=$(head -n 1 "$dir/port")
  case "$port" in
    ''|*[!0-9]*) echo "the test transactor printed no port" >&2; return 1 ;;
  esac
  TRANSACTOR_ENDPOINT="http://127.0.0.1:$port"
  echo "test transactor on $TRANSACTOR_ENDPOINT"
}
