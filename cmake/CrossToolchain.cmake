# What every cross build's toolchain file shares: Debian's cross toolchain
# for QIRDOME_CROSS_TRIPLET, the target's libraries through Debian multiarch
# (scripts/setup-cross-deps.sh installs them), and qemu's user-mode
# emulator for the test programs. A toolchain file sets CMAKE_SYSTEM_PROCESSOR,
# QIRDOME_CROSS_TRIPLET and QIRDOME_CROSS_ARCH (the Debian architecture),
# then includes this file.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QIRDOME_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QIRDOME_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QIRDOME_CROSS_TRIPLET})

# The target's libraries: the cross toolchain's C library, the multiarch
# folders of the system (/usr/lib/<triplet>, searched through
# CMAKE_LIBRARY_ARCHITECTURE) and the overlay where the setup script
# unpacks the architecture's development packages that cannot be installed
# beside their amd64 builds.
if(NOT DEFINED QIRDOME_CROSS_OVERLAY)
  set(QIRDOME_CROSS_OVERLAY "${CMAKE_CURRENT_LIST_DIR}/../build-${QIRDOME_CROSS_ARCH}-overlay")
endif()
get_filename_component(QIRDOME_CROSS_OVERLAY "${QIRDOME_CROSS_OVERLAY}" ABSOLUTE)
set(QIRDOME_CROSS_OVERLAY "${QIRDOME_CROSS_OVERLAY}" CACHE PATH
    "Folder with unpacked ${QIRDOME_CROSS_ARCH} development packages")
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
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/run-cross.sh;${QIRDOME_CROSS_ARCH}")
