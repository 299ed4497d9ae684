#!/bin/sh
# The arm64 (aarch64) build, tested under emulation: cross-compiles the
# plug-in, the unit tests and the plug-in loading test with Debian's cross
# toolchain (Qt, the tools and the benchmarks off), runs them under qemu's
# user-mode emulator, and checks the arm64 library's dynamic symbol table
# with the cross binutils.
#
#   ARM64_BUILD_DIR  build folder (default build-arm64)
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${ARM64_BUILD_DIR:-$ROOT/build-arm64}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
start=$(date +%s)

./scripts/setup-cross-deps.sh

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRDOME_BUILD_TOOLS=OFF -DQIRDOME_BUILD_BENCH=OFF \
    -DQIRDOME_WITH_QT=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target QIRDome unit_tests plugin_load_tests

# Built for arm64, not for this machine.
file -L "$BUILD/src/libQIRDome.so" | grep -q 'ARM aarch64' || {
    echo "arm64: $BUILD/src/libQIRDome.so is not an arm64 library" >&2
    file -L "$BUILD/src/libQIRDome.so" >&2
    exit 1
}

# Unit tests and the loading test run under qemu (the test programs' emulator
# is set by the toolchain file); the symbol check reads the library with
# aarch64-linux-gnu-nm. The dialog checks need Qt and report SKIP here.
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 -LE 'gui|e2e|soak|bench'
echo "arm64: unit and plug-in tests passed under $(grep -m1 '^CMAKE_CROSSCOMPILING_EMULATOR' "$BUILD/CMakeCache.txt" 2>/dev/null | cut -d= -f2 || echo qemu) in $(( $(date +%s) - start )) s"
