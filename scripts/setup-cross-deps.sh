#!/bin/sh
# Installs what the arm64 (aarch64) cross build, its packages and its tests
# under emulation need, through Debian multiarch: the cross compiler, qemu's
# user-mode emulator, and the arm64 builds of GoogleTest, libnova, the
# INDI libraries, libmicrohttpd (the Alpaca server's HTTP server) and
# libcurl (the client of the Alpaca server's tests).
# nlohmann-json is headers only and architecture-independent
# ("Multi-Arch: foreign"): the build machine's package serves the cross
# build too. Safe to run again: it only calls the package manager when
# something is missing.
#
# libindi-dev is not co-installable across architectures on Debian 12 (it is
# not "Multi-Arch: same"), so its arm64 build is not installed: it is
# unpacked into an overlay folder instead (CROSS_OVERLAY, default
# build-arm64-overlay/ in the source tree), which the toolchain file
# (cmake/toolchain-aarch64-linux-gnu.cmake) searches next to the system's
# multiarch folders. Its run-time libraries are installed as usual.
set -eu
cd "$(dirname "$0")/.."
OVERLAY=${CROSS_OVERLAY:-$(pwd)/build-arm64-overlay}

HOST_PACKAGES="g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user qemu-user-static \
dpkg-dev file nlohmann-json3-dev"
ARM64_PACKAGES="libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64 \
libnova-dev:arm64 libindidriver1:arm64 libindiclient1:arm64 libindialignmentdriver1:arm64 \
libindilx200-1:arm64 libcfitsio-dev:arm64 libusb-1.0-0-dev:arm64 zlib1g-dev:arm64 \
libmicrohttpd-dev:arm64 libcurl4-gnutls-dev:arm64"
# Unpacked into the overlay, not installed.
OVERLAY_PACKAGES="libindi-dev:arm64"

# shellcheck source=scripts/dpkg-helpers.sh
. scripts/dpkg-helpers.sh
export DEBIAN_FRONTEND=noninteractive

# apt-get once the dpkg lock is free, tried again while it fails.
apt_get() {
    tries=0
    until wait_for_dpkg setup-cross-deps && as_root apt-get "$@"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 20 ]; then
            echo "setup-cross-deps: apt-get $* keeps failing" >&2
            return 1
        fi
        sleep 5
    done
}

updated=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "setup-cross-deps: adding the arm64 architecture"
    wait_for_dpkg setup-cross-deps
    as_root dpkg --add-architecture arm64
    apt_get update -q
    updated=1
fi

# shellcheck disable=SC2086
missing=$(missing_packages $HOST_PACKAGES $ARM64_PACKAGES)
if [ -n "$missing" ]; then
    echo "setup-cross-deps: installing$missing"
    [ "$updated" -eq 1 ] || apt_get update -q
    updated=1
    # shellcheck disable=SC2086
    apt_get install -y -q --no-install-recommends $missing
else
    echo "setup-cross-deps: all packages present"
fi

# The overlay: each package unpacked once, with a stamp naming its version.
mkdir -p "$OVERLAY/debs"
for p in $OVERLAY_PACKAGES; do
    name=${p%%:*}
    version=$(apt-cache policy "$p" | sed -n 's/^ *Candidate: //p')
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
        echo "setup-cross-deps: no candidate for $p (run apt-get update?)" >&2
        exit 1
    fi
    stamp="$OVERLAY/debs/$name.unpacked"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
        continue
    fi
    echo "setup-cross-deps: unpacking $p $version into $OVERLAY"
    (cd "$OVERLAY/debs" && rm -f "${name}"_*_arm64.deb && apt-get download -q "$p=$version")
    dpkg-deb -x "$OVERLAY/debs/${name}"_*_arm64.deb "$OVERLAY"
    echo "$version" >"$stamp"
done
# The development links point at run-time libraries the overlay does not
# hold; point them at the installed arm64 ones.
for link in "$OVERLAY"/usr/lib/aarch64-linux-gnu/*.so; do
    [ -L "$link" ] || continue
    target=$(readlink "$link")
    case $target in
        /*) ;;
        *) [ -e "$OVERLAY/usr/lib/aarch64-linux-gnu/$target" ] ||
               ln -sfn "/usr/lib/aarch64-linux-gnu/$target" "$link" ;;
    esac
done
