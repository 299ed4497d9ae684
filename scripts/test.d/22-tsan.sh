#!/bin/sh
# A build under ThreadSanitizer (Qt off: the window tests run in the other
# builds, and Qt's own libraries are not instrumented) and its threaded
# tests: the host runtime with the worker thread (label runtime), the
# simulator with its pseudo-terminal server thread (sim), the INDI driver
# started by INDI's indiserver (indi), domehost end to end (e2e), the
# fault-injection soak (soak) and the Alpaca server (alpaca, where built).
# Any report fails the run: every instrumented process, the test programs
# and those they start, writes its reports into a scratch folder that is
# checked at the end (the INDI tests also fail on a report of the driver).
#
#   TSAN_BUILD_DIR  build folder (default build-tsan)
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${TSAN_BUILD_DIR:-$ROOT/build-tsan}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
LABELS='^(runtime|sim|indi|e2e|soak|alpaca)$'

unset QIRDOME_REQUIRE_QT
export QIRDOME_REQUIRE_INDI=1
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQIRDOME_SANITIZE_THREAD=ON -DQIRDOME_WITH_QT=OFF -DQIRDOME_BUILD_BENCH=OFF >/dev/null

# GCC 12's ThreadSanitizer cannot place its shadow memory when the kernel
# randomises addresses more widely than it expects (vm.mmap_rnd_bits above
# 28 on newer kernels): its programs stop at once. There the build, which
# runs the tests to list them, and the tests run with randomisation off.
RUN=
CXX=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
echo 'int main() { return 0; }' >"$BUILD/tsan-probe.cpp"
"$CXX" -fsanitize=thread "$BUILD/tsan-probe.cpp" -o "$BUILD/tsan-probe"
if ! "$BUILD/tsan-probe" >/dev/null 2>&1; then
    RUN="setarch $(uname -m) -R"
    $RUN "$BUILD/tsan-probe" || { echo "tsan: ThreadSanitizer programs do not run here" >&2; exit 1; }
    echo "tsan: address randomisation off for this stage (ThreadSanitizer needs it here)"
fi

$RUN cmake --build "$BUILD" -j "$JOBS"

REPORTS=$BUILD/tsan-reports
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=1:second_deadlock_stack=1:log_path=$REPORTS/tsan"

status=0
$RUN ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 900 -L "$LABELS" || status=$?
reports=$(find "$REPORTS" -type f | sort)
if [ -n "$reports" ]; then
    for f in $reports; do
        echo "---- $f"
        cat "$f"
    done
    echo "tsan: ThreadSanitizer reports above" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    exit "$status"
fi
echo "tsan: the runtime, simulator, INDI, end-to-end, soak and Alpaca tests clean under ThreadSanitizer"
