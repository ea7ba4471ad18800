#!/usr/bin/env bash
# The main road in one command on a fresh machine: installs what is missing, builds and installs
# the package into a virtual environment under build/, starts the test transactor on loopback,
# runs examples/movies.py against it, and stops the transactor.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

# The test transactor program, from the C++ build.
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$JOBS" --target vornix_test_transactor_server >/dev/null

# The package, built and installed into its own environment.
VENV=build/example-venv
[ -x "$VENV/bin/python" ] || python3 -m venv "$VENV"
CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$VENV/bin/python" -m pip install -q .

dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
echo "apply_forms" > "$dir/scenario"
build/tests/support/vornix_test_transactor_server "$dir/scenario" > "$dir/port" < /dev/null &
pid=$!
for _ in $(seq 100); do
  [ -s "$dir/port" ] && break
  sleep 0.05
done
port=$(head -n 1 "$dir/port")
case "$port" in
  ''|*[!0-9]*) echo "the test transactor printed no port" >&2; exit 1 ;;
esac
echo "test transactor on 127.0.0.1:$port"
(cd "$dir" && "$OLDPWD/$VENV/bin/python" "$OLDPWD/examples/movies.py" "http://127.0.0.1:$port")
