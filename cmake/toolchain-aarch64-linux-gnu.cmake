# Cross build for 64-bit ARM Linux (Debian's arm64) with Debian's cross
# toolchain (g++-aarch64-linux-gnu) and the arm64 libraries installed
# through multiarch (scripts/setup-cross-deps.sh):
#
#   cmake -S . -B build-arm64 \
#       -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# Programs built for the tests run under qemu's user-mode emulator
# (scripts/run-arm64.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QIRDOME_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${QIRDOME_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QIRDOME_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QIRDOME_CROSS_TRIPLET})

# The target's libraries: the cross toolchain's C library, the multiarch
# folders of the system (/usr/lib/aarch64-linux-gnu, searched through
# CMAKE_LIBRARY_ARCHITECTURE) and the overlay where the setup script
# unpacks arm64 development packages that cannot be installed beside their
# amd64 builds.
if(NOT DEFINED QIRDOME_CROSS_OVERLAY)
  set(QIRDOME_CROSS_OVERLAY "${CMAKE_CURRENT_LIST_DIR}/../build-arm64-overlay")
endif()
get_filename_component(QIRDOME_CROSS_OVERLAY "${QIRDOME_CROSS_OVERLAY}" ABSOLUTE)
set(QIRDOME_CROSS_OVERLAY "${QIRDOME_CROSS_OVERLAY}" CACHE PATH
    "Folder with unpacked arm64 development packages")
set(CMAKE_FIND_ROOT_PATH "${QIRDOME_CROSS_OVERLAY}" /usr/${QIRDOME_CROSS_TRIPLET})
# Libraries, headers and packages from the roots first, then from the
# system's own folders (where multiarch keeps them per architecture);
# programs always from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the target, not for the build machine.
set(ENV{PKG_CONFIG_LIBDIR}
    "${QIRDOME_CROSS_OVERLAY}/usr/lib/${QIRDOME_CROSS_TRIPLET}/pkgconfig:/usr/lib/${QIRDOME_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

# Test programs run under qemu's user-mode emulator, through a script
# that picks the loader matching the C library.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/run-arm64.sh")
