#!/bin/sh
# The fault-injection soak and the settings kill test, run long: by default
# an hour of random faults (SOAK_SECONDS, SOAK_OPS, SOAK_WORKERS, SOAK_SEED)
# and 2000 kills (SETTINGS_KILLS). Uses the build in build/ (BUILD_DIR).
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" --target soak_tests host_edge_tests
export SOAK_SECONDS=${SOAK_SECONDS:-3600}
export SOAK_OPS=${SOAK_OPS:-100000000}
export SETTINGS_KILLS=${SETTINGS_KILLS:-2000}
"$BUILD/tests/soak/soak_tests"
"$BUILD/tests/soak/host_edge_tests" --gtest_filter='SettingsFile.*'
