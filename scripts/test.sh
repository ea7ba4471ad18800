#!/usr/bin/env bash
# Installs what is missing, then runs every check in stages and prints the time of each: the
# layering check; the build (in the wheel's compile configuration, scripts/configure.sh, the
# benchmarks compiled but not run) and the C++ tests; the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer with the bounded fuzz drivers, built with clang-19 together with the
# fuzz targets' libFuzzer twins; the tests labelled concurrent under ThreadSanitizer and
# UndefinedBehaviorSanitizer, built with g++ (but those labelled grpc: gRPC is not built for it);
# coverage-guided fuzzing of every fuzz target; beside those from the C++ tests on, the Python tests
# against the repaired wheel, built on the main build, and that wheel in a minimal Debian root.
# Each instrumented stage also runs a canary per sanitizer, a fault it fails without a report of.
# A test that runs past 400 s fails rather than holding the run.
# VORNIX_SKIP_SANITIZE=1, VORNIX_SKIP_TSAN=1, VORNIX_SKIP_FUZZ=1 and VORNIX_SKIP_WHEEL_ROOT=1 leave
# out a stage.
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}

TIMES=()
stage() {  # name, command...
  local name=$1 start=$SECONDS
  shift
  echo "==> $name"
  "$@"
  TIMES+=("$(printf '%6d s  %s' $((SECONDS - start)) "$name")")
  echo "==> $name: $((SECONDS - start)) s"
}
report() {
  local rc=$?
  [ -z "${PYTHON_STAGE:-}" ] || kill -- "-$PYTHON_STAGE" 2>/dev/null || true
  echo "== stage times"
  ((${#TIMES[@]})) && printf '%s\n' "${TIMES[@]}"
  printf '%6d s  total%s\n' "$SECONDS" "$([ "$rc" = 0 ] || echo ", failed")"
}
trap report EXIT

build() {
  bash scripts/configure.sh main
  cmake --build build -j "$JOBS"
}
sanitize_build() {
  bash scripts/configure.sh sanitize
  cmake --build build-asan -j "$JOBS"
}
tsan_build() {
  bash scripts/configure.sh tsan
  cmake --build build-tsan -j "$JOBS" --target vornix_concurrent_tests
}

stage "install dependencies" bash scripts/install-deps.sh
stage "layering check" python3 scripts/check-layering.py
stage "build" build
stage "tests" ctest --test-dir build -j "$JOBS" --timeout 400 --output-on-failure --no-tests=error
# The Python stages mostly wait (on servers, pings and deadlines), so they run beside the compiling
# and fuzzing stages, in a process group of their own that ends with the command; their output and
# times follow at the end.
python_stages() {
  TIMES=()
  trap '((${#TIMES[@]} == 0)) || printf "%s\n" "${TIMES[@]}" >build/python-stage-times' EXIT
  stage "python tests" bash scripts/python-tests.sh
  if [ "${VORNIX_SKIP_WHEEL_ROOT:-0}" != 1 ]; then
    stage "wheel in a minimal Debian root" bash scripts/test-wheel-debian.sh
  fi
}
PYTHON_STAGE=""
if [ -f pyproject.toml ] && [ -d tests/python ]; then
  rm -f build/python-stage.log build/python-stage-times
  setsid bash -c "$(declare -f stage python_stages); set -euo pipefail; python_stages" \
    >build/python-stage.log 2>&1 </dev/null &
  PYTHON_STAGE=$!
  echo "==> python tests and the wheel in a minimal Debian root: started beside the next stages"
fi
if [ "${VORNIX_SKIP_SANITIZE:-0}" != 1 ]; then
  stage "sanitizer build" sanitize_build
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
    stage "sanitizer tests" ctest --test-dir build-asan -j "$JOBS" --timeout 400 --output-on-failure --no-tests=error
fi
if [ "${VORNIX_SKIP_TSAN:-0}" != 1 ]; then
  stage "thread sanitizer build" tsan_build
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1 \
    stage "thread sanitizer tests" ctest --test-dir build-tsan -j "$JOBS" --timeout 400 -L concurrent -LE grpc \
    --output-on-failure --no-tests=error
fi
if [ "${VORNIX_SKIP_FUZZ:-0}" != 1 ]; then
  stage "coverage-guided fuzzing" bash scripts/fuzz.sh
fi
if [ -n "$PYTHON_STAGE" ]; then
  waited=$SECONDS
  rc=0
  wait "$PYTHON_STAGE" || rc=$?
  PYTHON_STAGE=""
  cat build/python-stage.log
  [ ! -f build/python-stage-times ] || mapfile -t -O "${#TIMES[@]}" TIMES <build/python-stage-times
  TIMES+=("$(printf '%6d s  %s' $((SECONDS - waited)) "waiting for the python stages")")
  ((rc == 0)) || exit "$rc"
fi
