#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on), runs each for a bounded time over a scratch
# copy of its seed corpus, then replays every kept regression input. Fails on
# any finding: a sanitizer report, a failed check, a crash, a hang or a leak.
#
#   FUZZ_SECONDS     time per target (default 30)
#   FUZZ_BUILD_DIR   build folder (default build-fuzz)
#   FUZZ_TARGETS     which targets (default all eight)
#   FUZZ_RUN_DIR     where the runs' corpora, logs and findings go
#                    (default <build folder>/fuzz-run)
#   FUZZ_PARALLEL    targets run at once (default all)
#
# fuzz_indi and fuzz_domehost host the real plug-in on the simulator, with
# a fresh link per input: an input takes about a second of real time
# (mostly waiting), one with a silent controller up to a minute (a link
# attempt on a silent line takes 20 s, and libFuzzer runs an input again
# when it looks for a leak), so they get a longer time-out per input; their
# own checks bound every wait they make.
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECS=${FUZZ_SECONDS:-30}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TARGETS=${FUZZ_TARGETS:-"fuzz_parse fuzz_exchange fuzz_status fuzz_host fuzz_alpaca fuzz_http fuzz_indi fuzz_domehost"}
PARALLEL=${FUZZ_PARALLEL:-0}

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQIRDOME_BUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DQIRDOME_BUILD_TOOLS=OFF \
    -DQIRDOME_BUILD_BENCH=OFF -DQIRDOME_WITH_QT=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzzers

RUN=${FUZZ_RUN_DIR:-$BUILD/fuzz-run}
rm -rf "$RUN"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

timeout_of() {
    case $1 in
    fuzz_indi | fuzz_domehost) echo 150 ;;
    *) echo 10 ;;
    esac
}
# At a few inputs a second libFuzzer's slow growth of the input length
# would keep them to their seeds' lengths for most of a run.
options_of() {
    case $1 in
    fuzz_indi | fuzz_domehost) echo "-len_control=0 -max_len=512 -report_slow_units=30" ;;
    *) echo "" ;;
    esac
}

# The targets at once (FUZZ_PARALLEL at a time, when set); each is one process.
running=0
for t in $TARGETS; do
    mkdir -p "$RUN/$t/corpus" "$RUN/$t/artifacts"
    cp "$ROOT/fuzz/corpus/$t/"* "$RUN/$t/corpus/"
    if [ "$PARALLEL" -gt 0 ] && [ "$running" -ge "$PARALLEL" ]; then
        wait
        running=0
    fi
    (
        set +e
        # shellcheck disable=SC2046
        "$BUILD/fuzz/$t" -max_total_time="$SECS" -timeout="$(timeout_of "$t")" -rss_limit_mb=2048 \
            $(options_of "$t") -use_value_profile=1 -artifact_prefix="$RUN/$t/artifacts/" "$RUN/$t/corpus" \
            >"$RUN/$t/log" 2>&1
        echo $? >"$RUN/$t/rc"
    ) &
    running=$((running + 1))
done
wait

failed=0
printf '%-15s %12s %8s  %s\n' target executions seconds result
for t in $TARGETS; do
    rc=$(cat "$RUN/$t/rc")
    runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1/p' "$RUN/$t/log" | tail -n 1)
    secs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\2/p' "$RUN/$t/log" | tail -n 1)
    result=clean
    if [ "$rc" -ne 0 ] || [ -z "$runs" ]; then
        result="FINDING (exit $rc)"
        failed=1
    fi
    # The kept reproducers of earlier findings, each run once.
    regs=$(find "$ROOT/fuzz/regressions/$t" -type f ! -name '.*' ! -name '*.md' 2>/dev/null | sort)
    nreg=0
    if [ -n "$regs" ]; then
        nreg=$(echo "$regs" | wc -l)
        # shellcheck disable=SC2086
        if ! "$BUILD/fuzz/$t" -timeout="$(timeout_of "$t")" -artifact_prefix="$RUN/$t/artifacts/" $regs >"$RUN/$t/regressions.log" 2>&1; then
            result="$result; REGRESSION FAILS"
            failed=1
        fi
    fi
    printf '%-15s %12s %8s  %s, %s regression input(s) replayed\n' "$t" "${runs:-?}" "${secs:-?}" "$result" "$nreg"
done

if [ "$failed" -ne 0 ]; then
    for t in $TARGETS; do
        if [ "$(cat "$RUN/$t/rc")" -ne 0 ] || grep -q ERROR "$RUN/$t/regressions.log" 2>/dev/null; then
            echo "---- $t"
            grep -E -A25 'ERROR|check failed|runtime error' "$RUN/$t/log" "$RUN/$t/regressions.log" 2>/dev/null | head -60
            ls -l "$RUN/$t/artifacts"
        fi
    done
    echo "fuzz: findings above; the inputs are in $RUN/<target>/artifacts" >&2
    exit 1
fi
echo "fuzz: all targets clean"
