#!/usr/bin/env bash
# Installs the system packages that the build, the tests and the benchmarks need. Idempotent: quiet
# and quick when everything is present. Python packages never go into an interpreter of the
# machine: scripts/python-tests.sh installs them into virtual environments under build/.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libasio-dev libgcrypt20-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  librust-blake3-dev b3sum
  libsqlite3-dev
  # the Python module and its tests
  python3 python3-dev python3-venv
  # coverage-guided fuzzing
  clang-19 libclang-rt-19-dev
  # certificates for the TLS tests
  openssl
  # a minimal Debian root in which the repaired wheel is tried
  debootstrap

)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
