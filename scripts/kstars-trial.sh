#!/bin/bash
# A by-hand trial of indi_qir_dome with KStars/Ekos (Debian's kstars), headless.
# Not part of CI: it needs kstars, xvfb, dbus, qdbus-qt5, xdotool and
# imagemagick installed by hand, and root (for the namespaces).
#
#   scripts/kstars-trial.sh [TAG] [BUILD_DIR]     (INDISERVER=path picks another indiserver)
#
# Everything runs inside its own network, PID and mount namespaces, because
# Ekos stops every indiserver on the machine by name when it starts one; here
# Ekos starts none: we run indiserver ourselves (the telescope and CCD
# simulators and our dome, with qirsim on a pseudo-terminal) and a remote
# Ekos profile connects to it on the namespace's own loopback. The profile is
# written into KStars' user database in a scratch HOME; our drivers entry is
# found through a scratch INDI data folder.
#
# What Ekos reports (its D-Bus dome object, its Observatory tab) is logged to
# $OUT/trial.log (OUT=/tmp/kstars-trial-TAG), screenshots go to
# /tmp/kstars-TAG-*.png, the logs of KStars, indiserver and qirsim beside the
# trial log. Bounded: the whole namespace is killed after 15 minutes.
#
# The dome is also the Observatory's weather source (the profile's weather
# station; kstarsrc's [Observatory] group: DefaultObservatoryWeatherSource,
# the alert actions "park the dome" and "close the shutter" after 5 s, no
# warning actions): the last step switches the controller's own rain
# shutdown off (QIR_SAFETY, which the plug-in sets on connect), so what moves
# the dome is Ekos, turns the simulator's rain on, checks that Ekos reads the
# weather Alert and whether it runs that shutdown, then turns the rain off.
# KStars 3.6.2 starts its alert actions only when they are set while the
# weather reads Alert, not when the weather turns Alert: so when the Alert
# alone moves nothing, the step unticks and ticks the tab's alert "Park
# Dome" box, still raining, and logs what follows.
TAG=${1:-run}
BUILD=$(cd "${2:-$(dirname "$0")/../build}" && pwd)
OUT=${OUT:-/tmp/kstars-trial-$TAG}

if [ -z "${QIR_KSTARS_INNER:-}" ]; then
    for t in kstars Xvfb dbus-daemon qdbus xdotool import indiserver indi_simulator_telescope; do
        command -v $t >/dev/null || { echo "missing: $t" >&2; exit 2; }
    done
    [ -x "$BUILD/indi/indi_qir_dome" ] || { echo "no $BUILD/indi/indi_qir_dome" >&2; exit 2; }
    rm -rf "$OUT"; mkdir -p "$OUT"
    exec timeout -s KILL 900 unshare --net --pid --mount-proc --fork --kill-child \
        env QIR_KSTARS_INNER=1 OUT="$OUT" bash "$0" "$TAG" "$BUILD"
fi

# ---- inside the namespaces (this shell is PID 1) ----
ip link set lo up
S=$(mktemp -d /tmp/kstars-scratch.XXXXXX)
export HOME=$S/home XDG_RUNTIME_DIR=$S/run XDG_CONFIG_HOME=$S/home/.config
mkdir -p "$HOME/.config" "$HOME/.local/share/kstars" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
LOG=$OUT/trial.log
PIDS=()
log() { echo "$(date +%T) $*" | tee -a "$LOG"; }
cleanup() {
    for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill "${PIDS[i]}" 2>/dev/null; done
    sleep 1
    for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill -KILL "${PIDS[i]}" 2>/dev/null; done
    rm -f "/tmp/.X$DISP-lock" "/tmp/.X11-unix/X$DISP"
    rm -rf "$S"
}
trap cleanup EXIT
trap "exit 143" TERM INT

# Xvfb on a free display (the lock files live in the shared /tmp)
DISP=90
while [ -e "/tmp/.X$DISP-lock" ]; do DISP=$((DISP + 1)); done
Xvfb ":$DISP" -screen 0 1600x1000x24 -nolisten tcp >"$OUT/xvfb.log" 2>&1 & PIDS+=($!)
export DISPLAY=":$DISP"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISP" ] && break; sleep 0.1; done

