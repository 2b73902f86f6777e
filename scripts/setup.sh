#!/usr/bin/env bash
# Installs the dependencies, builds the program and shows it at work: the
# demo drops a file into a watched directory and shows its road to a local
# receiver (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target yorv-connect
./build/yorv-connect version
scripts/demo.sh ./build/yorv-connect
