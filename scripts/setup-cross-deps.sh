#!/bin/sh
# Installs what the cross builds, their packages and their tests under
# emulation need, through Debian multiarch, for each architecture named
# (default: every one of scripts/cross-archs.sh, arm64 and armhf):
#
#   setup-cross-deps.sh [ARCH...]
#
# For each: the cross compiler, qemu's user-mode emulator, and the
# architecture's builds of GoogleTest, libnova, the INDI libraries,
# libmicrohttpd (the Alpaca server's HTTP server) and libcurl (the client
# of the Alpaca server's tests). nlohmann-json is headers only and
# architecture-independent ("Multi-Arch: foreign"): the build machine's
# package serves the cross builds too. Safe to run again: it only calls the
# package manager when something is missing.
#
# libindi-dev is not co-installable across architectures on Debian 12 (it is
# not "Multi-Arch: same"), so its foreign builds are not installed: each is
# unpacked into an overlay folder of its architecture instead
# (CROSS_OVERLAY_ROOT/build-ARCH-overlay, CROSS_OVERLAY_ROOT defaulting to
# the source tree), which the toolchain file searches next to the system's
# multiarch folders. Their run-time libraries are installed as usual.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
OVERLAY_ROOT=${CROSS_OVERLAY_ROOT:-$ROOT}
# shellcheck source=scripts/dpkg-helpers.sh
. scripts/dpkg-helpers.sh
# shellcheck source=scripts/cross-archs.sh
. scripts/cross-archs.sh
ARCHS=${*:-$(cross_archs)}

HOST_PACKAGES="qemu-user qemu-user-static dpkg-dev file nlohmann-json3-dev"
# Each architecture's libraries, ":ARCH" added to each.
ARCH_PACKAGES="libc6 libstdc++6 libgtest-dev libgmock-dev \
libnova-dev libindidriver1 libindiclient1 libindialignmentdriver1 \
libindilx200-1 libcfitsio-dev libusb-1.0-0-dev zlib1g-dev \
libmicrohttpd-dev libcurl4-gnutls-dev"
# Unpacked into the overlay, not installed.
OVERLAY_PACKAGES="libindi-dev"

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
added=0
wanted=$HOST_PACKAGES
for arch in $ARCHS; do
    triplet=$(cross_field "$arch" 2)
    if [ -z "$triplet" ]; then
        echo "setup-cross-deps: no cross architecture $arch (scripts/cross-archs.sh)" >&2
        exit 1
    fi
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "setup-cross-deps: adding the $arch architecture"
        wait_for_dpkg setup-cross-deps
        as_root dpkg --add-architecture "$arch"
        added=1
    fi
    wanted="$wanted g++-$triplet binutils-$triplet"
    for p in $ARCH_PACKAGES; do
        wanted="$wanted $p:$arch"
    done
done
if [ "$added" -eq 1 ]; then
    apt_get update -q
    updated=1
fi

# shellcheck disable=SC2086
missing=$(missing_packages $wanted)
if [ -n "$missing" ]; then
    echo "setup-cross-deps: installing$missing"
    [ "$updated" -eq 1 ] || apt_get update -q
    updated=1
    # shellcheck disable=SC2086
    apt_get install -y -q --no-install-recommends $missing
else
    echo "setup-cross-deps: all packages present"
fi

# The overlays: each package unpacked once, with a stamp naming its version.
for arch in $ARCHS; do
    triplet=$(cross_field "$arch" 2)
    overlay=$OVERLAY_ROOT/build-$arch-overlay
    mkdir -p "$overlay/debs"
    for name in $OVERLAY_PACKAGES; do
        p=$name:$arch
        version=$(apt-cache policy "$p" | sed -n 's/^ *Candidate: //p')
        if [ -z "$version" ] || [ "$version" = "(none)" ]; then
            echo "setup-cross-deps: no candidate for $p (run apt-get update?)" >&2
            exit 1
        fi
        stamp="$overlay/debs/$name.unpacked"
        if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
            continue
        fi
        echo "setup-cross-deps: unpacking $p $version into $overlay"
        (cd "$overlay/debs" && rm -f "${name}"_*_"$arch".deb && apt-get download -q "$p=$version")
        dpkg-deb -x "$overlay/debs/${name}"_*_"$arch".deb "$overlay"
        echo "$version" >"$stamp"
    done
    # The development links point at run-time libraries the overlay does
    # not hold; point them at the installed ones of the architecture.
    for link in "$overlay/usr/lib/$triplet"/*.so; do
        [ -L "$link" ] || continue
        target=$(readlink "$link")
        case $target in
            /*) ;;
            *) [ -e "$overlay/usr/lib/$triplet/$target" ] ||
                   ln -sfn "/usr/lib/$triplet/$target" "$link" ;;
        esac
    done
done
