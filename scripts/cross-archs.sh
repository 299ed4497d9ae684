# shellcheck shell=sh
# The foreign architectures the project cross-builds, tests under qemu and
# packages, one row each, read in with `. scripts/cross-archs.sh` by the
# cross setup, the emulator wrapper, the cross test stages and the package
# scripts:
#
#   Debian architecture|GNU triplet|qemu user-mode emulator|dynamic loader|what file(1) says of its objects
#
# The toolchain file of an architecture is cmake/toolchain-<triplet>.cmake.
CROSS_ARCHS="
arm64|aarch64-linux-gnu|qemu-aarch64|/lib/ld-linux-aarch64.so.1|ARM aarch64
armhf|arm-linux-gnueabihf|qemu-arm|/lib/ld-linux-armhf.so.3|ARM, EABI5
"

# ARCH FIELD -> that field of ARCH's row (1 architecture, 2 triplet,
# 3 emulator, 4 loader, 5 file(1) text); empty for an unknown ARCH.
cross_field() {
    echo "$CROSS_ARCHS" | awk -F'|' -v a="$1" -v f="$2" '$1 == a { print $f }'
}

# -> every architecture of the table, on one line
cross_archs() {
    echo "$CROSS_ARCHS" | awk -F'|' 'NF > 1 { printf "%s ", $1 }'
}
