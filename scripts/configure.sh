#!/usr/bin/env bash
# Configures one of the test command's build trees, each compiled once and shared by the stages
# that need it:
#   main      build/       the wheel's compile configuration (pyproject.toml: Release) with the
#                          tests and the benchmarks (compiled so that they keep compiling, not
#                          run), so that the wheel's build, which links gRPC and the other
#                          libraries statically, compiles only the extension module on top of
#                          it; the tests link those libraries' shared objects, which is faster;
#   sanitize  build-asan/  clang-19, AddressSanitizer and UndefinedBehaviorSanitizer, objects also
#                          instrumented for libFuzzer: the tests and the fuzz targets' twins;
#   tsan      build-tsan/  g++ (the wheel's compiler), ThreadSanitizer and UndefinedBehaviorSanitizer:
#                          the tests labelled concurrent (target vornix_concurrent_tests).
# Each instrumented tree is then checked: every compile and link its stage runs must carry the
# tree's sanitizers, or this fails.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  main)
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIX_STATIC_DEPS=OFF \
      -DVORNIX_BUILD_TESTS=ON -DVORNIX_BUILD_BENCH=ON ;;
  sanitize)
    cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
      -DCMAKE_BUILD_TYPE=Debug -DVORNIX_FUZZ=ON -DVORNIX_BUILD_BENCH=OFF ;;
  tsan)
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNIX_TSAN=ON \
      -DVORNIX_BUILD_BENCH=OFF ;;
  *)
    echo "usage: $0 main|sanitize|tsan" >&2
    exit 2 ;;
esac >/dev/null
case "$1" in
  sanitize) python3 scripts/check-sanitizer-flags.py build-asan address,undefined ;;
  tsan) python3 scripts/check-sanitizer-flags.py build-tsan thread,undefined vornix_concurrent_tests ;;
esac