# a private session bus
dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$S/dbus.out"
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$S/dbus.out"); export DBUS_SESSION_BUS_ADDRESS
PIDS+=("$(sed -n 2p "$S/dbus.out")")

# the controller simulator and indiserver with the simulators and our dome
"$BUILD/tools/sim/qirsim" --speed 10 --verbose --link "$S/qirdome" --control "$S/qirsim.ctl" \
    --rain-snow 0 \
    >"$OUT/qirsim.out" 2>"$OUT/qirsim.log" & PIDS+=($!)
QIRDOME_PLUGIN=$BUILD/src/libQIRDome.so "${INDISERVER:-indiserver}" -v -p 7624 \
    indi_simulator_telescope indi_simulator_ccd "$BUILD/indi/indi_qir_dome" \
    >"$OUT/indiserver.log" 2>&1 & PIDS+=($!)
for _ in $(seq 50); do indi_getprop -t 1 "QIR Dome.CONNECTION.CONNECT" >/dev/null 2>&1 && break; sleep 0.2; done
indi_setprop "QIR Dome.DEVICE_PORT.PORT=$S/qirdome"
# a line to the simulator's control socket ("rain on"), its answer logged
simctl() {
    python3 - "$S/qirsim.ctl" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
print(s.recv(200).decode().strip())
PY
}

