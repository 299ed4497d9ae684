# Cross build for 32-bit ARM Linux with hardware floating point (Debian's
# armhf, as 32-bit Raspberry Pi OS is) with Debian's cross toolchain
# (g++-arm-linux-gnueabihf) and the armhf libraries installed through
# multiarch (scripts/setup-cross-deps.sh armhf):
#
#   cmake -S . -B build-armhf \
#       -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
#
# Programs built for the tests run under qemu's user-mode emulator
# (scripts/run-cross.sh armhf).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QIRDOME_CROSS_TRIPLET arm-linux-gnueabihf)
set(QIRDOME_CROSS_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/CrossToolchain.cmake)

# GCC notes on every std::vector<uint64_t> call that the ARM calling
# convention for such arguments changed in GCC 7.1; everything here is
# built with one compiler, so the note says nothing.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
