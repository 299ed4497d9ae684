#!/bin/sh
# The armhf (32-bit ARM, hard float) build's tests under emulation
# (scripts/cross-test.sh).
exec sh "$(dirname "$0")/../cross-test.sh" armhf
