#!/bin/sh
# The end-to-end path once under valgrind's memcheck: domehost loads the
# plug-in with dlopen and drives a whole simulated night (the simulator runs
# in the same process), then changes settings through the dialog and runs a
# calibration. Any memory error or leak fails the run. Uses the programs
# scripts/test.sh built in build/.
#
#   VALGRIND_BUILD_DIR  where domehost was built (default build)
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${VALGRIND_BUILD_DIR:-$ROOT/build}
DOMEHOST=$BUILD/tools/domehost/domehost

if [ ! -x "$DOMEHOST" ]; then
    echo "valgrind: $DOMEHOST is missing; build first (scripts/test.sh does)" >&2
    exit 1
fi
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/qirdome-valgrind-XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT INT TERM

failed=0
check() {
    name=$1
    shift
    set +e
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --log-file="$SCRATCH/$name.valgrind" "$DOMEHOST" "$@" >"$SCRATCH/$name.out" 2>&1
    rc=$?
    set -e
    summary=$(grep -E 'ERROR SUMMARY' "$SCRATCH/$name.valgrind" | tail -n 1 | sed 's/^==[0-9]*== //')
    if [ "$rc" -eq 0 ]; then
        echo "valgrind: $name clean ($summary)"
    else
        failed=1
        if [ "$rc" -eq 99 ]; then
            echo "valgrind: $name: memcheck found errors ($summary)"
            cat "$SCRATCH/$name.valgrind"
        else
            echo "valgrind: $name: domehost exited with $rc"
            tail -n 20 "$SCRATCH/$name.out"
        fi
    fi
}

# The night, slowed by valgrind but with its simulator at the demo's pace.
check demo demo
check settings --simulate --settings "$SCRATCH/QIRDome.ini" settings closeOnPark=1 openOnUnpark=1
check calibrate --simulate --sim-time-scale 20 --poll-ms 100 --settings "$SCRATCH/QIRDome.ini" calibrate

if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "valgrind: clean"
