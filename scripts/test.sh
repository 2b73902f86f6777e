#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the unit and end-to-end tests, bounded fuzzing, the sanitizer builds, the
# release build with its package test, and the arm64 cross build with its
# unit tests under qemu-user. Extra arguments go to the first ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n=== %s\n' "$*"; }

step "dependencies"
scripts/install-deps.sh --cross

step "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
(cd build && ctest --output-on-failure -j2 "$@")

step "fuzzing, 20 s a target"
scripts/fuzz.sh 20

step "sanitizers"
scripts/sanitize.sh

step "release build and package"
scripts/release.sh
scripts/package-test.sh build-release/yorv-connect_0.0.8_amd64.deb

step "arm64 cross build, unit tests under qemu"
scripts/cross-arm64.sh

step "all passed"
