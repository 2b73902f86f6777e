#!/usr/bin/env bash
# arm64 (Raspberry Pi) cross build and its unit tests under qemu-user:
#   scripts/cross-arm64.sh          install what is missing, build build-arm64
#                                   (preset arm64-test), run the unit tests,
#                                   check `version`, build the arm64 package
#   scripts/cross-arm64.sh --deps   only install the cross packages
# The end-to-end tests are not run here: they need the real program in
# mount namespaces and host tools, which an emulated program cannot share.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --cross
if [ "${1:-}" = "--deps" ]; then exit 0; fi

cmake --preset arm64-test >/dev/null
# Only the program, its completions and the unit test programs (under src/).
mapfile -t unit_tests < <(ninja -C build-arm64 -t targets all |
  sed -n 's#^\(src/[^:]*_test\): CXX_EXECUTABLE_LINKER.*#\1#p' | sort)
if [ ${#unit_tests[@]} -eq 0 ]; then
  echo "cross-arm64: no unit test programs found" >&2
  exit 1
fi
cmake --build build-arm64 -j2 --target yorv-connect completions "${unit_tests[@]}"

# Two tests see the emulation rather than the program: qemu runs
# posix_spawn's vfork-style clone as a plain fork, so a failed exec shows up
# as exit 127 instead of ENOENT from posix_spawnp; and /bin/true is the
# host's amd64 program, not one of this machine's. Both pass natively on
# amd64 and on arm64 hardware.
QEMU_EXCLUDED="RunProcess.Outcomes:ElfCheckTest.RealProgramOfThisMachinePasses"

# binfmt_misc may be absent, so each program is started through qemu
# explicitly; no -L, the multiarch loader in /lib matches the arm64 libc.
failed=0
for t in "${unit_tests[@]}"; do
  echo "== qemu-aarch64-static $t"
  if ! (cd "build-arm64/$(dirname "$t")" &&
        qemu-aarch64-static "./$(basename "$t")" --gtest_brief=1 --gtest_filter="-$QEMU_EXCLUDED"); then
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "cross-arm64: unit tests FAILED under qemu" >&2
  exit 1
fi

file -b build-arm64/yorv-connect
out="$(qemu-aarch64-static build-arm64/yorv-connect version)"
echo "$out"
if ! grep -qx "Architecture: linux/arm64" <<<"$out"; then
  echo "cross-arm64: the arm64 build does not report linux/arm64" >&2
  exit 1
fi

rm -f build-arm64/yorv-connect_*.deb
cmake --build build-arm64 --target package >/dev/null
for deb in build-arm64/yorv-connect_*.deb; do
  echo "package: $deb ($(stat -c %s "$deb") bytes)"
  dpkg-deb -f "$deb" Architecture Depends
done
echo "cross-arm64: ${#unit_tests[@]} unit test programs passed under qemu"
