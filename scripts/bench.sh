#!/bin/sh
# Builds the benchmark program (Release, in build-bench/) and runs it: the
# driver's exchange latency over a paced pseudo-terminal against the
# 19200-baud wire-time bound, its heap allocations and its CPU cost, printed
# as one table. Extra arguments go to the program (e.g. --quick).
set -eu
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
BUILD=${BENCH_BUILD_DIR:-build-bench}

./scripts/setup-deps.sh >/dev/null
echo "bench: building qirdome_bench (Release, $BUILD/)" >&2
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target qirdome_bench >/dev/null
exec "$BUILD/bench/qirdome_bench" "$@"
