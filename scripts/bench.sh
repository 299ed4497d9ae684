#!/bin/sh
# Builds the benchmark program (Release, in build-bench/) and runs it: the
# driver's exchange latency over a paced pseudo-terminal against the
# 19200-baud wire-time bound, its heap allocations and its CPU cost, printed
# as one table; then, where the Alpaca server is built, its status requests'
# latency under 50 clients and its CPU and memory, idle and loaded, and its
# HTTP side beside nginx and under a flood of connections. Extra arguments
# go to the program (e.g. --quick).
set -eu
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
BUILD=${BENCH_BUILD_DIR:-build-bench}

./scripts/setup-deps.sh >/dev/null
echo "bench: building qirdome_bench (Release, $BUILD/)" >&2
mkdir -p "$BUILD"
LOG="$BUILD/bench-build.log"
# Only the benchmark program is built; the tests are not configured.
if ! { cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
       cmake --build "$BUILD" -j "$JOBS" --target qirdome_bench; } >"$LOG" 2>&1; then
    cat "$LOG" >&2
    echo "bench: build failed" >&2
    exit 1
fi
# nginx for the HTTP rows: Debian's package unpacked into the build folder,
# not installed (no service of it starts; the bench starts its own on
# loopback with a scratch prefix and stops it by its pid).
NGINX_ROOT="$BUILD/nginx"
if [ ! -x "$NGINX_ROOT/usr/sbin/nginx" ] && command -v apt-get >/dev/null 2>&1; then
    mkdir -p "$NGINX_ROOT/deb"
    rm -f "$NGINX_ROOT"/deb/nginx_*.deb
    if (cd "$NGINX_ROOT/deb" && apt-get download nginx >/dev/null 2>&1); then
        dpkg-deb -x "$NGINX_ROOT"/deb/nginx_*.deb "$NGINX_ROOT"
    else
        echo "bench: nginx could not be fetched; the HTTP rows go without it" >&2
    fi
fi
if [ -x "$NGINX_ROOT/usr/sbin/nginx" ]; then
    QIRDOME_BENCH_NGINX=$(cd "$NGINX_ROOT/usr/sbin" && pwd)/nginx
    export QIRDOME_BENCH_NGINX
fi
exec "$BUILD/bench/qirdome_bench" "$@"
