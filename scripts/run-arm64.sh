#!/bin/sh
# Runs an arm64 (aarch64) Linux program on this machine under qemu's
# user-mode emulator: the test programs of the cross build (the toolchain
# file makes this their CMAKE_CROSSCOMPILING_EMULATOR) and the programs of
# the arm64 packages.
#
# The dynamic loader must come from the same C library build as libc.so.6.
# Where Debian's multiarch libc6:arm64 is installed (scripts/setup-cross-deps.sh
# installs it), every arm64 library, libc included, is found in
# /lib/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu, so its loader is
# used too (prefix /). Taking the cross toolchain's loader from
# /usr/aarch64-linux-gnu instead pairs it with the multiarch libc of a
# different build, and threaded programs then hang in pthread_create.
# Without libc6:arm64 the cross toolchain's folder holds both.
set -eu
qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static || true)
if [ -z "$qemu" ]; then
    echo "run-arm64: qemu-aarch64 not found (scripts/setup-cross-deps.sh installs it)" >&2
    exit 127
fi
if [ -e /lib/ld-linux-aarch64.so.1 ]; then
    prefix=/
else
    prefix=/usr/aarch64-linux-gnu
fi
exec "$qemu" -L "$prefix" "$@"
