#!/usr/bin/env bash
# Keeps the house style (README, "Contributing"):
#   scripts/lint.sh            fails on a file clang-format would change, or
#                              on an acronym in capitals inside a name
#   scripts/lint.sh --fix      formats those files in place
#   scripts/lint.sh --tidy     also clang-tidy (.clang-tidy) over every unit of
#                              src/, tests/, bench/ and fuzz/, in parallel
# Debian's clang-format-16 and clang-tidy-16 (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0 tidy=0
for a in "$@"; do
  case "$a" in
    --fix) fix=1 ;;
    --tidy) tidy=1 ;;
    *) echo "usage: scripts/lint.sh [--fix] [--tidy]" >&2; exit 2 ;;
  esac
done

mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
if [ $fix -eq 1 ]; then
  clang-format-16 -i "${files[@]}"
else
  if ! clang-format-16 --dry-run --Werror "${files[@]}"; then
    echo "lint: the files above are not as clang-format writes them; scripts/lint.sh --fix" >&2
    exit 1
  fi
  echo "lint: ${#files[@]} files formatted"
fi
# clang-tidy's CamelCase lets JSONBody pass; the house writes JsonBody.
python3 scripts/acronyms.py "${files[@]}"
[ $tidy -eq 1 ] || exit 0

# A compile database with every unit (bench and fuzz included), configured
# for clang, which tidy parses with. Configuring writes the generated headers;
# nothing is compiled.
build=build-lint
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DYORV_FUZZ=ON -DYORV_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
jobs=$(nproc)
if ! run-clang-tidy-16 -quiet -p "$build" -j "$jobs" \
  "$PWD/(src|tests|bench|fuzz)/.*\.cpp$" >"$build/tidy.log" 2>&1; then
  grep -E '(warning|error):' "$build/tidy.log" | sort -u >&2 || cat "$build/tidy.log" >&2
  echo "lint: clang-tidy found the above (full output: $build/tidy.log)" >&2
  exit 1
fi
echo "lint: clang-tidy found nothing"
