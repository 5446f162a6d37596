#!/usr/bin/env bash
# The suite's test programs once under valgrind's memcheck: any memory error
# or a leak of our own fails. Each program runs in shards side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# Port 21 on loopback addresses: root, or a user and network namespace.
if [ "$(id -u)" -ne 0 ] && [ -z "${QUORVANE_IN_NS:-}" ]; then
  exec env QUORVANE_IN_NS=1 unshare -rn sh -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$build"
fi
# Each start of a test program under valgrind costs it about 3 s of CPU
# (translating the program's start-up): on a machine of few cores, fewer
# shards take less time in all.
shards=${MEMCHECK_SHARDS:-$(($(nproc) < 8 ? 4 : 8))}
log=$(mktemp -d /tmp/quorvane_memcheck_XXXXXX)

# The rows on the shipped waits run the same code as those on short ones;
# here they would only sit out those waits on the real clock. The look-ups
# of drive A: run in forked children that end with _exit: the parent's heap
# that they carry is not theirs to free, and they say nothing.
run() {  # program shard
  GTEST_FILTER='-ShippedWaits*' GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$2 QT_QPA_PLATFORM=offscreen \
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --child-silent-after-fork=yes \
    --errors-for-leak-kinds=definite --show-leak-kinds=definite \
    --suppressions=tests/valgrind.supp --log-file="$log/$(basename "$1").$2.log" \
    "$1" > "$log/$(basename "$1").$2.out" 2>&1 || { echo "memcheck failed: $1 shard $2 (see $log)"; return 1; }
}
export -f run
export shards log

# The dialog tests, Qt Test's, have no shards: they run on one core from
# the start, beside the shards of the others.
run "$build/tests/test_dialog" 0 &
dialog=$!

programs=(test_machine_store test_address test_install_sequence test_frame_ftp test_fault_matrix test_new_kernel)
jobs=()
for p in "${programs[@]}"; do
  for ((i = 0; i < shards; i++)); do jobs+=("$build/tests/$p $i"); done
done
# Shards wait on the frame's servers too: at least four at once.
parallel=$(nproc)
[ "$parallel" -ge 4 ] || parallel=4
status=0
printf '%s\n' "${jobs[@]}" | xargs -P "$parallel" -L 1 bash -c 'run "$0" "$1"' || status=1
wait "$dialog" || status=1
[ "$status" -eq 0 ] || exit 1
rm -rf "$log"
echo "memcheck: ${#programs[@]} gtest programs in $shards shards and the dialog tests, no errors, no leaks of our own"
