#!/bin/sh
# Line coverage per source file for each fuzz target: the targets built
# again with clang's source-based coverage (-fprofile-instr-generate
# -fcoverage-mapping, the plug-in they load too), each run once over its
# corpus (the seeds in fuzz/corpus/<target>, and the corpus a long run grew
# in build-fuzz/fuzz-long/<target>/corpus when there is one), then
# llvm-cov's report of the project's own files. Prints one table per target
# and writes a line per target and file in build-fuzz-cov/coverage/
# summary.txt (with the targets of earlier runs of this script that this
# one did not redo).
#
#   FUZZ_TARGETS      which targets (default all)
#   FUZZ_COV_BUILD    build folder (default build-fuzz-cov)
#   FUZZ_COV_CORPUS   extra corpus root (default build-fuzz/fuzz-long)
#   JOBS              build jobs (default 3)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${FUZZ_COV_BUILD:-$ROOT/build-fuzz-cov}
EXTRA=${FUZZ_COV_CORPUS:-$ROOT/build-fuzz/fuzz-long}
JOBS=${JOBS:-3}
TARGETS=${FUZZ_TARGETS:-"fuzz_parse fuzz_exchange fuzz_status fuzz_host fuzz_alpaca fuzz_http fuzz_indi fuzz_domehost"}
PROFDATA=$(command -v llvm-profdata || ls /usr/bin/llvm-profdata-* | tail -n 1)
COV=$(command -v llvm-cov || ls /usr/bin/llvm-cov-* | tail -n 1)

COVFLAGS="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$COVFLAGS" -DCMAKE_CXX_FLAGS="$COVFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$COVFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$COVFLAGS" \
    -DQIRDOME_BUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DQIRDOME_BUILD_TOOLS=OFF \
    -DQIRDOME_BUILD_BENCH=OFF -DQIRDOME_WITH_QT=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzzers >/dev/null

OUT=$BUILD/coverage
mkdir -p "$OUT"
export ASAN_OPTIONS=detect_leaks=0
PLUGIN=$(find "$BUILD/src" -name 'libQIRDome*.so' -o -name 'QIRDome*.so' | head -n 1)
# The project's own sources only (not the harnesses, not system headers).
SOURCES="$ROOT/src $ROOT/alpaca $ROOT/indi $ROOT/runtime $ROOT/tools/sim"
# The corpus runs all at once (the slow targets mostly wait), then the reports.
for t in $TARGETS; do
    [ -x "$BUILD/fuzz/$t" ] || { echo "$t: not built" >&2; continue; }
    dirs="$ROOT/fuzz/corpus/$t"
    [ -d "$EXTRA/$t/corpus" ] && dirs="$dirs $EXTRA/$t/corpus"
    rm -rf "${OUT:?}/$t"
    mkdir -p "$OUT/$t"
    (
        # %m: the target and the plug-in it loads write a profile each.
        # shellcheck disable=SC2086
        LLVM_PROFILE_FILE="$OUT/$t/%m-%p.profraw" "$BUILD/fuzz/$t" -runs=0 \
            -timeout=120 -rss_limit_mb=2048 $dirs >"$OUT/$t/log" 2>&1
        echo $? >"$OUT/$t/rc"
    ) &
done
wait
for t in $TARGETS; do
    [ -f "$OUT/$t/rc" ] || continue
    if [ "$(cat "$OUT/$t/rc")" -ne 0 ]; then
        echo "$t: the corpus run failed (see $OUT/$t/log)" >&2
        continue
    fi
    "$PROFDATA" merge -sparse "$OUT/$t/"*.profraw -o "$OUT/$t/merged.profdata"
    objects="$BUILD/fuzz/$t"
    case $t in
    fuzz_indi | fuzz_domehost) [ -n "$PLUGIN" ] && objects="$objects -object $PLUGIN" ;;
    esac
    echo "==== $t"
    # shellcheck disable=SC2086
    "$COV" report $objects -instr-profile="$OUT/$t/merged.profdata" $SOURCES |
        sed "s|$ROOT/||" | tee "$OUT/$t/report.txt"
done
# target, file, line coverage (the report's tenth column), of every target
# reported so far
for r in "$OUT"/*/report.txt; do
    [ -f "$r" ] || continue
    t=$(basename "$(dirname "$r")")
    awk -v t="$t" 'NF >= 10 && $1 != "Filename" && $1 !~ /^-/ { printf "%s %s %s\n", t, $1, $10 }' "$r"
done >"$OUT/summary.txt"
# The same as a Markdown table, a row per file, a column per target (as in
# docs/testing.md); "" where a target does not build the file in.
python3 - "$OUT/summary.txt" >"$OUT/summary.md" <<'PY'
import sys
rows, order = {}, []
for line in open(sys.argv[1]):
    target, name, lines = line.split()
    if name == "TOTAL":
        continue
    if "/" not in name:
        name = "src/" + name   # a report of src/ files alone names them bare
    rows.setdefault(name, {})[target] = lines
targets = [t for t in "fuzz_parse fuzz_exchange fuzz_status fuzz_host fuzz_alpaca fuzz_http fuzz_indi fuzz_domehost".split()
           if any(t in r for r in rows.values())]
print("| file | " + " | ".join(t.replace("fuzz_", "") for t in targets) + " |")
print("|---" * (len(targets) + 1) + "|")
for name in sorted(n for n in rows if n.endswith(".cpp")):
    print("| `%s` | " % name + " | ".join(rows[name].get(t, "") for t in targets) + " |")
PY
echo "fuzz-coverage: per-file line coverage in $OUT/summary.txt and $OUT/summary.md"
