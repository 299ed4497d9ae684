#!/bin/sh
# The INDI driver against INDI 2.x: builds INDI's core (libraries, headers,
# indiserver and the client tools) from the vendored sources into a cache
# folder outside the work tree, once per tarball, then configures a build of
# the driver and its INDI tests against it (CMAKE_PREFIX_PATH, so that the
# tests start 2.x's indiserver, indi_getprop and indi_setprop, not the
# system's) and runs the tests labelled indi there.
#
#   QIRDOME_CACHE    cache folder (default ${XDG_CACHE_HOME:-$HOME/.cache}/qirdome);
#                    INDI is installed in its indi-<version> folder
#   INDI2_TARBALL    the INDI core sources (default ../shared/vendor/indi-2.2.4-core.tar.xz)
#   INDI2_BUILD_DIR  build folder of the driver (default build-indi2)
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
VERSION=2.2.4.2
TARBALL=${INDI2_TARBALL:-$ROOT/../shared/vendor/indi-2.2.4-core.tar.xz}
CACHE=${QIRDOME_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qirdome}
PREFIX=$CACHE/indi-$VERSION
BUILD=${INDI2_BUILD_DIR:-$ROOT/build-indi2}

# The vendored tarball's checksum, as its README gives it: sources that
# differ are not built.
SHA256=87216eeecc945ce01c2702dd441ba65467756858f156b3cb5323598fba6fa5fc
if [ -f "$TARBALL" ]; then
    sum=$(sha256sum "$TARBALL" | cut -d ' ' -f 1)
    if [ "$sum" != "$SHA256" ]; then
        echo "indi2: $TARBALL is not the vendored INDI $VERSION (sha256 $sum)" >&2
        exit 1
    fi
elif [ "$(cat "$PREFIX/.built-from" 2>/dev/null || true)" = "$SHA256" ]; then
    # A clone without the shared folder beside it can still use the INDI
    # built from those sources before.
    sum=$SHA256
else
    echo "indi2: $TARBALL is missing (the shared folder belongs beside the work tree)" >&2
    exit 1
fi

# The prefix holds a complete install of this tarball when its stamp, written
# last, names the tarball's checksum; anything else (none, an interrupted
# build, another tarball) is built again.
if [ "$(cat "$PREFIX/.built-from" 2>/dev/null || true)" = "$sum" ]; then
    echo "indi2: INDI $VERSION already in $PREFIX"
else
    echo "indi2: building INDI $VERSION into $PREFIX"
    t0=$(date +%s)
    mkdir -p "$CACHE"
    WORK=$(mktemp -d "$CACHE/indi-$VERSION.build-XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
    trap 'exit 130' INT TERM
    tar -xJf "$TARBALL" -C "$WORK"
    src=$(find "$WORK" -mindepth 2 -maxdepth 2 -name CMakeLists.txt | head -n 1)
    [ -n "$src" ] || { echo "indi2: no CMakeLists.txt in $TARBALL" >&2; exit 1; }
    # The install RPATH is the final lib folder, so that the programs and
    # libraries find each other there (and not the system's INDI).
    cmake -S "$(dirname "$src")" -B "$WORK/build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_INSTALL_RPATH="$PREFIX/lib" \
        -DINDI_BUILD_DRIVERS=OFF -DINDI_BUILD_COMMON=ON -DINDI_BUILD_CLIENT=ON \
        -DINDI_BUILD_SERVER=ON -DINDI_BUILD_QT_CLIENT=OFF -DINDI_BUILD_XISF=OFF \
        -DINDI_BUILD_EXAMPLES=OFF -DINDI_BUILD_UNITTESTS=OFF \
        -DINDI_BUILD_INTEGTESTS=OFF -DINDI_INSTALL_UDEV_RULES=OFF -DBUILD_TESTING=OFF \
        >"$WORK/configure.log" 2>&1 || { tail -n 40 "$WORK/configure.log" >&2; exit 1; }
    cmake --build "$WORK/build" -j "$JOBS" >"$WORK/build.log" 2>&1 ||
        { grep -E -B2 -A10 'error|Error' "$WORK/build.log" | head -n 60 >&2; exit 1; }
    # Staged beside the prefix, then moved into place in one rename.
    DESTDIR="$WORK/stage" cmake --install "$WORK/build" >"$WORK/install.log" 2>&1 ||
        { tail -n 20 "$WORK/install.log" >&2; exit 1; }
    rm -rf "$PREFIX"
    mv -T "$WORK/stage$PREFIX" "$PREFIX"
    echo "$sum" >"$PREFIX/.built-from"
    echo "indi2: INDI $VERSION built and installed in $(( $(date +%s) - t0 )) s"
fi

# Only the driver and its tests; the dialog checks are not built here.
unset QIRDOME_REQUIRE_QT
export QIRDOME_REQUIRE_INDI=1
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DQIRDOME_WITH_QT=OFF -DQIRDOME_BUILD_BENCH=OFF >"$BUILD/configure.log" 2>&1 ||
    { tail -n 30 "$BUILD/configure.log" >&2; exit 1; }

# Everything INDI comes from the prefix (the project's CMake refuses a mix;
# this says which files the tests use).
for var in QIRINDI_INCLUDE_DIR QIRINDI_DRIVER_LIBRARY INDI_SERVER_PROGRAM INDI_GETPROP_PROGRAM \
           INDI_SETPROP_PROGRAM; do
    value=$(sed -n "s/^$var:[A-Z]*=//p" "$BUILD/CMakeCache.txt")
    case $value in
        "$PREFIX"/*) echo "indi2: $var=$value" ;;
        *) echo "indi2: $var=$value is not from $PREFIX" >&2; exit 1 ;;
    esac
done

cmake --build "$BUILD" -j "$JOBS" --target indi_qir_dome indi_tests
# The driver loads that prefix's library at run time too.
loaded=$(ldd "$BUILD/indi/indi_qir_dome" | sed -n 's/^[[:space:]]*libindidriver[^ ]* => \([^ ]*\).*/\1/p')
case $loaded in
    "$PREFIX"/*) echo "indi2: indi_qir_dome loads $loaded" ;;
    *) echo "indi2: indi_qir_dome loads libindidriver from '$loaded', not from $PREFIX" >&2; exit 1 ;;
esac
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 -L indi
echo "indi2: the INDI tests passed against INDI $VERSION"
