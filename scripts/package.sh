#!/bin/sh
# Builds the Debian packages for amd64 and for arm64 (cross-compiled with
# Debian's aarch64 toolchain) with CPack, collects them in build-packages/
# and checks them (scripts/check-packages.sh): control fields and file
# lists, unpacked and run (arm64 under qemu), installed into and purged from
# a scratch root, and the amd64 ones installed on this machine, run and
# removed again.
#
#   PACKAGE_ARCHS    architectures (default "amd64 arm64")
#   PACKAGE_DIR      where the packages land (default build-packages)
#   PACKAGE_SYSTEM_CHECK=0  skip installing on this machine
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
ARCHS=${PACKAGE_ARCHS:-"amd64 arm64"}
OUT=${PACKAGE_DIR:-$ROOT/build-packages}
NATIVE=$(dpkg --print-architecture)
start=$(date +%s)

./scripts/setup-deps.sh >/dev/null
case " $ARCHS " in
    *" arm64 "*) [ "$NATIVE" = arm64 ] || ./scripts/setup-cross-deps.sh >/dev/null ;;
esac

mkdir -p "$OUT"
for arch in $ARCHS; do
    t0=$(date +%s)
    build=$OUT/$arch
    ma=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    set -- -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQIRDOME_BUILD_BENCH=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$ma"
    if [ "$arch" != "$NATIVE" ]; then
        case $arch in
            arm64) set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-aarch64-linux-gnu.cmake" \
                       -DQIRDOME_WITH_QT=OFF ;;
            *) echo "package: no cross toolchain for $arch" >&2; exit 1 ;;
        esac
    fi
    echo "== package: $arch (build folder $build)"
    log=$build.log
    if ! { cmake -S "$ROOT" -B "$build" "$@" && cmake --build "$build" -j "$JOBS" &&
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
