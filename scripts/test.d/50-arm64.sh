#!/bin/sh
# The arm64 (aarch64) build, tested under emulation: cross-compiles the
# plug-in, the unit tests, the plug-in loading test and the simulator's and
# host services' tests with Debian's cross toolchain (Qt and the benchmarks
# off), runs them under qemu's user-mode emulator (scripts/run-arm64.sh),
# and checks the arm64 library's dynamic symbol table with the cross
# binutils. The end-to-end, soak, settings-kill, INDI, Alpaca and qirsim
# command-line tests start programs by path, which this machine cannot run without binfmt_misc, so
# they stay with the native build.
#
#   ARM64_BUILD_DIR  build folder (default build-arm64)
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${ARM64_BUILD_DIR:-$ROOT/build-arm64}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
start=$(date +%s)

./scripts/setup-cross-deps.sh

# Qt is off in the cross build, so the dialog checks report SKIP here even
# where the test script requires them of the native build.
unset QIRDOME_REQUIRE_QT

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRDOME_BUILD_BENCH=OFF -DQIRDOME_WITH_QT=OFF >/dev/null
# Only what the tests below need.
cmake --build "$BUILD" -j "$JOBS" --target QIRDome unit_tests plugin_load_tests sim_tests runtime_tests

# Built for arm64, not for this machine.
file -L "$BUILD/src/libQIRDome.so" | grep -q 'ARM aarch64' || {
    echo "arm64: $BUILD/src/libQIRDome.so is not an arm64 library" >&2
    file -L "$BUILD/src/libQIRDome.so" >&2
    exit 1
}

# The test programs run under qemu (their emulator is set by the toolchain
# file); the symbol check reads the library with aarch64-linux-gnu-nm. The
# dialog checks need Qt and report SKIP here, as does the locale test where
# no arm64 locale with a decimal comma is installed. The tests that start
# the simulator program by its path (its command line, its control socket)
# stay with the native build: a child the emulated test starts is not
# emulated itself.
LOG=$BUILD/arm64-tests.log
if ! ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 \
        -LE 'gui|e2e|soak|bench|indi|alpaca' -E '_NOT_BUILT$|^qirsim_cli$|^ProgramControl[.]' >"$LOG" 2>&1; then
    grep -v '  Passed ' "$LOG" | tail -n 80
    echo "arm64: tests failed (log: $LOG)" >&2
    exit 1
fi
sed -n '/tests passed/,$p' "$LOG"
grep -h 'exports:' "$BUILD/Testing/Temporary/LastTest.log" | head -n 1
echo "arm64: unit and plug-in tests passed under qemu in $(( $(date +%s) - start )) s"
