#!/bin/sh
# Runs every fuzz target for longer (FUZZ_SECONDS, default 600 each, all at
# once). The grown corpora stay in build-fuzz/fuzz-run/<target>/corpus.
set -eu
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-600} exec sh scripts/test.d/30-fuzz.sh
