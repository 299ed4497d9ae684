#!/bin/sh
# Checks the Debian packages of one architecture in a folder:
#   check-packages.sh ARCH DIR [--system]
#
# 1. Each package's control fields (name, architecture, version, the
#    dependencies between our packages, computed library dependencies) and
#    its file list against the layout table below: every file in its place,
#    nothing else (each package also holds its copyright file, its
#    changelog and, where it has one, its lintian overrides); its files
#    under /etc are exactly its conffiles, and no maintainer script enables
#    or starts a service. The changelog's newest entry is the package's
#    version. lintian accepts every package: no error and no warning that
#    the package's own overrides do not explain, each override with a
#    comment giving its reason.
# 2. All of them unpacked into a scratch folder (dpkg -x): the programs are
#    built for ARCH, and run from there (under qemu for a foreign ARCH):
#    domehost --simulate info loads the unpacked plug-in, qirsim answers
#    --help, the INDI driver answers INDI's getProperties on its standard
#    input, the Alpaca server answers --help and, started on a free
#    loopback port with discovery off, loads the unpacked plug-in and
#    answers its management API to curl; every program answers --version
#    with the project's version, and its manual page renders with
#    `man -l`; the Alpaca server's systemd unit runs the
#    installed program as a dynamic user of group dialout that may write
#    the shared settings folder. The programs run here never see this
#    machine's system-wide settings folder (QIRDOME_SYSTEM_DIR points into
#    the scratch folder).
# 3. Installed into a scratch root with its own dpkg database
#    (dpkg --root), then purged: the shared settings folder
#    /var/lib/qirdome is made root:dialout 2775, and nothing may be left
#    behind.
# 4. With --system (native ARCH only): installed on this machine with
#    dpkg -i, the installed domehost, `indiserver indi_qir_dome` and
#    qirdome-alpaca checked from the installed paths (the Alpaca unit
#    verified by systemd-analyze and not enabled), then purged again and
#    checked gone, the conffile too; where the install made the shared
#    settings folder, the installed domehost stores a setting in it (the
#    file group-writable, of group dialout) and the purge removes it. Skipped
#    when one of the packages is installed already (it is never replaced)
#    or without root. indiserver listens on every interface and has no
#    option to bind loopback, so it runs in a private network namespace
#    (unshare -n) where loopback is the only interface.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
ARCH=${1:?usage: check-packages.sh ARCH DIR [--system]}
DIR=${2:?usage: check-packages.sh ARCH DIR [--system]}
SYSTEM=${3:-}
MA=$(dpkg-architecture -a "$ARCH" -qDEB_HOST_MULTIARCH 2>/dev/null)
VERSION=$(sed -n 's/^project(QIRDome VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-1
NATIVE=$(dpkg --print-architecture)
# shellcheck source=scripts/dpkg-helpers.sh
. "$ROOT/scripts/dpkg-helpers.sh"

# The plug-in's folder of its own under the multiarch library folder.
PLUGIN_DIR=/usr/lib/$MA/qirdome
PLUGIN=$PLUGIN_DIR/libQIRDome.so
# The layout: package|installed file.
LAYOUT="
qirdome|$PLUGIN
qirdome|$PLUGIN_DIR/QIRDome.ui
qirdome-tools|/usr/bin/domehost
qirdome-tools|/usr/bin/qirsim
indi-qirdome|/usr/bin/indi_qir_dome
indi-qirdome|/usr/share/indi/indi_qir_dome.xml
qirdome-alpaca|/usr/bin/qirdome-alpaca
qirdome-alpaca|/usr/lib/systemd/system/qirdome-alpaca.service
qirdome-alpaca|/etc/default/qirdome-alpaca
qirdome-tools|/usr/share/man/man1/domehost.1.gz
qirdome-tools|/usr/share/man/man1/qirsim.1.gz
indi-qirdome|/usr/share/man/man1/indi_qir_dome.1.gz
qirdome-alpaca|/usr/share/man/man1/qirdome-alpaca.1.gz
"
ALPACA_UNIT=/usr/lib/systemd/system/qirdome-alpaca.service
# package|dependencies it must declare (a bare name: of any version)
DEPENDS="
qirdome-tools|qirdome (= $VERSION)
indi-qirdome|qirdome (= $VERSION)
indi-qirdome|indi-bin
qirdome-alpaca|qirdome (= $VERSION)
qirdome-alpaca|libmicrohttpd12
"
REQUIRED="qirdome qirdome-tools"
# The INDI driver is part of the packages wherever its sources are.
if [ -f "$ROOT/indi/CMakeLists.txt" ]; then
    REQUIRED="$REQUIRED indi-qirdome"
fi
# So is the Alpaca server.
if [ -f "$ROOT/alpaca/CMakeLists.txt" ]; then
    REQUIRED="$REQUIRED qirdome-alpaca"
fi

# The shared settings folder the package qirdome makes, and its owner and mode.
SHARED=/var/lib/qirdome
SHARED_MODE="2775 root:dialout"
# Programs run from the scratch folder never touch this machine's store.
export QIRDOME_SYSTEM_DIR="${TMPDIR:-/tmp}/qirdome-packages-no-system-folder"

failed=0
fail() {
    echo "check-packages[$ARCH]: FAIL: $*" >&2
    failed=1
}
ok() {
    echo "check-packages[$ARCH]: ok: $*"
}

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/qirdome-packages-XXXXXX")
SYSTEM_INSTALLED=""
ALPACA_PID=""  # the Alpaca server while run_alpaca runs it
cleanup() {
    if [ -n "$ALPACA_PID" ]; then
        kill "$ALPACA_PID" 2>/dev/null || true
        wait "$ALPACA_PID" 2>/dev/null || true
    fi
    if [ -n "$SYSTEM_INSTALLED" ]; then
        # shellcheck disable=SC2086
        dpkg -P $SYSTEM_INSTALLED >/dev/null 2>&1 || true
    fi
    rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Emulator for the programs of a foreign architecture, and what file(1)
# says of the architecture's objects (scripts/cross-archs.sh).
# shellcheck source=scripts/cross-archs.sh
. "$ROOT/scripts/cross-archs.sh"
RUN=""
if [ "$ARCH" = "$NATIVE" ]; then
    case $ARCH in
        amd64) ELF="x86-64" ;;
        *) ELF=$(cross_field "$ARCH" 5) ;;
    esac
