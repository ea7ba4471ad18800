#!/usr/bin/env bash
# Installs every system and Python package the build, tests and benchmarks need.
# Idempotent: quiet and quick when everything is present.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libasio-dev libgcrypt20-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  librust-blake3-dev b3sum
  libsqlite3-dev

)
PIP_PACKAGES=(pytest pytest-asyncio scikit-build-core)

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

PY="${PYTHON:-python3}"
need_pip=()
for p in "${PIP_PACKAGES[@]}"; do
  "$PY" -m pip show -q "$p" >/dev/null 2>&1 || need_pip+=("$p")
done
if ((${#need_pip[@]})); then
  "$PY" -m pip install -q "${need_pip[@]}"
fi
