#!/bin/sh
# A second build of the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (leak checks on), run end to end: the unit,
# plug-in, dialog, end-to-end, soak and settings-kill tests. Any report
# fails the run.
#
#   SANITIZE_BUILD_DIR  build folder (default build-asan)
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${SANITIZE_BUILD_DIR:-$ROOT/build-asan}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQIRDOME_SANITIZE=ON -DQIRDOME_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
if [ -f "$ROOT/scripts/lsan.supp" ] && [ -z "${LSAN_OPTIONS:-}" ]; then
    export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
fi
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 900
echo "sanitize: every test clean under AddressSanitizer and UndefinedBehaviorSanitizer"
