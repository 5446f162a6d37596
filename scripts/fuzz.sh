#!/usr/bin/env bash
# The machine store's reader under libFuzzer for a fixed number of runs,
# seeded with real exports of the key. Any crash fails.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-100000}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUORVANE_BUILD_FUZZ=ON \
  -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_APP=OFF >/dev/null
cmake --build build-fuzz
corpus=$(mktemp -d /tmp/quorvane_corpus_XXXXXX)
cp tests/data/registry/*.reg "$corpus/"
./build-fuzz/fuzz/fuzz_machine_store -runs="$runs" -max_len=8192 -timeout=10 "$corpus" 2>&1 | tail -n 3
rm -rf "$corpus"
echo "fuzz: $runs runs without a crash"
