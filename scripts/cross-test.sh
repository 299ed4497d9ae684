#!/bin/sh
# A foreign architecture's build, tested under emulation (the stages
# scripts/test.d/50-arm64.sh and 55-armhf.sh run it):
#
#   cross-test.sh ARCH        ARCH one of scripts/cross-archs.sh
#
# Cross-compiles the plug-in, the unit tests, the plug-in loading test and
# the simulator's and host services' tests with Debian's cross toolchain
# (Qt and the benchmarks off), runs them under qemu's user-mode emulator
# (scripts/run-cross.sh), and checks the library's dynamic symbol table
# with the cross binutils. The end-to-end, soak, settings-kill, INDI, Alpaca
# and qirsim command-line tests start programs by path, which this machine
# cannot run without binfmt_misc, so they stay with the native build.
#
#   CROSS_BUILD_DIR  build folder (default build-ARCH)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
# shellcheck source=scripts/cross-archs.sh
. "$ROOT/scripts/cross-archs.sh"
ARCH=${1:?usage: cross-test.sh ARCH}
TRIPLET=$(cross_field "$ARCH" 2)
ELF=$(cross_field "$ARCH" 5)
[ -n "$TRIPLET" ] || { echo "cross-test: no cross architecture $ARCH" >&2; exit 1; }
BUILD=${CROSS_BUILD_DIR:-$ROOT/build-$ARCH}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
start=$(date +%s)

./scripts/setup-cross-deps.sh "$ARCH"

# Qt is off in the cross build, so the dialog checks report SKIP here even
# where the test script requires them of the native build.
unset QIRDOME_REQUIRE_QT

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$TRIPLET.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRDOME_BUILD_BENCH=OFF -DQIRDOME_WITH_QT=OFF >/dev/null
# Only what the tests below need.
cmake --build "$BUILD" -j "$JOBS" --target QIRDome unit_tests plugin_load_tests sim_tests runtime_tests

# Built for the architecture, not for this machine.
file -L "$BUILD/src/libQIRDome.so" | grep -q "$ELF" || {
    echo "$ARCH: $BUILD/src/libQIRDome.so is not an $ARCH library" >&2
    file -L "$BUILD/src/libQIRDome.so" >&2
    exit 1
}

# The test programs run under qemu (their emulator is set by the toolchain
# file); the symbol check reads the library with the cross nm. The dialog
# checks need Qt and report SKIP here, as does the locale test where no
# locale of the architecture with a decimal comma is installed. The tests
# that start the simulator program by its path (its command line, its
# control socket) stay with the native build: a child the emulated test
# starts is not emulated itself.
LOG=$BUILD/$ARCH-tests.log
if ! ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300 \
        -LE 'gui|e2e|soak|bench|indi|alpaca' -E '_NOT_BUILT$|^qirsim_cli$|^ProgramControl[.]' >"$LOG" 2>&1; then
    grep -v '  Passed ' "$LOG" | tail -n 80
    echo "$ARCH: tests failed (log: $LOG)" >&2
    exit 1
fi
sed -n '/tests passed/,$p' "$LOG"
grep -h 'exports:' "$BUILD/Testing/Temporary/LastTest.log" | head -n 1
echo "$ARCH: unit and plug-in tests passed under qemu in $(( $(date +%s) - start )) s"
