#!/bin/sh
# Builds the plug-in, the simulator and domehost, then drives a whole
# simulated night through the plug-in: link, open with the dropout, slews,
# sync, close, rain (the safety signal turns unsafe, an open is refused,
# then safe again), park and unpark.
set -eu
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

./scripts/setup-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS" --target QIRDome domehost qirsim_main >/dev/null
exec build/tools/domehost/domehost demo "$@"
