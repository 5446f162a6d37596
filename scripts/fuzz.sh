#!/usr/bin/env bash
# The readers of outside input under libFuzzer, each for a fixed number of
# runs: the machine store's, seeded with real exports of the key, and the
# FTP reply parser's, seeded with replies as frames send them, and the
# whole frame's, seeded with the frames of the fault matrix. Any crash
# fails. The frame's runs each sit out waits of the session, and serve it
# on port 21 of a loopback address: fewer of them (FRAME_FUZZ_RUNS), in a
# network namespace of their own. The three run side by side, each with a
# log of its own, printed in turn once all have ended; the store's, the
# slowest by far, as two halves of its runs, each with a corpus of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-100000}
frame_runs=${FRAME_FUZZ_RUNS:-1000}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUORVANE_BUILD_FUZZ=ON \
  -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_APP=OFF >/dev/null
cmake --build build-fuzz
fuzz() {
  local target=$1 seeds=$2 count=${3:-$runs}
  local corpus
  corpus=$(mktemp -d /tmp/quorvane_corpus_XXXXXX)
  cp "$seeds"/* "$corpus/"
  local run=(./build-fuzz/fuzz/"$target" -runs="$count" -max_len=8192 -timeout=10 "$corpus")
  if [ "$target" = fuzz_frame ]; then
    # The memory a frame may make the session hold stays under this bound.
    run+=(-rss_limit_mb=512 -dict=fuzz/fuzz_frame.dict)
    local ns=(unshare -n)
    [ "$(id -u)" -eq 0 ] || ns=(unshare -rn)
    "${ns[@]}" sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}" 2>&1 | tail -n 3
  else
    "${run[@]}" 2>&1 | tail -n 3
  fi
  rm -rf "$corpus"
  echo "fuzz: $target, $count runs without a crash"
}
logs=$(mktemp -d /tmp/quorvane_fuzz_XXXXXX)
trap 'rm -rf "$logs"' EXIT
pids=()
n=0
for job in "fuzz_machine_store tests/data/registry $((runs / 2))" \
           "fuzz_machine_store tests/data/registry $((runs - runs / 2))" \
           "fuzz_ftp_reply tests/data/ftp" "fuzz_frame tests/data/frame $frame_runs"; do
  read -r target _ <<<"$job"
  n=$((n + 1))
  # shellcheck disable=SC2086 # the job's words, split as written
  fuzz $job >"$logs/$n" 2>&1 &
  pids+=("$!:$n:$target")
done
failed=0
for entry in "${pids[@]}"; do
  IFS=: read -r pid n target <<<"$entry"
  if ! wait "$pid"; then
    failed=1
    echo "fuzz: $target failed"
  fi
  cat "$logs/$n"
done
exit "$failed"
