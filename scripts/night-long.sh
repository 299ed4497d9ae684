#!/bin/sh
# The randomized night run long: nights of NIGHT_MINUTES (default 30) each
# through the Alpaca server and the INDI driver, one seed after another
# (from SEED, default the time), until HOURS (default 1) have passed; or, with
# SEED given and ONCE=1, that one night again to replay it. Prints the seed
# of every night that failed and exits 1 if any did. HOSTS picks the hosts
# ("alpaca indi"). Uses the build in build/ (BUILD_DIR).
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
HOSTS=${HOSTS:-alpaca indi}
export NIGHT_MINUTES=${NIGHT_MINUTES:-30}
HOURS=${HOURS:-1}
seed=${SEED:-$(date +%s)}
targets=""
for h in $HOSTS; do targets="$targets night_${h}_tests"; done
cmake --build "$BUILD" --target $targets
end=$(( $(date +%s) + $(awk "BEGIN { print int($HOURS * 3600) }") ))
failed=""
while :; do
    for h in $HOSTS; do
        echo "night-long: $h, SEED=$seed, $NIGHT_MINUTES minutes"
        if ! SEED=$seed "$BUILD/tests/night/night_${h}_tests"; then
            echo "night-long: $h FAILED: replay with SEED=$seed NIGHT_MINUTES=$NIGHT_MINUTES HOSTS=$h ONCE=1 $0"
            failed="$failed $h:$seed"
        fi
    done
    [ "${ONCE:-0}" = 1 ] && break
    [ "$(date +%s)" -ge "$end" ] && break
    seed=$((seed + 1))
done
if [ -n "$failed" ]; then
    echo "night-long: failed nights (host:seed):$failed"
    exit 1
fi
echo "night-long: every night held"
