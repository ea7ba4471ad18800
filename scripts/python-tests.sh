#!/usr/bin/env bash
# Builds the repaired abi3 wheel of the package once (scripts/build-wheel.sh, in the C++ build
# build/), then, for the default python3 and for every other
# CPython from 3.10 on that the machine has (on PATH, and under `pyenv root` when pyenv is there),
# installs it with its test extra into a virtual environment under build/python/ and runs the
# Python tests against the test transactor program of the C++ build, every interpreter's run at
# once. Nothing is installed into an interpreter of the machine. Fails when any run fails or runs
# no test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY="${PYTHON:-python3}"
export CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-4}"
OUT="$ROOT/build/python"
mkdir -p "$OUT"

# "3.11 /usr/bin/python3.11" for a CPython from 3.10 on that runs; nothing otherwise.
describe() {
  "$1" -c 'import os, sys
if sys.implementation.name == "cpython" and sys.version_info >= (3, 10):
    print("%d.%d" % sys.version_info[:2], os.path.realpath(sys.executable))' 2>/dev/null || true
}

# The virtual environment of an interpreter (given by its real path), made once.
venv_of() {
  local version=$1 exe=$2
  local venv="$OUT/venv-$version-$(printf '%s' "$exe" | md5sum | cut -c1-8)"
  if [ ! -x "$venv/bin/python" ]; then
    "$exe" -m venv "$venv" >&2
  fi
  echo "$venv"
}

read -r default_version default_exe <<<"$(describe "$PY")"
if [ -z "${default_exe:-}" ]; then
  echo "$PY is not a CPython from 3.10 on" >&2
  exit 1
fi
default_venv=$(venv_of "$default_version" "$default_exe")

# The test transactor, test peer server and snapshot publisher programs the tests start, from the
# C++ build in the wheel's compile configuration (scripts/configure.sh main, when build/ is
# missing).
if [ ! -f build/build.ninja ]; then
  bash scripts/configure.sh main
fi
cmake --build build -j "$CMAKE_BUILD_PARALLEL_LEVEL" --target vornix_test_transactor_server \
  vornix_test_peer_server_program vornix_test_snapshot_publisher >/dev/null
export VORNIX_TEST_TRANSACTOR="$ROOT/build/tests/support/vornix_test_transactor_server"
export VORNIX_TEST_PEER_SERVER="$ROOT/build/tests/support/vornix_test_peer_server_program"
export VORNIX_TEST_SNAPSHOT_PUBLISHER="$ROOT/build/tests/support/vornix_test_snapshot_publisher"

# The repaired wheel, as a user would install it (the build backend comes from PyPI into pip's
# isolated build environment, as pyproject.toml asks), built on the libraries of build/.
PYTHON="$default_exe" VORNIX_WHEEL_BUILD_DIR=build bash scripts/build-wheel.sh
WHEEL=$(ls build/wheel/dist/vornix-*-abi3-manylinux*.whl)

run_tests() {  # venv, label
  "$1/bin/python" -m pip install -q "$WHEEL[test]"
  "$1/bin/python" -m pip install -q --force-reinstall --no-deps "$WHEEL"
  echo "== Python tests under $2"
  # From the tests' directory, so that the source tree's python/ never shadows the installed package.
  local rc=0
  (cd "$ROOT/tests/python" && "$1/bin/python" -m pytest -q -rfEx -p no:cacheprovider .) || rc=$?
  if [ "$rc" -eq 5 ]; then
    echo "no Python test ran under $2" >&2
  fi
  return "$rc"
}

runs=("$default_venv|python$default_version ($default_exe, the default)")
candidates=()
for minor in 10 11 12 13 14; do
  if exe=$(command -v "python3.$minor"); then candidates+=("$exe"); fi
done
if command -v pyenv >/dev/null 2>&1; then
  for exe in "$(pyenv root)"/versions/3.*/bin/python3.*; do
    case "$exe" in *-config | *[!0-9.]) continue ;; esac  # python3.11-config, python3.13t
    [ -x "$exe" ] && candidates+=("$exe")
  done
fi

declare -A seen=(["$default_version"]=1)
for cand in "${candidates[@]}"; do
  read -r version exe <<<"$(describe "$cand")"
  [ -n "${exe:-}" ] || continue
  [ -n "${seen[$version]:-}" ] && continue
  seen[$version]=1
  runs+=("$(venv_of "$version" "$exe")|python$version ($exe)")
done

# The interpreters' runs go at once: a run mostly waits (on servers, pings and deadlines), and each
# starts its own servers on free ports. Their output follows in the order above.
pids=()
for i in "${!runs[@]}"; do
  run_tests "${runs[$i]%%|*}" "${runs[$i]#*|}" >"$OUT/run-$i.log" 2>&1 &
  pids+=("$!")
done
failed=0
for i in "${!runs[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  cat "$OUT/run-$i.log"
  ((rc == 0)) || failed=1
done
for minor in 10 11 12 13; do
  [ -n "${seen[3.$minor]:-}" ] || echo "notice: CPython 3.$minor is not on this machine; its tests are skipped"
done
exit "$failed"
