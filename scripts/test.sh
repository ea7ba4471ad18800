#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests (ctest), once more under
# AddressSanitizer and UndefinedBehaviorSanitizer with the fuzz targets, then the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
python3 scripts/check-layering.py

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNIX_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$JOBS"
ctest --test-dir build -j "$JOBS" --output-on-failure

if [ "${VORNIX_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNIX_SANITIZE=ON \
    -DVORNIX_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j "$JOBS" --output-on-failure
fi

if [ -f pyproject.toml ] && [ -d tests/python ]; then
  bash scripts/python-tests.sh
fi