# KStars' configuration: no wizard, no tips, no wallet, full logs, our drivers entry
mkdir -p "$S/indi-data"; cp /usr/share/indi/*.xml "$S/indi-data/"
cp "$BUILD/indi/indi_qir_dome.xml" "$S/indi-data/"
cat >"$HOME/.config/kstarsrc" <<EOF
[GUI]
RunStartupWizard=false
[TipOfDay]
RunOnStart=false
[General]
VerboseLogging=true
RegularLogging=false
LogToFile=true
LogToDefault=true
INDILogging=true
ObservatoryLogging=true
MountLogging=true
[Ekos]
profile=QIR Trial
[Observatory]
DefaultObservatoryWeatherSource=QIR Dome
alertActionsActive=true
weatherAlertDelay=5
weatherAlertCloseDome=true
weatherAlertCloseShutter=true
weatherAlertStopScheduler=false
warningActionsActive=false
observatoryStatusUseWeather=true
[indi]
indiDriversDir=$S/indi-data
INDIDomeLogging=true
INDIWeatherLogging=true
EOF
printf '[Wallet]\nEnabled=false\nFirst Use=false\n' >"$HOME/.config/kwalletrc"

DB=$HOME/.local/share/kstars/userdb.sqlite
kstars_up() {
    (cd "$HOME" && exec kstars) >>"$OUT/kstars.log" 2>&1 & KPID=$!; PIDS+=("$KPID")
    for _ in $(seq 120); do qdbus org.kde.kstars /KStars/Ekos >/dev/null 2>&1 && break; sleep 0.5; done
}
# a first start makes KStars' user database; the profile goes in while KStars is down
kstars_up
timeout 20 qdbus org.kde.kstars /kstars/MainWindow_1/actions/quit trigger >/dev/null 2>&1
for _ in $(seq 40); do kill -0 $KPID 2>/dev/null || break; sleep 0.5; done
kill -0 $KPID 2>/dev/null && { log "first KStars did not quit; stopping it"; kill $KPID; }; sleep 1
/usr/bin/python3 - "$DB" <<'EOF'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("insert into profile (name, host, port, autoconnect, portselector) "
          "values ('QIR Trial', 'localhost', 7624, 1, 0)")
p = c.execute("select id from profile where name = 'QIR Trial'").fetchone()[0]
# the dome is also the profile's weather station (the Observatory's weather source)
for label, role in (("Telescope Simulator", "Mount"), ("CCD Simulator", "CCD"), ("QIR Dome", "Dome"),
                    ("QIR Dome", "Weather")):
    c.execute("insert into driver (label, role, profile) values (?, ?, ?)", (label, role, p))
c.commit()
EOF
kstars_up
(timeout 30 qdbus org.kde.kstars /kstars/MainWindow_1/actions/ekos trigger >/dev/null 2>&1 &)
for _ in $(seq 60); do qdbus org.kde.kstars /KStars/Ekos getProfiles 2>/dev/null | grep -q "QIR Trial" && break; sleep 1; done
log "profiles: $(qdbus org.kde.kstars /KStars/Ekos getProfiles | tr '\n' ' ')"
log "setProfile: $(qdbus org.kde.kstars /KStars/Ekos setProfile 'QIR Trial')"
qdbus org.kde.kstars /KStars/Ekos start
DOME=/KStars/INDI/Dome/1
for _ in $(seq 60); do
    [ "$(qdbus org.kde.kstars $DOME org.kde.kstars.INDI.Dome.connected 2>/dev/null)" = true ] && break
    sleep 1
done
sleep 3
log "Ekos indiStatus=$(qdbus org.kde.kstars /KStars/Ekos indiStatus) ekosStatus=$(qdbus org.kde.kstars /KStars/Ekos ekosStatus)"

# the windows Ekos opens on a first connect, then the Observatory tab
for name in "INDI Control Panel" "Optical Trains"; do
    for w in $(xdotool search --onlyvisible --name "$name" 2>/dev/null); do xdotool windowclose "$w"; done
done
window() {   # the id of the visible window whose title starts with $1
    local w
    for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
        case "$(xdotool getwindowname "$w")" in "$1"*) echo "$w"; return;; esac
    done
}
for _ in $(seq 30); do EKOS=$(window Ekos); [ -n "$EKOS" ] && break; sleep 1; done
[ -n "$EKOS" ] || log "no Ekos window"
xdotool windowsize "$EKOS" 1400 950; xdotool windowmove "$EKOS" 0 0; sleep 1
xdotool mousemove 655 32 click 1; sleep 1   # the last module tab: Observatory

D="qdbus org.kde.kstars $DOME org.kde.kstars.INDI.Dome"
M="qdbus org.kde.kstars /KStars/Ekos/Mount org.kde.kstars.Ekos.Mount"
ST=(IDLE MOVING_CW MOVING_CCW TRACKING PARKING UNPARKING PARKED ERROR)
PK=(UNKNOWN PARKED PARKING UNPARKING UNPARKED ERROR)
SH=(UNKNOWN OPEN CLOSED OPENING CLOSING ERROR)
st() { sed -n "s/^QIR Dome\.$1\._STATE=//p" "$S/props"; }
on() { sed -n "s/^QIR Dome\.$1\.\([A-Z_]*\)=On$/\1/p" "$S/props" | tr '\n' ,; }
VECS="ABS_DOME_POSITION DOME_PARK DOME_SHUTTER DOME_MOTION DOME_AUTOSYNC"
sample() {
    local s p h q=() v
    for v in $VECS; do q+=("QIR Dome.$v._STATE" "QIR Dome.$v.*"); done
    indi_getprop -t 1 "${q[@]}" >"$S/props" 2>/dev/null
    s=$($D.status 2>&1); p=$($D.parkStatus 2>&1); h=$($D.shutterStatus 2>&1)
    [[ $s =~ ^[0-9]+$ ]] || s=99; [[ $p =~ ^[0-9]+$ ]] || p=99; [[ $h =~ ^[0-9]+$ ]] || h=99
    EKOS_STATUS=${ST[$s]:-$s}
    log "ekos: status=$EKOS_STATUS park=${PK[$p]:-$p} shutter=${SH[$h]:-$h}" \
        "isMoving=$($D.isMoving) isParked=$($D.isParked) canPark=$($D.canPark) pos=$($D.position)" \
        "| indi: ABS=$(st ABS_DOME_POSITION) PARK=$(st DOME_PARK)[$(on DOME_PARK)]" \
        "SHUTTER=$(st DOME_SHUTTER)[$(on DOME_SHUTTER)] MOTION=$(st DOME_MOTION)[$(on DOME_MOTION)]" \
        "AUTOSYNC=[$(on DOME_AUTOSYNC)]"
}
# follow until neither INDI nor Ekos says the dome is busy (at most $1 samples)
follow() {   # [max samples] [screenshot name] [min samples]
    local n=${1:-40} i
    for ((i = 0; i < n; i++)); do
        sample
        [ "$i" = 2 ] && [ -n "${2:-}" ] && shot "$2"
        if [ "$i" -ge "${3:-2}" ] && ! grep -q "_STATE=Busy" "$S/props" \
            && [[ $EKOS_STATUS =~ ^(IDLE|PARKED|TRACKING|ERROR)$ ]]; then break; fi
        sleep 0.5
    done
}
shot() { import -window root "/tmp/kstars-$TAG-$1.png"; log "screenshot /tmp/kstars-$TAG-$1.png"; }
mark=0
sent() { local n; n=$(wc -l <"$OUT/qirsim.log"); log "controller got: $(sed -n "$((mark + 1)),${n}p" "$OUT/qirsim.log" | sed -n 's/^qirsim: < //p' | grep -v '^?$' | tr '\n' '|')"; mark=$n; }
# local sidereal time: the mount's RA plus hour angle, read once at rest after connect
LST0=$(python3 -c "print(($(qdbus --literal org.kde.kstars /KStars/Ekos/Mount org.kde.kstars.Ekos.Mount.equatorialCoords | sed 's/.*{\([-0-9.e]*\),.*/\1/') + $($M.hourAngle)) % 24)")
T0=$(date +%s)
# the base follows when the mount's coordinates stop being Busy: wait for that
mount_settled() {
    sleep 2
    for _ in $(seq 90); do
        [ "$(indi_getprop -1 -t 1 'Telescope Simulator.EQUATORIAL_EOD_COORD._STATE' 2>/dev/null)" = Busy ] || break
        sleep 1
    done
    log "mount EQUATORIAL_EOD_COORD $(indi_getprop -1 -t 1 'Telescope Simulator.EQUATORIAL_EOD_COORD._STATE' 2>/dev/null)"
}
mslew() {   # hour angle (h), declination: through Ekos' mount module
    local ra
    ra=$(python3 -c "print(($LST0 + ($(date +%s) - $T0) * 1.0027379 / 3600 - $1) % 24)")
    log "mount slew to HA=$1 h (RA=$ra) DEC=$2: $($M.slew "$ra" "$2")"
}

