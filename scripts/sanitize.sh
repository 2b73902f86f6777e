#!/usr/bin/env bash
# Builds the project with sanitizers and runs tests there:
#   asan  build-asan, AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite;
#   tsan  build-tsan, ThreadSanitizer: the daemon, upload and confinement suites (unit and
#         end-to-end), where the threads are.
# scripts/sanitize.sh [asan|tsan]... (default: both), extra ctest arguments
# after "--". The end-to-end tests run the sanitized program of the same
# build; any report, in a test or in the program, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

builds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    asan|tsan) builds+=("$1") ;;
    *) echo "usage: scripts/sanitize.sh [asan|tsan]... [-- ctest args]" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] && shift
[ ${#builds[@]} -gt 0 ] || builds=(asan tsan)

# A report ends the process with a failing status; the program's report goes
# to its standard error, which the harness collects with its output.
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:strict_init_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:exitcode=86}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:exitcode=86:second_deadlock_stack=1}"

# The reports also land in ctest's log; a passing test whose program printed
# one must not go unnoticed.
check_log() {
  local log="$1/Testing/Temporary/LastTest.log"
  if grep -nE "SUMMARY: [A-Za-z]+Sanitizer|runtime error:" "$log"; then
    echo "sanitize: a sanitizer report is in $log" >&2
    return 1
  fi
}

run_asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORV_SANITIZE=ON >/dev/null
  cmake --build build-asan -j2
  (cd build-asan && ctest --output-on-failure -j2 "$@")
  check_log build-asan
}

# Only the daemon and upload programs are built; ctest lists the others as
# <name>_NOT_BUILT, which are left out.
tsan_targets=(yorv-connect daemon_test upload_test daemon_e2e_test faults_e2e_test confine_e2e_test)
run_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORV_TSAN=ON >/dev/null
  cmake --build build-tsan -j2 --target "${tsan_targets[@]}"
  (cd build-tsan && ctest --output-on-failure -j2 -E '_NOT_BUILT$' "$@")
  check_log build-tsan
}

for b in "${builds[@]}"; do
  start=$(date +%s)
  "run_$b" "$@"
  echo "sanitize: $b built and passed in $(( $(date +%s) - start )) s"
done
