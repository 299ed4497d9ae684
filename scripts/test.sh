#!/bin/sh
# Builds everything and runs every test: the unit and end-to-end tests, the
# dialog checks, then the sanitizer build, the ThreadSanitizer build, the
# INDI tests against INDI 2.x, the fuzz targets, the valgrind run, the arm64
# and armhf builds' tests under emulation and the install and package checks
# (amd64, arm64 and armhf, lintian included). Exits non-zero on the first
# failure.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

./scripts/setup-deps.sh

# The dialog checks need Qt, the INDI tests libindi, the Alpaca server
# libmicrohttpd and nlohmann-json, and the setup page's test Chromium,
# chromedriver and Selenium, the power guard's tests NUT's upsd and
# dummy-ups; here their absence is an error, not a skip.
export QIRDOME_REQUIRE_QT=1
export QIRDOME_REQUIRE_INDI=1
export QIRDOME_REQUIRE_ALPACA=1
export QIRDOME_REQUIRE_BROWSER=1
export QIRDOME_REQUIRE_NUT=1

echo "== build and test (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 600

for stage in "$ROOT"/scripts/test.d/*.sh; do
    [ -e "$stage" ] || continue
    echo "== $(basename "$stage")"
    t0=$(date +%s)
    JOBS=$JOBS sh "$stage"
    echo "== $(basename "$stage") took $(( $(date +%s) - t0 )) s"
done

echo "== all tests passed"