# the dome's debug messages (the base's slaving decisions) into the KStars log, and the
# stream of the states that matter, with times
# (Ekos switches the driver's debug on or off by INDIDomeLogging)
(stdbuf -oL indi_getprop -m -t 900 "Telescope Simulator.EQUATORIAL_EOD_COORD._STATE" "Telescope Simulator.TELESCOPE_PARK.PARK" \
    "QIR Dome.ABS_DOME_POSITION._STATE" "QIR Dome.ABS_DOME_POSITION.DOME_ABSOLUTE_POSITION" "QIR Dome.DOME_MOTION.*" \
    "QIR Dome.DOME_MOTION._STATE" "QIR Dome.DOME_SHUTTER.*" "QIR Dome.DOME_SHUTTER._STATE" "QIR Dome.DOME_PARK.*" \
    "QIR Dome.DOME_PARK._STATE" 2>&1 | while read -r l; do echo "$(date +%T.%3N) $l"; done >"$OUT/stream.log") &
PIDS+=($!)

log "=== after connect"
sample; shot connected; sent

log "=== dome slew to 270 (D-Bus position)"
dbus-send --session --print-reply --dest=org.kde.kstars $DOME org.freedesktop.DBus.Properties.Set \
    string:org.kde.kstars.INDI.Dome string:position variant:double:270 >/dev/null
follow 40 slew; sent

log "=== park() (shutter open first, close on park set)"
log "controlShutter(true): $($D.controlShutter true)"; follow 20; sent
indi_setprop "QIR Dome.DOME_SHUTTER_PARK_POLICY.SHUTTER_CLOSE_ON_PARK=On"
log "park(): $($D.park)"; follow 60 parking; shot parked; sent

log "=== autosync switched on while parked (slaving needs DOME_MEASUREMENTS)"
indi_setprop "QIR Dome.DOME_MEASUREMENTS.DM_DOME_RADIUS;DM_SHUTTER_WIDTH;DM_NORTH_DISPLACEMENT;DM_EAST_DISPLACEMENT;DM_UP_DISPLACEMENT;DM_OTA_OFFSET=2;1;0;0;0;0"
log "mount parkStatus=$($M.parkStatus) status=$($M.status)"
indi_setprop "QIR Dome.DOME_AUTOSYNC.DOME_AUTOSYNC_ENABLE=On"; follow 20; sent
indi_setprop "QIR Dome.DOME_AUTOSYNC.DOME_AUTOSYNC_DISABLE=On"

