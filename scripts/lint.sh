#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) and cppcheck over the program's
# code; any finding fails.
# Usage: lint.sh [DIR]: the compile commands are configured in DIR
# (build-lint), without the builds' precompiled headers: clang reads no
# GCC-made one, and each file is checked with only what it includes itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-lint}
cmake -S . -B "$build" -G Ninja -DQUORVANE_PCH=OFF -DQUORVANE_SANITIZE=OFF -DQUORVANE_BUILD_APP=ON >/dev/null
# Every branch analysed where cppcheck can be told so (2.11 on): at its
# normal level a newer cppcheck limits the branches it follows, and says so
# in a note that fails the run. It runs on one core beside clang-tidy, and
# what it found is said after clang-tidy's.
level=()
[[ $(cppcheck --help 2>&1 || true) == *--check-level* ]] && level=(--check-level=exhaustive)
found=$(mktemp /tmp/quorvane_cppcheck_XXXXXX)
trap 'rm -f "$found"' EXIT
cppcheck "${level[@]}" --std=c++20 --language=c++ --enable=warning,performance,portability --library=qt \
  --library=googletest --error-exitcode=1 --inline-suppr --quiet \
  -I frame -I install -I res -I app -I tests frame install res app tests fuzz >"$found" 2>&1 &
cppcheck=$!
# The dialog's files first, each of them Qt's headers to go through, then
# the others largest first: no long file is left to run alone at the end.
tidy=0
{ ls app/*.cpp; ls -S frame/*.cpp install/*.cpp res/*.cpp; } |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2> >(grep -v "warnings generated" >&2) || tidy=$?
cppcheck_status=0
wait "$cppcheck" || cppcheck_status=$?
cat "$found"
[ "$tidy" -eq 0 ] && [ "$cppcheck_status" -eq 0 ]
echo "lint: clang-tidy and cppcheck clean"
