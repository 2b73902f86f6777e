#!/usr/bin/env bash
# Installs the dependencies, builds the program and runs it once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target yorv-connect
./build/yorv-connect version