log "=== unpark()"
log "unpark(): $($D.unpark)"; follow 40 unparking; sent
log "controlShutter(false): $($D.controlShutter false)"; follow 20; sent
log "controlShutter(true): $($D.controlShutter true)"; follow 20; sent

log "=== slaving: Observatory tab 'Enable' button, then three mount slews"
xdotool mousemove 229 286 click 1; sleep 1; sample
[ "$(on DOME_AUTOSYNC)" = "DOME_AUTOSYNC_ENABLE," ] || {
    log "Enable button did not set DOME_AUTOSYNC; setting it through INDI"
    indi_setprop "QIR Dome.DOME_AUTOSYNC.DOME_AUTOSYNC_ENABLE=On"; }
follow 40; shot slaving-enabled; sent
for target in "2 20" "-2 20" "3 40"; do
    mslew $target; mount_settled
    follow 60 "" 6; sent
done
shot slaving-done

log "=== client abort during slaving, then a mount slew while the dome slews"
mslew -1 10; sleep 3; sample; log "abort(): $($D.abort)"; follow 10; sent
mslew 1 30; sleep 4; mslew -3 50; mount_settled
follow 60 "" 6; sent

log "=== park while a slaving move runs (a weather shutdown): the move stops, the dome parks"
mslew 3 20; mount_settled
for _ in $(seq 40); do sample; [ "$(st ABS_DOME_POSITION)" = Busy ] && break; sleep 0.5; done
log "park(): $($D.park)"; follow 60 park-slaving; shot parked-slaving; sent
log "unpark(): $($D.unpark)"; follow 40; sent
indi_setprop "QIR Dome.DOME_AUTOSYNC.DOME_AUTOSYNC_DISABLE=On"

log "=== mount policy 'mount locks': dome park with the mount unparked, then parked"
indi_setprop "QIR Dome.MOUNT_POLICY.MOUNT_LOCKS=On"; sleep 1
log "park(): $($D.park)"; follow 10; shot park-mount-locks; sent
log "mount park(): $($M.park)"
for _ in $(seq 60); do [ "$($M.parkStatus)" = 1 ] && break; sleep 1; done
log "mount parkStatus=$($M.parkStatus)"
log "park(): $($D.park)"; follow 60; shot parked-2; sent

log "=== rain: the dome is the weather source; Ekos reads Alert and parks the dome and closes it"
# Ekos numbers its device objects across kinds: find the weather object by its interface
WPATH=$(qdbus org.kde.kstars 2>/dev/null | grep -m1 '^/KStars/INDI/Weather/[0-9]')
wprop() {   # a property of Ekos's weather object, as D-Bus sends it
    dbus-send --session --print-reply --dest=org.kde.kstars "$WPATH" org.freedesktop.DBus.Properties.Get \
        string:org.kde.kstars.INDI.Weather "string:$1" 2>&1 | sed 1d | tr -s ' \n' ' ' | cut -c1-160
}
omark=$(wc -l <"$OUT/kstars.log")
observatory() {   # what the Observatory module logged since the last call
    local n; n=$(wc -l <"$OUT/kstars.log")
    sed -n "$((omark + 1)),${n}p" "$OUT/kstars.log" | grep -a -e "ekos.observatory\] - \"" -e "ekos.scheduler\] - \"Weather" \
        -e "ekos.scheduler\] - \"Caution" -e "Weather is online" | sed 's/^\[[0-9-]* \([0-9:.]*\) UTC [A-Z]*\] \[org.kde.kstars.\([a-z.]*\)\] - /\1 \2: /' \
        | while read -r l; do log "  ekos said: $l"; done
    omark=$n
}
weather() {   # what INDI and Ekos say about the weather
    log "weather: indi WEATHER_STATUS=$(indi_getprop -1 -t 1 'QIR Dome.WEATHER_STATUS._STATE' 2>/dev/null)" \
        "WEATHER_RAIN=$(indi_getprop -1 -t 1 'QIR Dome.WEATHER_PARAMETERS.WEATHER_RAIN' 2>/dev/null)" \
        "| ekos $WPATH: name=$(wprop name) status=$(wprop status)"
}
log "Ekos's weather object: ${WPATH:-none} ($(qdbus org.kde.kstars 2>/dev/null | grep -i -e weather -e observatory | tr '\n' ' '))"
log "what Ekos logged about the weather so far:"
grep -a -e "Weather is online" -e "ekos.observatory\] - \"Weather" "$OUT/kstars.log" | cut -c12-200 | while read -r l; do log "  $l"; done
# the controller's own rain shutdown off (the plug-in sets it on connect), so that only Ekos moves the dome
indi_setprop "QIR Dome.QIR_SAFETY.AUTO_SHUTDOWN;RAIN_SHUTDOWN=Off;Off"
indi_setprop "QIR Dome.MOUNT_POLICY.MOUNT_IGNORED=On"; sleep 1
# from a clean state: parked, then unparked with the shutter open
log "park(): $($D.park)"; follow 60; sent
log "unpark(): $($D.unpark)"; follow 40; sent
log "controlShutter(true): $($D.controlShutter true)"; follow 20; sent
indi_getprop -t 1 "QIR Dome.QIR_SAFETY.*" 2>/dev/null | while read -r l; do log "  $l"; done
weather; observatory; shot weather-source
# parked with the shutter closed, by the last sample
closed() { [ "$(on DOME_PARK)" = "PARK," ] && [ "$(st DOME_PARK)" = Ok ] && [ "$(on DOME_SHUTTER)" = "SHUTTER_CLOSE," ] \
    && [ "$(st DOME_SHUTTER)" = Ok ]; }
