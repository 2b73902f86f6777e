#!/usr/bin/env bash
# Release builds: scripts/release.sh [--arm64] [--registry URL]
# Builds the stripped v0.0.8 program with the static C++ runtime and its
# Debian package for amd64 (preset release, build-release) and, with
# --arm64, for arm64 too (preset arm64-release, build-arm64-release; the
# cross packages are installed first). --registry sets the release registry
# that `update` downloads from (YORV_REGISTRY_BASE); without it the build
# has none. Prints each binary's size, version, the shared libraries it
# needs and the package's Depends.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/release.sh [--arm64] [--registry URL]" >&2; exit 2; }
arm64=0
# Unset, the cache falls back to the default: no registry.
registry=(-UYORV_REGISTRY_BASE)
while [ $# -gt 0 ]; do
  case "$1" in
    --arm64) arm64=1 ;;
    --registry) [ $# -ge 2 ] || usage; registry=("-DYORV_REGISTRY_BASE=$2"); shift ;;
    --registry=*) registry=("-DYORV_REGISTRY_BASE=${1#--registry=}") ;;
    *) usage ;;
  esac
  shift
done

scripts/install-deps.sh
presets=(release)
if [ "$arm64" -eq 1 ]; then
  scripts/cross-arm64.sh --deps
  presets+=(arm64-release)
fi

for p in "${presets[@]}"; do
  echo "== release: $p"
  cmake --preset "$p" "${registry[@]}" >/dev/null
  cmake --build --preset "$p"
  rm -f "build-$p"/yorv-connect_*.deb
  cmake --build --preset "$p" --target package >/dev/null
done

# On the device `ldd` asks the loader; for arm64 the arm64 loader does the
# same under qemu-user.
report() {
  local dir="$1" arch="$2"
  local bin="$dir/yorv-connect"
  local run=()
  if [ "$arch" = arm64 ]; then run=(qemu-aarch64-static); fi
  echo
  echo "== $arch: $bin"
  file -b "$bin"
  echo "size: $(stat -c %s "$bin") bytes"
  "${run[@]}" "$bin" version
  echo "ldd:"
  if [ "$arch" = arm64 ]; then
    qemu-aarch64-static /lib/ld-linux-aarch64.so.1 --list "$bin"
  else
    ldd "$bin"
  fi
  echo "needed: $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  for deb in "$dir"/yorv-connect_*.deb; do
    echo "package: $deb ($(stat -c %s "$deb") bytes)"
    dpkg-deb -f "$deb" Package Version Architecture Depends
  done
}
report build-release amd64
if [ "$arm64" -eq 1 ]; then
  report build-arm64-release arm64
fi
