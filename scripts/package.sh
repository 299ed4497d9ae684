#!/bin/sh
# Builds the Debian packages with CPack, collects them in build-packages/
# and checks them (scripts/check-packages.sh): control fields and file
# lists, lintian, the manual pages, unpacked and run (a foreign
# architecture under qemu), installed into and purged from a scratch root,
# and the native ones installed on this machine, run and removed again.
#
# It builds this machine's architecture; PACKAGE_ARCHS adds others, each
# cross-compiled with Debian's cross toolchain (scripts/cross-archs.sh:
# arm64, armhf), whose compiler, libraries and qemu it installs first
# (scripts/setup-cross-deps.sh). The programs are built with Debian's
# hardening flags (dpkg-buildflags) for each architecture.
#
#   PACKAGE_ARCHS    further architectures, e.g. "arm64 armhf"
#   PACKAGE_DIR      where the packages land (default build-packages)
#   PACKAGE_SYSTEM_CHECK=0  skip installing on this machine
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
NATIVE=$(dpkg --print-architecture)
OUT=${PACKAGE_DIR:-$ROOT/build-packages}
# shellcheck source=scripts/cross-archs.sh
. "$ROOT/scripts/cross-archs.sh"
ARCHS=$NATIVE
foreign=""
for arch in ${PACKAGE_ARCHS:-}; do
    case " $ARCHS " in *" $arch "*) continue ;; esac
    if [ -z "$(cross_field "$arch" 2)" ]; then
        echo "package: no cross toolchain for $arch (scripts/cross-archs.sh has: $(cross_archs))" >&2
        exit 1
    fi
    ARCHS="$ARCHS $arch"
    foreign="$foreign $arch"
done
start=$(date +%s)

./scripts/setup-deps.sh >/dev/null
# shellcheck disable=SC2086
[ -z "$foreign" ] || ./scripts/setup-cross-deps.sh $foreign >/dev/null

mkdir -p "$OUT"
for arch in $ARCHS; do
    t0=$(date +%s)
    build=$OUT/$arch
    ma=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    set -- -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQIRDOME_BUILD_BENCH=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$ma" -DQIRDOME_DEBIAN_FILES=ON
    if [ "$arch" != "$NATIVE" ]; then
        set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$(cross_field "$arch" 2).cmake" \
            -DQIRDOME_WITH_QT=OFF
    fi
    echo "== package: $arch (build folder $build)"
    log=$build.log
    # Debian's flags for the architecture: all its hardening
    # (-fstack-protector-strong, _FORTIFY_SOURCE, relro, bind now) besides -O2 -g. A fresh cache, so
    # that no flags of an earlier run are kept.
    rm -f "$build/CMakeCache.txt"
    flags() { DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
    if ! { env CFLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" CXXFLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
               LDFLAGS="$(flags LDFLAGS)" \
           cmake -S "$ROOT" -B "$build" "$@" &&
           cmake --build "$build" -j "$JOBS" &&
           (cd "$build" && rm -rf packages && cpack -G DEB); } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "package: $arch build failed (log: $log)" >&2
        exit 1
    fi
    rm -f "$OUT"/*_"$arch".deb
    cp "$build"/packages/*.deb "$OUT"/
    echo "package: $arch built in $(( $(date +%s) - t0 )) s:"
    ls "$OUT"/*_"$arch".deb | sed 's|^|  |'
done

for arch in $ARCHS; do
    system=""
    if [ "$arch" = "$NATIVE" ] && [ "${PACKAGE_SYSTEM_CHECK:-1}" != 0 ]; then
        system=--system
    fi
    ./scripts/check-packages.sh "$arch" "$OUT" $system
done
echo "package: done in $(( $(date +%s) - start )) s; packages in $OUT"