log "simulator: $(simctl 'rain on')"
alert=no shut=no
for i in $(seq 40); do
    sample
    if [ $alert = no ] && grep -a -q 'ekos.observatory\] - "Weather Alert"' "$OUT/kstars.log"; then
        alert=yes; A=$i; shot rain-alert; sleep 2; shot rain-countdown
    fi
    closed && { shut=yes; break; }
    [ $alert = yes ] && [ $((i - A)) -ge 8 ] && break   # well past the actions' delay
    sleep 1
done
weather; observatory; sent
log "rain: Ekos read the weather Alert: $alert; on the Alert it parked the dome and closed the shutter: $shut"
if [ $shut = no ]; then
    # Ekos 3.6 starts its alert actions when they are set while the weather reads Alert:
    # the tab's alert "Park Dome" box unticked and ticked again, still raining
    log "=== still raining: the Observatory tab's alert 'Park Dome' box unticked and ticked again"
    # (the box's place in the Ekos window, 1400x950 at 0,0, on its Observatory tab)
    xdotool mousemove 418 437 click 1; sleep 1; xdotool mousemove 418 437 click 1; sleep 2
    shot rain-actions-set
    for i in $(seq 40); do
        sample
        closed && { shut=yes; break; }
        sleep 1
    done
    weather; observatory; sent
    log "rain: with the actions set during the Alert, Ekos parked the dome and closed the shutter: $shut"
fi
shot rain
log "simulator: $(simctl 'rain off')"
for _ in $(seq 20); do
    [ "$(indi_getprop -1 -t 1 'QIR Dome.WEATHER_STATUS._STATE' 2>/dev/null)" = Ok ] && break
    sleep 0.5
done
sleep 3; sample; weather; observatory; shot rain-off; sent

log "=== end: properties left Busy"
busy=$(indi_getprop -t 2 "*.*._STATE" 2>/dev/null | grep "=Busy")
log "Busy: ${busy:-none}"
log "KStars: $(grep -ac "Could not find property" "$OUT/kstars.log") times 'Could not find property':" \
    "$(grep -ao "Could not find property [A-Z_]* in [A-Za-z ]*" "$OUT/kstars.log" | sort -u | tr '\n' ';')"
qdbus org.kde.kstars /KStars/Ekos stop; sleep 2
log "=== what KStars logged about the dome (its serial trace stays in kstars.log)"
grep -a "QIR Dome : " "$OUT/kstars.log" | grep -av '"\[SERIAL\] ' | cut -c12- | tee -a "$LOG"
cp -r "$HOME/.local/share/kstars/logs" "$OUT/kstars-logs" 2>/dev/null
timeout 20 qdbus org.kde.kstars /kstars/MainWindow_1/actions/quit trigger >/dev/null 2>&1; sleep 2
log "done"
