#!/usr/bin/env bash
# Release builds: scripts/release.sh [--arm64]
# Builds the stripped v0.0.8 program with the static C++ runtime and its
# Debian package for amd64 (preset release, build-release) and, with
# --arm64, for arm64 too (preset arm64-release, build-arm64-release; the
# cross packages are installed first). Prints each binary's size, version,
# the shared libraries it needs and the package's Depends.
set -euo pipefail
cd "$(dirname "$0")/.."

arm64=0
for a in "$@"; do
  case "$a" in
    --arm64) arm64=1 ;;
    *) echo "usage: scripts/release.sh [--arm64]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
presets=(release)
if [ "$arm64" -eq 1 ]; then
  scripts/cross-arm64.sh --deps
  presets+=(arm64-release)
fi

for p in "${presets[@]}"; do
  echo "== release: $p"
  cmake --preset "$p" >/dev/null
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