else
    [ -n "$(cross_field "$ARCH" 2)" ] || { echo "check-packages: no emulator known for $ARCH" >&2; exit 1; }
    RUN="$ROOT/scripts/run-cross.sh $ARCH"
    ELF=$(cross_field "$ARCH" 5)
fi

# What Debian wants in every package besides the layout's files: the
# copyright file and the changelog, and the lintian overrides of a package
# that has some (debian/<package>.lintian-overrides).
debian_files_of() {  # package -> those files, one a line
    echo "/usr/share/doc/$1/copyright"
    echo "/usr/share/doc/$1/changelog.Debian.gz"
    [ ! -f "$ROOT/debian/$1.lintian-overrides" ] || echo "/usr/share/lintian/overrides/$1"
}
files_of() {  # package -> expected files, one a line, sorted
    if echo "$LAYOUT" | grep -q "^$1|"; then
        { echo "$LAYOUT" | awk -F'|' -v p="$1" '$1 == p { print $2 }'; debian_files_of "$1"; } | sort
    fi
}
has() { echo " $names " | grep -q " $1 "; }  # package -> is one of those in DIR

# ---- 1. control fields and file lists
debs=""
names=""
for deb in "$DIR"/*_"$ARCH".deb; do
    [ -e "$deb" ] || continue
    name=$(dpkg-deb -f "$deb" Package)
    debs="$debs $deb"
    names="$names $name"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$ARCH" ] || fail "$name: architecture $(dpkg-deb -f "$deb" Architecture)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "$name: version $(dpkg-deb -f "$deb" Version), not $VERSION"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$name: no maintainer"
    [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "$name: no description"
    deps=$(dpkg-deb -f "$deb" Depends)
    echo "$deps" | grep -q 'libc6 (>=' || fail "$name: no computed library dependencies ($deps)"
    echo "$DEPENDS" | awk -F'|' -v p="$name" '$1 == p { print $2 }' >"$SCRATCH/deps"
    while IFS= read -r d; do
        [ -n "$d" ] || continue
        echo ", $deps," | grep -qF -e ", $d," -e ", $d (" || fail "$name: does not depend on $d ($deps)"
    done <"$SCRATCH/deps"
    expected=$(files_of "$name")
    [ -n "$expected" ] || fail "$name: not a package of ours"
    actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort)
    if [ "$actual" != "$expected" ]; then
        fail "$name: files differ from the layout"
        echo "  expected:" $expected >&2
        echo "  actual:  " $actual >&2
    else
        ok "$name $VERSION: $(echo $actual)"
    fi
    # Its configuration files are conffiles: an upgrade keeps the owner's
    # edits and a purge removes them. No package enables or starts a service.
    ctl=$SCRATCH/control-$name
    rm -rf "$ctl"
    dpkg-deb -e "$deb" "$ctl"
    conffiles=$(sort "$ctl/conffiles" 2>/dev/null || true)
    [ "$conffiles" = "$(echo "$expected" | grep '^/etc/' || true)" ] ||
        fail "$name: conffiles '$(echo "$conffiles" | tr '\n' ' ')' are not its files under /etc"
    # The unit's handling is Debian's (deb-systemd-helper, deb-systemd-invoke):
    # nothing starts or restarts a service but a try-restart of one that
    # runs already, and deb-systemd-helper enables a unit only where the
    # owner had enabled it (its was-enabled test on the line before).
    for script in preinst postinst prerm postrm; do
        [ -f "$ctl/$script" ] || continue
        [ -x "$ctl/$script" ] || fail "$name: $script is not executable"
        bad=$(grep -v '^[[:space:]]*#' "$ctl/$script" | awk '
            /(systemctl|deb-systemd-invoke|update-rc\.d|invoke-rc\.d).*[[:space:]](enable|start|restart|reload-or-restart)([[:space:]]|$)/ { print; next }
            /systemctl/ && !/systemctl --system daemon-reload/ { print; next }
            /deb-systemd-helper.*[[:space:]]enable([[:space:]]|$)/ && prev !~ /was-enabled/ { print }
            { prev = $0 }')
        [ -z "$bad" ] || fail "$name: $script may enable or start a service: $bad"
    done
    # The changelog's newest entry is this version.
    top=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$name/changelog.Debian.gz" 2>/dev/null |
        gzip -dc 2>/dev/null | head -n 1)
    case $top in
        "qirdome ($VERSION) "*) ;;
        *) fail "$name: the changelog's newest entry is '$top', not version $VERSION" ;;
    esac
done
for r in $REQUIRED; do
    has "$r" || fail "no $r package for $ARCH in $DIR"
done
[ -n "$debs" ] || { echo "check-packages: no packages for $ARCH in $DIR" >&2; exit 1; }

# ---- lintian: every package, with the overrides it carries. Each override
# sits under a comment giving its reason (a block of overrides may share
# one comment).
for name in $names; do
    deb=$(echo "$debs" | tr ' ' '\n' | grep "/${name}_[^/]*_$ARCH\.deb$")
    over=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/lintian/overrides/$name" 2>/dev/null || true)
    [ -n "$over" ] || continue
    unexplained=$(echo "$over" | awk '
        /^[[:space:]]*$/ { prev = ""; next }
        /^[[:space:]]*#/ { prev = "comment"; next }
        { if (prev == "") print; prev = "override" }')
    [ -z "$unexplained" ] || fail "$name: lintian overrides without a comment giving the reason: $unexplained"
done
if command -v lintian >/dev/null 2>&1; then
    # (Without --show-overrides: lintian 2.116 fails on overridden tags with it.)
    # shellcheck disable=SC2086
    if lintian --fail-on error,warning --tag-display-limit 0 $debs \
            >"$SCRATCH/lintian.out" 2>"$SCRATCH/lintian.err"; then
        ok "lintian: no error or warning in$names (overrides with their reasons in /usr/share/lintian/overrides/)"
    else
        fail "lintian reports errors or warnings"
        grep -v '^[IPNO]: ' "$SCRATCH/lintian.out" >&2 || true
        grep -v 'root privileges' "$SCRATCH/lintian.err" >&2 || true
    fi
else
    fail "lintian is not installed (scripts/setup-deps.sh installs it)"
fi

# ---- 2. unpacked into a scratch folder, and run from there
X=$SCRATCH/unpacked
mkdir -p "$X" "$SCRATCH/home"
for deb in $debs; do
    dpkg -x "$deb" "$X"
done
for name in $names; do
    for f in $(files_of "$name"); do
        [ -f "$X$f" ] || fail "unpacked: $f missing"
        case $f in
            *.so|/usr/bin/*)
                file -L "$X$f" | grep -q "$ELF" || fail "unpacked: $f is not an $ARCH object: $(file -L "$X$f")" ;;
        esac
    done
done

# domehost finds the plug-in relative to its own folder: the unpacked one.
run_domehost() {  # folder-of-the-programs label expected-plug-in
    bin=$1
    label=$2
    set +e
    # shellcheck disable=SC2086
    HOME=$SCRATCH/home LD_DEBUG=files $RUN "$bin/domehost" --settings "$SCRATCH/home/QIRDome.ini" \
        --simulate --sim-time-scale 10 info >"$SCRATCH/info.out" 2>"$SCRATCH/info.err"
    rc=$?
    set -e
    loaded=$(sed -n 's/.*calling init: \(.*libQIRDome\.so\)$/\1/p' "$SCRATCH/info.err" | head -n 1)
    if [ "$rc" -ne 0 ]; then
        fail "$label: domehost --simulate info exited with $rc"
        grep -v '^ *[0-9]*:' "$SCRATCH/info.err" >&2 || true
    elif [ "$(readlink -f "$loaded")" != "$(readlink -f "$3")" ]; then
        fail "$label: domehost loaded '$loaded', not $3"
    else
        ok "$label: domehost --simulate info loaded $(readlink -f "$loaded"): $(grep -m1 -i 'firmware\|revision' "$SCRATCH/info.out" | tr -s ' ')"
    fi
}

# INDI drivers speak XML on their standard input and output. The driver
# shows the plug-in it uses in its read-only QIR_PLUGIN.PATH property.
run_indi_driver() {  # driver label expected-plug-in
    set +e
    # shellcheck disable=SC2086
    echo '<getProperties version="1.7"/>' | HOME=$SCRATCH/home timeout 20 $RUN "$1" >"$SCRATCH/indi.out" 2>"$SCRATCH/indi.err"
    set -e
    plugin=$(tr -d '\n' <"$SCRATCH/indi.out" |
        sed -n "s/.*name=.QIR_PLUGIN.[^>]*>[[:space:]]*<defText[[:space:]]*name=.PATH.[^>]*>[[:space:]]*\([^<[:space:]]*\)[[:space:]]*<\/defText>.*/\1/p")
    if ! grep -q '<def[A-Za-z]*Vector' "$SCRATCH/indi.out"; then
        fail "$2: indi_qir_dome defined no property"
        tail -n 5 "$SCRATCH/indi.err" >&2
    elif [ "$(readlink -f "$plugin")" != "$(readlink -f "$3")" ]; then
        fail "$2: indi_qir_dome uses the plug-in '$plugin', not $3"
    else
        ok "$2: indi_qir_dome defines $(grep -c '<def[A-Za-z]*Vector' "$SCRATCH/indi.out") properties, plug-in $(readlink -f "$plugin")"
    fi
}

