#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a
# bounded time: scripts/fuzz.sh [seconds per target, default 30] [target...].
# Every directory fuzz/corpus/<target>/ names a target and holds its seeds.
# Fails on any crash, sanitizer report, leak, time-out or memory blow-up.
set -euo pipefail
cd "$(dirname "$0")/.."

secs="${1:-30}"
shift || true

# std::expected of the C++ library needs clang 16 or newer.
cxx=""
for c in clang++ clang++-19 clang++-18 clang++-17 clang++-16; do
  command -v "$c" >/dev/null 2>&1 || continue
  major="$("$c" -dumpversion | cut -d. -f1)"
  if [ "$major" -ge 16 ] && { [ -z "$cxx" ] || [ "$major" -gt "$best" ]; }; then
    cxx="$c"
    best="$major"
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ 16 or newer found (scripts/install-deps.sh installs clang-16)" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DYORV_FUZZ=ON -DYORV_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]}"

# Readable stack traces in reports.
symbolizer="$(dirname "$(readlink -f "$(command -v "$cxx")")")/llvm-symbolizer"
if [ -x "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for t in "${targets[@]}"; do
  work="build-fuzz/fuzz-work/$t"
  artifacts="build-fuzz/fuzz-artifacts"
  mkdir -p "$work" "$artifacts"
  args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/$t-")
  if [ -f "fuzz/dict/$t.dict" ]; then args+=(-dict="fuzz/dict/$t.dict"); fi
  echo "fuzz: $t for ${secs}s"
  # New inputs go to the work corpus; the seeds in the repository stay as they are.
  if ! "build-fuzz/fuzz/$t" "${args[@]}" "$work" "fuzz/corpus/$t" > "build-fuzz/fuzz-work/$t.log" 2>&1; then
    tail -n 60 "build-fuzz/fuzz-work/$t.log"
    echo "fuzz: $t FAILED; the input is in $artifacts/" >&2
    exit 1
  fi
  grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" "build-fuzz/fuzz-work/$t.log" || true
done
echo "fuzz: all targets ran clean"
