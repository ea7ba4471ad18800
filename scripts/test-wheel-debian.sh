#!/usr/bin/env bash
# Installs the repaired wheel (scripts/build-wheel.sh) into a virtual environment inside a minimal
# Debian 12 root that has only python3 and python3-venv, and runs examples/movies.py there against
# the test transactor running outside it, so that the wheel is shown to need nothing else. The root
# is made once with debootstrap under build/debian-root/; where debootstrap cannot run, the stage
# is skipped with a message saying why.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOTFS=$PWD/build/debian-root
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

skip() {
  echo "skipped: the wheel is not tried in a minimal Debian root: $*"
  exit 0
}

wheel=$(ls build/wheel/dist/vornix-*-abi3-manylinux*.whl 2>/dev/null | head -n 1 || true)
[ -n "$wheel" ] || { echo "no repaired wheel: run scripts/build-wheel.sh first" >&2; exit 1; }
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root"

if [ ! -f "$ROOTFS/.complete" ]; then
  rm -rf "$ROOTFS"
  log=$(mktemp)
  if ! debootstrap --variant=minbase --include=python3,python3-venv bookworm "$ROOTFS" "$MIRROR" \
      >"$log" 2>&1; then
    tail -n 5 "$log" >&2
    rm -rf "$ROOTFS" "$log"
    skip "debootstrap failed (above)"
  fi
  rm -f "$log"
  touch "$ROOTFS/.complete"
fi

in_root() { chroot "$ROOTFS" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root "$@"; }
in_root /usr/bin/python3 -c 'import sys; print("minimal root: Python", sys.version.split()[0])'
rm -rf "$ROOTFS/opt/vornix" "$ROOTFS/tmp/wheel"
mkdir -p "$ROOTFS/tmp/wheel"
cp "$wheel" examples/movies.py "$ROOTFS/tmp/wheel/"
in_root /usr/bin/python3 -m venv /opt/vornix
in_root /opt/vornix/bin/python -m pip install -q --no-index "/tmp/wheel/$(basename "$wheel")"

cmake --build build --target vornix_test_transactor_server >/dev/null
. scripts/test-transactor.sh
start_test_transactor apply_forms
in_root /opt/vornix/bin/python /tmp/wheel/movies.py "$TRANSACTOR_ENDPOINT"
echo "the wheel ran examples/movies.py in the minimal Debian root"