# The Alpaca server: --help, then a start on a free loopback port (it picks
# one with --http-port 0 and names it in its one ready line) with discovery
# off and a scratch HOME and settings file; curl asks its management API
# and the device's interface version; it is stopped by its pid and must
# exit 0. It finds the plug-in relative to its own folder.
run_alpaca() {  # program label expected-plug-in
    # shellcheck disable=SC2086
    if $RUN "$1" --help >"$SCRATCH/alpaca-help.out" 2>&1 && grep -q -- '--serial' "$SCRATCH/alpaca-help.out"; then
        ok "$2: qirdome-alpaca --help"
    else
        fail "$2: qirdome-alpaca --help"
        head -n 5 "$SCRATCH/alpaca-help.out" >&2
    fi
    : >"$SCRATCH/alpaca.out"
    # shellcheck disable=SC2086
    HOME=$SCRATCH/home LD_DEBUG=files $RUN "$1" --http-port 0 --discovery-port 0 --listen loopback \
        --settings "$SCRATCH/home/alpaca.ini" >"$SCRATCH/alpaca.out" 2>"$SCRATCH/alpaca.err" &
    ALPACA_PID=$!
    url=""
    tries=0
    while [ "$tries" -lt 100 ] && kill -0 "$ALPACA_PID" 2>/dev/null; do
        url=$(sed -n 's|^qirdome-alpaca: listening on \(http://127\.0\.0\.1:[0-9]*/\) .*|\1|p' "$SCRATCH/alpaca.out")
        [ -z "$url" ] || break
        sleep 0.2
        tries=$((tries + 1))
    done
    if [ -z "$url" ]; then
        fail "$2: qirdome-alpaca gave no loopback ready line: $(head -c 300 "$SCRATCH/alpaca.out")"
        grep -v '^ *[0-9]*:' "$SCRATCH/alpaca.err" | tail -n 5 >&2 || true
    else
        versions=$(curl -sS --max-time 10 "${url}management/apiversions?ClientID=7&ClientTransactionID=11" 2>&1 || true)
        interface=$(curl -sS --max-time 10 "${url}api/v1/dome/0/interfaceversion?ClientID=7&ClientTransactionID=12" 2>&1 || true)
        loaded=$(sed -n 's/.*calling init: \(.*libQIRDome\.so\)$/\1/p' "$SCRATCH/alpaca.err" | head -n 1)
        if ! echo "$versions" | grep -q '"Value": *\[ *1 *\]'; then
            fail "$2: GET ${url}management/apiversions answered '$versions'"
        elif ! echo "$interface" | grep -q '"Value": *3[,}]'; then
            fail "$2: GET ${url}api/v1/dome/0/interfaceversion answered '$interface'"
        elif [ "$(readlink -f "$loaded")" != "$(readlink -f "$3")" ]; then
            fail "$2: qirdome-alpaca loaded '$loaded', not $3"
        else
            ok "$2: qirdome-alpaca on $url answers curl: $versions; interface version 3; plug-in $(readlink -f "$loaded")"
        fi
    fi
    kill -TERM "$ALPACA_PID" 2>/dev/null || true
    set +e
    wait "$ALPACA_PID"
    rc=$?
    set -e
    ALPACA_PID=""
    [ "$rc" -eq 0 ] || fail "$2: qirdome-alpaca exited with $rc on SIGTERM"
}

