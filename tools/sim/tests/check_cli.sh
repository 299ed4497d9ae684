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

"$qirsim" --help >"$dir/help" 2>&1
for option in --no-ack --ack-latency-ms --latency-ms; do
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
exit $fail
