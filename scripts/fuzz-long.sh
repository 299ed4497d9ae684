#!/bin/sh
# Runs every fuzz target for longer, in parallel, and reports executions and
# findings per target (scripts/test.d/30-fuzz.sh does the work). The grown
# corpora and any findings stay in build-fuzz/fuzz-long/<target>/.
#
#   MINUTES          time per target (default 10)
#   FUZZ_PARALLEL    targets at once (default all; fuzz_indi and
#                    fuzz_domehost mostly wait on the simulator's real time)
#   FUZZ_TARGETS     which targets (default all)
#
#   MINUTES=30 taskset -c 2-14 ./scripts/fuzz-long.sh
set -eu
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD_DIR:-$(pwd)/build-fuzz}
FUZZ_SECONDS=$((${MINUTES:-10} * 60)) FUZZ_RUN_DIR=${FUZZ_RUN_DIR:-$BUILD/fuzz-long} \
    exec sh scripts/test.d/30-fuzz.sh
