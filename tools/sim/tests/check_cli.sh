#!/bin/sh
# qirsim's line options: out-of-range values are refused with exit 1 before
# anything is served; --help lists them; valid values serve a device.
# Usage: check_cli.sh QIRSIM SCRATCH_DIR
set -u
qirsim=$1
dir=$2
mkdir -p "$dir"
fail=0

refused() {
    "$qirsim" "$@" >"$dir/out" 2>"$dir/err" </dev/null
    rc=$?
    if [ "$rc" -ne 1 ] || [ -s "$dir/out" ] || ! grep -q "qirsim: " "$dir/err"; then
        echo "FAIL: qirsim $* gave exit $rc (want 1, a message and no device)"
        fail=1
    fi
}
refused --ack-latency-ms 41
refused --ack-latency-ms -1
refused --ack-latency-ms 5x
refused --ack-latency-ms
refused --no-ack=1
refused --no-revision=1
refused --control
refused --control ""
: >"$dir/plain"
refused --control "$dir/plain"          # something that is not a socket
[ -f "$dir/plain" ] || { echo "FAIL: --control removed $dir/plain"; fail=1; }
refused --control "$dir/$(printf '%0120d' 0)"   # too long for a Unix socket

"$qirsim" --help >"$dir/help" 2>&1
for option in --no-ack --no-revision --ack-latency-ms --latency-ms --control "paddle cw|ccw DEG" unplug replug; do
    grep -q -- "$option" "$dir/help" || { echo "FAIL: --help does not mention $option"; fail=1; }
done

# Valid values: the device path comes first; stopped by its process id.
"$qirsim" --no-ack --ack-latency-ms 40 >"$dir/serve" 2>&1 </dev/null &
pid=$!
i=0
while [ $i -lt 50 ] && ! grep -q "^/dev/" "$dir/serve"; do
    sleep 0.1
    i=$((i + 1))
done
grep -q "^/dev/" "$dir/serve" || { echo "FAIL: qirsim --no-ack --ack-latency-ms 40 printed no device"; fail=1; }
kill -TERM "$pid"
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || { echo "FAIL: qirsim ended with $rc after SIGTERM"; fail=1; }
# --control -: lines on stdin, each answered on stdout after the device
# path; the end of stdin ends only the control, not the simulator.
printf 'status\nrain maybe\npaddle cw 10\nclose\n' >"$dir/lines"
"$qirsim" --control - <"$dir/lines" >"$dir/answers" 2>"$dir/control-err" &
pid=$!
i=0
while [ $i -lt 50 ] && [ "$(wc -l <"$dir/answers")" -lt 5 ]; do
    sleep 0.1
    i=$((i + 1))
done
sleep 0.2
kill -0 "$pid" 2>/dev/null || { echo "FAIL: qirsim --control - ended at the end of its input"; fail=1; }
kill -TERM "$pid"
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || { echo "FAIL: qirsim --control - ended with $rc after SIGTERM"; fail=1; }
device=$(sed -n 1p "$dir/answers")
expected="$device
ok az=180.00 rotating=0 paddle=off main=SHUT dropout=SHUT rain=off plugged=yes device=$device
error: rain on|off
ok
ok"
case $device in
/dev/*) ;;
*) echo "FAIL: qirsim --control - printed no device first"; fail=1 ;;
esac
[ "$(cat "$dir/answers")" = "$expected" ] || {
    echo "FAIL: qirsim --control - answered:"; cat "$dir/answers"; fail=1; }
exit $fail
