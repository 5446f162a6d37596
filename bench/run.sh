#!/usr/bin/env bash
# Builds the benchmarks and prints the table; reproduces every figure in one run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_BENCH=ON \
  -DQUORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target bench_ops first_paint
if [ "$(id -u)" -eq 0 ]; then
  /usr/bin/python3 bench/run.py build-bench
else
  unshare -rn sh -c 'ip link set lo up && /usr/bin/python3 bench/run.py build-bench'
fi
