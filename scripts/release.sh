#!/usr/bin/env bash
# Release builds:
#   scripts/release.sh [--arm64] [--registry URL] [--public-key FILE] [--sign-key FILE]
# Builds the stripped v0.0.8 program with the static C++ runtime and its
# Debian package for amd64 (preset release, build-release) and, with
# --arm64, for arm64 too (preset arm64-release, build-arm64-release; the
# cross packages are installed first). --registry sets the release registry
# that `update` downloads from (YORV_REGISTRY_BASE); without it the build
# has none. --public-key builds in the release key (Ed25519, PEM) that
# `update` checks downloads against (YORV_UPDATE_PUBLIC_KEY); without it the
# build does not check. --sign-key signs each program with the private key
# and writes the raw 64-byte signature beside it (yorv-connect.sig), checked
# against --public-key when both are given. Prints each binary's size,
# version, the shared libraries it needs and the package's Depends.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/release.sh [--arm64] [--registry URL] [--public-key FILE] [--sign-key FILE]" >&2
  exit 2
}
# A key file named on the command line, as an absolute path.
key_file() {
  [ -f "$1" ] || { echo "release: $1: no such file" >&2; exit 2; }
  readlink -f "$1"
}
arm64=0
# Unset, the cache falls back to the defaults: no registry, no key.
registry=(-UYORV_REGISTRY_BASE)
public_key=""
sign_key=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arm64) arm64=1 ;;
    --registry) [ $# -ge 2 ] || usage; registry=("-DYORV_REGISTRY_BASE=$2"); shift ;;
    --registry=*) registry=("-DYORV_REGISTRY_BASE=${1#--registry=}") ;;
    --public-key) [ $# -ge 2 ] || usage; public_key="$(key_file "$2")"; shift ;;
    --public-key=*) public_key="$(key_file "${1#--public-key=}")" ;;
    --sign-key) [ $# -ge 2 ] || usage; sign_key="$(key_file "$2")"; shift ;;
    --sign-key=*) sign_key="$(key_file "${1#--sign-key=}")" ;;
    *) usage ;;
  esac
  shift
done
key=(-UYORV_UPDATE_PUBLIC_KEY)
[ -z "$public_key" ] || key=("-DYORV_UPDATE_PUBLIC_KEY=$public_key")

scripts/install-deps.sh
presets=(release)
if [ "$arm64" -eq 1 ]; then
  scripts/cross-arm64.sh --deps
  presets+=(arm64-release)
fi

for p in "${presets[@]}"; do
  echo "== release: $p"
  cmake --preset "$p" "${registry[@]}" "${key[@]}" >/dev/null
  cmake --build --preset "$p"
  rm -f "build-$p"/yorv-connect_*.deb "build-$p"/yorv-connect.sig
  cmake --build --preset "$p" --target package >/dev/null
  if [ -n "$sign_key" ]; then
    # The signature covers the program's bytes, whatever it is called when
    # published (yorv-connect-<arch>, with .sig appended).
    openssl pkeyutl -sign -rawin -inkey "$sign_key" -in "build-$p/yorv-connect" -out "build-$p/yorv-connect.sig"
    if [ -n "$public_key" ] &&
       ! openssl pkeyutl -verify -pubin -inkey "$public_key" -rawin -in "build-$p/yorv-connect" \
           -sigfile "build-$p/yorv-connect.sig" >/dev/null; then
      rm -f "build-$p/yorv-connect.sig"
      echo "release: the signing key is not the private half of $public_key" >&2
      exit 1
    fi
  fi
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
  "${run[@]}" "$bin" update --help | sed -n 3p
  if [ -e "$bin.sig" ]; then echo "signature: $bin.sig ($(stat -c %s "$bin.sig") bytes)"; fi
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
