# Cross build for 64-bit ARM Linux (Debian's arm64) with Debian's cross
# toolchain (g++-aarch64-linux-gnu) and the arm64 libraries installed
# through multiarch (scripts/setup-cross-deps.sh arm64):
#
#   cmake -S . -B build-arm64 \
#       -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# Programs built for the tests run under qemu's user-mode emulator
# (scripts/run-cross.sh arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QIRDOME_CROSS_TRIPLET aarch64-linux-gnu)
set(QIRDOME_CROSS_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/CrossToolchain.cmake)
