#!/bin/sh
# The arm64 (aarch64) build's tests under emulation (scripts/cross-test.sh).
exec sh "$(dirname "$0")/../cross-test.sh" arm64
