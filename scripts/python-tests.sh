#!/usr/bin/env bash
# Builds the abi3 wheel of the package once, installs it into the default python3 and into a
# virtual environment for every other CPython from 3.10 on that the machine has, and runs the
# Python tests under each. Fails when any run fails or runs no test.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY="${PYTHON:-python3}"
export CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-4}"
WHEELS="$ROOT/build-python/wheelhouse"
VENVS="$ROOT/build-python/venvs"

rm -rf "$WHEELS"
"$PY" -m pip wheel -q --no-build-isolation --no-deps -w "$WHEELS" .
WHEEL=$(ls "$WHEELS"/vornix-*-abi3-*.whl)

run_tests() {  # python executable, label
  "$1" -m pip install -q --force-reinstall --no-deps "$WHEEL"
  echo "== Python tests under $2"
  # From the tests' directory, so that the source tree's python/ never shadows the installed package.
  local rc=0
  (cd "$ROOT/tests/python" && "$1" -m pytest -q -p no:cacheprovider .) || rc=$?
  if [ "$rc" -eq 5 ]; then
    echo "no Python test ran under $2" >&2
  fi
  return "$rc"
}

default_version=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
run_tests "$PY" "python$default_version (default)"

# Every other CPython from 3.10 on: pyenv's installs, then interpreters on PATH.
for minor in 10 11 12 13 14; do
  v="3.$minor"
  [ "$v" = "$default_version" ] && continue
  exe=""
  for cand in /root/.pyenv/versions/"$v".*/bin/python"$v" "$(command -v python"$v" 2>/dev/null || true)"; do
    if [ -n "$cand" ] && [ -x "$cand" ] && "$cand" -c '' 2>/dev/null; then exe=$cand; break; fi
  done
  if [ -z "$exe" ]; then
    [ "$minor" -le 13 ] && echo "notice: CPython $v is not on this machine; its tests are skipped"
    continue
  fi
  venv="$VENVS/$v"
  if [ ! -x "$venv/bin/python" ]; then
    "$exe" -m venv "$venv"
    "$venv/bin/python" -m pip install -q pytest pytest-asyncio
  fi
  run_tests "$venv/bin/python" "python$v"
done
