#!/bin/sh
# Runs `indiserver indi_qir_dome` from the installed paths for a few
# seconds and asks it for the driver's properties with indi_getprop.
# Meant to run in a private network namespace (unshare -n, as
# scripts/check-packages.sh calls it), where loopback is the only
# interface: indiserver itself listens on every interface. The driver must
# name PLUGIN as the plug-in it uses.
#   indiserver-check.sh SCRATCH PLUGIN
set -eu
SCRATCH=${1:?usage: indiserver-check.sh SCRATCH PLUGIN}
PLUGIN=${2:?usage: indiserver-check.sh SCRATCH PLUGIN}
ip link set lo up 2>/dev/null || true

# A free port: the first one from 7624 on that nobody listens on.
port=7624
while grep -qi ":$(printf '%04X' "$port") " /proc/net/tcp /proc/net/tcp6 2>/dev/null; do
    port=$((port + 1))
done

indiserver -p "$port" -u "$SCRATCH/indiserver.sock" -r 0 indi_qir_dome >"$SCRATCH/indiserver.log" 2>&1 &
pid=$!
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap stop EXIT

props=""
tries=0
while [ "$tries" -lt 20 ]; do
    props=$(indi_getprop -h 127.0.0.1 -p "$port" -t 2 2>/dev/null || true)
    [ -z "$props" ] || break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
    tries=$((tries + 1))
done
if [ -z "$props" ]; then
    echo "indiserver on port $port gave no properties; its log:"
    cat "$SCRATCH/indiserver.log"
    exit 1
fi
used=$(echo "$props" | sed -n 's/^QIR Dome\.QIR_PLUGIN\.PATH=//p' | head -n 1 | tr -d '\r')
used=$(readlink -f "$used" || echo "$used")
if [ "$used" != "$(readlink -f "$PLUGIN")" ]; then
    echo "indiserver indi_qir_dome uses the plug-in '$used', not $PLUGIN"
    exit 1
fi
# A dome (32) and a weather device (128), as Ekos reads it.
iface=$(echo "$props" | sed -n 's/^QIR Dome\.DRIVER_INFO\.DRIVER_INTERFACE=//p' | head -n 1 | tr -d '\r')
case $iface in
    ''|*[!0-9]*) echo "indi_qir_dome reports no driver interface ('$iface')"; exit 1 ;;
esac
if [ $((iface & 160)) -ne 160 ]; then
    echo "indi_qir_dome's driver interface $iface is not a dome and a weather device"
    exit 1
fi
echo "indiserver indi_qir_dome on 127.0.0.1:$port: $(echo "$props" | wc -l) properties, plug-in $used, interface $iface"
