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

. scripts/test-transactor.sh
start_test_transactor apply_forms
dir=$(mktemp -d)
(cd "$dir" && "$OLDPWD/$VENV/bin/python" "$OLDPWD/examples/movies.py" "$TRANSACTOR_ENDPOINT")
rm -rf "$dir"
