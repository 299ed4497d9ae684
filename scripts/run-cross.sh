#!/bin/sh
# Runs a Linux program of a foreign architecture (one of
# scripts/cross-archs.sh) on this machine under qemu's user-mode emulator:
# the test programs of a cross build (the toolchain file makes this their
# CMAKE_CROSSCOMPILING_EMULATOR) and the programs of its packages.
#
#   run-cross.sh ARCH PROGRAM [ARGS...]
#
# The dynamic loader must come from the same C library build as libc.so.6.
# Where Debian's multiarch libc6:ARCH is installed (scripts/setup-cross-deps.sh
# installs it), every library of the architecture, libc included, is found
# in /lib/<triplet> and /usr/lib/<triplet>, so its loader is used too
# (prefix /). Taking the cross toolchain's loader from /usr/<triplet>
# instead pairs it with the multiarch libc of a different build, and
# threaded programs then hang in pthread_create. Without libc6:ARCH the
# cross toolchain's folder holds both.
set -eu
here=$(dirname "$0")
# shellcheck source=scripts/cross-archs.sh
. "$here/cross-archs.sh"
arch=${1:?usage: run-cross.sh ARCH PROGRAM [ARGS...]}
shift
triplet=$(cross_field "$arch" 2)
emulator=$(cross_field "$arch" 3)
loader=$(cross_field "$arch" 4)
if [ -z "$triplet" ]; then
    echo "run-cross: no cross architecture $arch (scripts/cross-archs.sh)" >&2
    exit 127
fi
qemu=$(command -v "$emulator" || command -v "$emulator-static" || true)
if [ -z "$qemu" ]; then
    echo "run-cross: $emulator not found (scripts/setup-cross-deps.sh installs it)" >&2
    exit 127
fi
if [ -e "$loader" ]; then
    prefix=/
else
    prefix=/usr/$triplet
fi
exec "$qemu" -L "$prefix" "$@"