# The unit runs the installed program as a dynamic user that may open
# serial ports, reads its options file, logs to the journal and is not
# enabled by the package; systemd's own offline assessment of its sandbox
# must stay low.
check_alpaca_unit() {  # unit-file label
    unit=$1
    grep -q '^ExecStart=/usr/bin/qirdome-alpaca ' "$unit" || fail "$2: the unit does not start /usr/bin/qirdome-alpaca"
    grep -q '^DynamicUser=yes$' "$unit" || fail "$2: the unit does not run as a dynamic user"
    grep -q '^SupplementaryGroups=dialout$' "$unit" || fail "$2: the unit's user is not in group dialout"
    grep -q '^EnvironmentFile=-/etc/default/qirdome-alpaca$' "$unit" || fail "$2: the unit does not read /etc/default/qirdome-alpaca"
    grep -q "^ReadWritePaths=-$SHARED\$" "$unit" || fail "$2: the unit may not write the shared settings folder $SHARED"
    if grep -q -- '^ExecStart=.*--settings' "$unit"; then fail "$2: the unit names a settings file of its own"; fi
    grep -q '^StandardError=journal$' "$unit" || fail "$2: the unit does not log to the journal"
    grep -q '^SyslogIdentifier=qirdome-alpaca$' "$unit" || fail "$2: the unit's log lines do not carry its name"
    if command -v systemd-analyze >/dev/null 2>&1; then
        if systemd-analyze security --offline=yes --threshold=30 --no-pager "$unit" >"$SCRATCH/security.out" 2>&1; then
            ok "$2: $(sed -n 's/.*Overall exposure level for \(.*\)/\1/p' "$SCRATCH/security.out")"
        else
            fail "$2: systemd-analyze security: $(tail -n 1 "$SCRATCH/security.out")"
        fi
    fi
}

