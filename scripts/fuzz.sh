#!/usr/bin/env bash
# The readers of outside input under libFuzzer, each for a fixed number of
# runs: the machine store's, seeded with real exports of the key, and the
# FTP reply parser's, seeded with replies as frames send them. Any crash
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-100000}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUORVANE_BUILD_FUZZ=ON \
  -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_APP=OFF >/dev/null
cmake --build build-fuzz
fuzz() {
  local target=$1 seeds=$2
  local corpus
  corpus=$(mktemp -d /tmp/quorvane_corpus_XXXXXX)
  cp "$seeds"/* "$corpus/"
  ./build-fuzz/fuzz/"$target" -runs="$runs" -max_len=8192 -timeout=10 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
  echo "fuzz: $target, $runs runs without a crash"
}
fuzz fuzz_machine_store tests/data/registry
fuzz fuzz_ftp_reply tests/data/ftp
