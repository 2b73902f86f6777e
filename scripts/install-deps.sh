#!/usr/bin/env bash
# Every Debian package the build, the tests and the benchmarks need, in one
# place. Installs only what is missing; `apt-get update` runs once, first.
#   scripts/install-deps.sh           native build and tests
#   scripts/install-deps.sh --cross   also the arm64 cross build and qemu-user
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libcap-dev libseccomp-dev
  googletest libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
  util-linux e2fsprogs bash python3 openssl ca-certificates curl
  dpkg-dev file lintian man-db
  systemd systemd-container
)

CROSS_PACKAGES=(
  crossbuild-essential-arm64 qemu-user-static
  libcurl4-openssl-dev:arm64 libssl-dev:arm64 libboost1.81-dev:arm64 libcap-dev:arm64 libseccomp-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)
cross=0
if [ "${1:-}" = "--cross" ]; then
  cross=1
  PACKAGES+=("${CROSS_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ $cross -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