if has qirdome-tools; then
    run_domehost "$X/usr/bin" unpacked "$X$PLUGIN"
    # shellcheck disable=SC2086
    if $RUN "$X/usr/bin/qirsim" --help >/dev/null 2>&1; then ok "unpacked: qirsim --help"; else fail "unpacked: qirsim --help"; fi
fi
if has indi-qirdome; then
    run_indi_driver "$X/usr/bin/indi_qir_dome" unpacked "$X$PLUGIN"
    grep -q '<driver[^>]*>indi_qir_dome</driver>' "$X/usr/share/indi/indi_qir_dome.xml" ||
        fail "unpacked: the drivers XML does not name indi_qir_dome"
    grep -q "<version>${VERSION%-*}</version>" "$X/usr/share/indi/indi_qir_dome.xml" ||
        fail "unpacked: the drivers XML does not give the version ${VERSION%-*}"
fi
if has qirdome-alpaca; then
    run_alpaca "$X/usr/bin/qirdome-alpaca" unpacked "$X$PLUGIN"
    check_alpaca_unit "$X$ALPACA_UNIT" unpacked
fi

# Every program: its manual page renders, and --version names the
# project's version.
for name in $names; do
    for f in $(files_of "$name" | grep '^/usr/bin/'); do
        prog=${f##*/}
        page=$X/usr/share/man/man1/$prog.1.gz
        if [ ! -f "$page" ]; then
            fail "unpacked: no manual page for $prog"
        elif ! MANWIDTH=80 man --warnings -l "$page" >"$SCRATCH/man.out" 2>"$SCRATCH/man.err" ||
                [ -s "$SCRATCH/man.err" ] || ! grep -q '^NAME' "$SCRATCH/man.out" ||
                ! grep -q "^ *$prog - " "$SCRATCH/man.out"; then
            fail "unpacked: man -l $page"
            head -n 5 "$SCRATCH/man.err" "$SCRATCH/man.out" >&2
        else
            ok "unpacked: man -l renders $prog(1), $(wc -l <"$SCRATCH/man.out") lines"
        fi
        set +e
        # shellcheck disable=SC2086
        HOME=$SCRATCH/home timeout 20 $RUN "$X$f" --version </dev/null >"$SCRATCH/version.out" 2>&1
        rc=$?
        set -e
        if [ "$rc" -eq 0 ] && grep -q "${VERSION%-*}" "$SCRATCH/version.out"; then
            ok "unpacked: $prog --version: $(head -n 1 "$SCRATCH/version.out")"
        else
            fail "unpacked: $prog --version exited $rc: $(head -c 200 "$SCRATCH/version.out")"
        fi
    done
done

# ---- 3. installed into a scratch root with its own database, then purged
if [ "$(id -u)" -eq 0 ]; then
    D=$SCRATCH/root
    mkdir -p "$D/var/lib/dpkg/info" "$D/var/lib/dpkg/updates" "$D/var/lib/dpkg/triggers"
    : >"$D/var/lib/dpkg/status"
    : >"$D/var/lib/dpkg/available"
    [ "$ARCH" = "$NATIVE" ] || dpkg --root="$D" --add-architecture "$ARCH"
    # The scratch database knows none of the system's packages.
    # shellcheck disable=SC2086
    if dpkg --root="$D" --force-depends --force-script-chrootless -i $debs >"$SCRATCH/dpkg-root.log" 2>&1; then
        for name in $names; do
            for f in $(files_of "$name"); do
                [ -f "$D$f" ] || fail "scratch root: $f not installed"
            done
            [ "$(dpkg-query --admindir="$D/var/lib/dpkg" -W -f='${Status}' "$name")" = "install ok installed" ] ||
                fail "scratch root: $name not installed"
        done
        if has qirdome; then
            shared=$(stat -c '%a %U:%G' "$D$SHARED" 2>/dev/null || echo missing)
            [ "$shared" = "$SHARED_MODE" ] || fail "scratch root: $SHARED is '$shared', not $SHARED_MODE"
        fi
        # shellcheck disable=SC2086
        dpkg --root="$D" --force-depends --force-script-chrootless -P $names >>"$SCRATCH/dpkg-root.log" 2>&1 ||
            fail "scratch root: purge failed"
        [ ! -e "$D$SHARED" ] || fail "scratch root: $SHARED left behind after purge"
        # The empty folders of systemd's configuration that deb-systemd-helper
        # makes in a root that lacks them are the base system's, not ours.
        left=$( (cd "$D" && find . -mindepth 1 -path ./var -prune -o -print) |
            grep -vx -e ./etc -e ./etc/systemd -e ./etc/systemd/system || true)
        if [ -n "$left" ]; then
            fail "scratch root: left behind after purge: $left"
        else
            ok "scratch root: installed every file in its place and purged without a trace"
        fi
    else
        fail "scratch root: dpkg -i failed"
        cat "$SCRATCH/dpkg-root.log" >&2
    fi
else
    echo "check-packages[$ARCH]: scratch-root install skipped (needs root)"
fi

# ---- 4. installed on this machine, checked, and removed again
if [ "$SYSTEM" = "--system" ]; then
    if [ "$ARCH" != "$NATIVE" ]; then
        echo "check-packages[$ARCH]: system install skipped ($ARCH is not this machine's architecture)"
    elif [ "$(id -u)" -ne 0 ]; then
        echo "check-packages[$ARCH]: system install skipped (needs root)"
    else
        present=""
        for name in $names; do
            if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed\|half'; then
                present="$present $name"
            fi
        done
        if [ -n "$present" ]; then
            echo "check-packages[$ARCH]: system install skipped:$present already installed here (left alone)"
        else
            wait_for_dpkg check-packages
            made_shared=""
            [ -e "$SHARED" ] || made_shared=yes
            SYSTEM_INSTALLED=$names
            # shellcheck disable=SC2086
            if dpkg -i $debs >"$SCRATCH/dpkg-system.log" 2>&1; then
                ok "system: installed$names"
                for name in $names; do
                    for f in $(files_of "$name"); do
                        [ -f "$f" ] || fail "system: $f not installed"
                    done
                done
                if has qirdome-tools; then
                    [ "$(command -v domehost)" = /usr/bin/domehost ] || fail "system: domehost is not /usr/bin/domehost on PATH"
                    run_domehost /usr/bin system "$PLUGIN"
                fi
                if [ -n "$made_shared" ] && has qirdome; then
                    shared=$(stat -c '%a %U:%G' "$SHARED" 2>/dev/null || echo missing)
                    [ "$shared" = "$SHARED_MODE" ] || fail "system: $SHARED is '$shared', not $SHARED_MODE"
                    if has qirdome-tools; then
                        # The installed domehost takes the shared store by default.
                        if env -u QIRDOME_SYSTEM_DIR -u QIRDOME_SETTINGS HOME=$SCRATCH/home \
                                domehost --simulate --sim-time-scale 10 settings closeOnPark=1 \
                                >"$SCRATCH/shared.out" 2>&1 &&
                                grep -q '^CloseOnPark=1$' "$SHARED/QIRDome.ini" &&
                                [ "$(stat -c '%a %G' "$SHARED/QIRDome.ini")" = "664 dialout" ]; then
                            ok "system: domehost stored its setting in $SHARED/QIRDome.ini (664, group dialout)"
                        else
                            fail "system: domehost did not store its setting in $SHARED/QIRDome.ini as 664 dialout"
                            cat "$SCRATCH/shared.out" >&2
                        fi
                    fi
                fi
                if has indi-qirdome; then
                    run_indi_driver /usr/bin/indi_qir_dome system "$PLUGIN"
                    if unshare -n true 2>/dev/null; then
                        # A private network namespace: loopback is all there is.
                        if HOME=$SCRATCH/home unshare -n sh "$ROOT/scripts/indiserver-check.sh" \
                                "$SCRATCH" "$PLUGIN" >"$SCRATCH/indiserver.out" 2>&1; then
                            ok "system: $(tail -n 1 "$SCRATCH/indiserver.out")"
                        else
                            fail "system: indiserver indi_qir_dome"
                            cat "$SCRATCH/indiserver.out" >&2
                        fi
                    else
                        echo "check-packages[$ARCH]: indiserver check skipped (no private network namespace)"
                    fi
                fi
                if has qirdome-alpaca; then
                    run_alpaca /usr/bin/qirdome-alpaca system "$PLUGIN"
                    # Installed, not enabled: no link to the unit anywhere in
                    # systemd's configuration, and systemd accepts the unit.
                    links=$(find /etc/systemd/system -name qirdome-alpaca.service 2>/dev/null || true)
                    [ -z "$links" ] || fail "system: the unit is enabled: $links"
                    if [ -d /run/systemd/system ]; then
                        state=$(systemctl is-enabled qirdome-alpaca.service 2>/dev/null || true)
                        [ "$state" = disabled ] || fail "system: qirdome-alpaca.service is '$state', not disabled"
                        state=$(systemctl is-active qirdome-alpaca.service 2>/dev/null || true)
                        [ "$state" = inactive ] || fail "system: qirdome-alpaca.service is '$state', not inactive"
                    fi
                    if command -v systemd-analyze >/dev/null 2>&1; then
                        if systemd-analyze verify "$ALPACA_UNIT" >"$SCRATCH/verify.out" 2>&1; then
                            ok "system: systemd-analyze verify $ALPACA_UNIT"
                        else
                            fail "system: systemd-analyze verify $ALPACA_UNIT"
                            cat "$SCRATCH/verify.out" >&2
                        fi
                    fi
                    check_alpaca_unit "$ALPACA_UNIT" system
                fi
            else
                fail "system: dpkg -i failed"
                cat "$SCRATCH/dpkg-system.log" >&2
            fi
            # shellcheck disable=SC2086
            dpkg -P $names >>"$SCRATCH/dpkg-system.log" 2>&1 || fail "system: dpkg -P failed"
            SYSTEM_INSTALLED=""
            for name in $names; do
                status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
                case $status in
                    ""|"unknown ok not-installed"|"deinstall ok config-files"|"purge ok not-installed") ;;
                    *) fail "system: $name still $status" ;;
                esac
                for f in $(files_of "$name"); do
                    [ ! -e "$f" ] || fail "system: $f left behind"
                done
            done
            [ ! -e "$PLUGIN_DIR" ] || fail "system: $PLUGIN_DIR left behind"
            [ -z "$made_shared" ] || [ ! -e "$SHARED" ] || fail "system: $SHARED left behind"
            [ "$failed" -ne 0 ] || ok "system: purged$names, no file left"
        fi
    fi
fi

if [ "$failed" -ne 0 ]; then
    echo "check-packages[$ARCH]: FAILED" >&2
    exit 1
fi
echo "check-packages[$ARCH]: all checks passed"
