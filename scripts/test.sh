#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the unit and end-to-end tests, bounded fuzzing, the sanitizer builds, the
# release build with its package test, and the arm64 cross build with its
# unit tests under qemu-user. Extra arguments go to the first ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step with the time it began, so a slow stage shows.
step() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

step "dependencies"
scripts/install-deps.sh --cross

# The end-to-end and package tests run the program in private mount
# namespaces with overlays, as root; without that they skip. Under CI
# (CI set) a skipped test fails the run, so what is missing is said here,
# once, before anything is built.
step "what the tests need"
missing=()
[ "$(id -u)" -eq 0 ] || missing+=("root rights (mount namespaces and overlays)")
for tool in unshare setpriv nsenter systemd-nspawn systemd-analyze mkfs.ext4 curl openssl python3 lintian; do
  command -v "$tool" >/dev/null || missing+=("the $tool program")
done
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  probe="$(mktemp -d /tmp/yorv-probe-XXXXXX)"
  mkdir "$probe/lower" "$probe/upper" "$probe/work" "$probe/mnt"
  unshare -m --propagation private -- mount -t overlay overlay \
      -o "lowerdir=$probe/lower,upperdir=$probe/upper,workdir=$probe/work" "$probe/mnt" 2>/dev/null ||
    missing+=("an overlay mount in a private mount namespace (unshare -m; mount -t overlay)")
  rm -rf "$probe"
fi
if [ ${#missing[@]} -gt 0 ]; then
  printf '  missing: %s\n' "${missing[@]}" >&2
  if [ -n "${CI:-}" ]; then
    echo "test.sh: FAILED: under CI every test must run; the list above is what is missing" >&2
    exit 1
  fi
  echo "  the tests that need these skip and say why" >&2
else
  echo "  root, unshare, setpriv, nsenter, systemd-nspawn, systemd-analyze, mkfs.ext4, overlays, curl, openssl, python3, lintian: all there"
fi

step "style, format"
scripts/lint.sh

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORV_WERROR=ON
cmake --build build

# The tests mostly wait (about a tenth of two cores), so clang-tidy runs
# beside them; its findings fail the run once both are done.
step "test, clang-tidy beside it"
scripts/lint.sh --tidy >build/lint.log 2>&1 &
lint_pid=$!
test_status=0
(cd build && ctest --output-on-failure -j2 "$@") || test_status=$?
lint_status=0
wait "$lint_pid" || lint_status=$?
echo "--- scripts/lint.sh --tidy"
cat build/lint.log
if [ "$test_status" -ne 0 ] || [ "$lint_status" -ne 0 ]; then
  echo "test.sh: FAILED: ctest exit $test_status, lint exit $lint_status" >&2
  exit 1
fi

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
