#!/usr/bin/env bash
# Builds the benchmarks, writes the table to docs/benchmarks.md and prints
# it; reproduces every figure in one run. Port 21 on loopback: root, or a
# user and network namespace. The row across a delayed LAN link needs root
# (network namespaces, tap devices); anyone else gets the rest of the table
# and a note. A session bus of its own for the figures on xcb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON \
  -DQUORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j2 --target frame_ops raw_ftp idle first_paint ref_dialog store_read
if [ "$(id -u)" -eq 0 ]; then
  dbus-run-session -- /usr/bin/python3 bench/run.py build-bench
else
  unshare -rn sh -c 'ip link set lo up && dbus-run-session -- /usr/bin/python3 bench/run.py build-bench'
fi
cat docs/benchmarks.md
