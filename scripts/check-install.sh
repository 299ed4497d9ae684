#!/bin/sh
# The README's source-install recipes, as a new user runs them: a build of
# the plug-in alone, then `cmake --install` (whole and by component), must
# install exactly what was built (the programs with their manual pages) and
# exit 0; after building everything the
# installed domehost must load the installed plug-in, and the installed
# Alpaca server must answer --help.
#
#   INSTALL_BUILD_DIR  build folder (default build-install)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${INSTALL_BUILD_DIR:-$ROOT/build-install}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/qirdome-install-XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
failed=0

installed() {  # prefix -> its files, relative, sorted, on one line
    (cd "$1" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
}
expect() {  # label prefix "files"
    label=$1
    prefix=$2
    # shellcheck disable=SC2086
    want=$(printf '%s\n' $3 | sort | tr '\n' ' ')
    got=$(installed "$prefix")
    if [ "$got" = "$want" ]; then
        echo "install: ok: $label: $got"
    else
        echo "install: FAIL: $label installed '$got', want '$want'" >&2
        failed=1
    fi
}
run() {  # label command...
    label=$1
    shift
    if ! "$@" >"$SCRATCH/log" 2>&1; then
        cat "$SCRATCH/log" >&2
        echo "install: FAIL: $label exited non-zero" >&2
        failed=1
    fi
}

rm -rf "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DQIRDOME_BUILD_BENCH=OFF -DQIRDOME_WITH_QT=OFF >/dev/null
libdir=$(sed -n 's/^QIRDOME_PLUGIN_INSTALL_DIR:STRING=//p' "$BUILD/CMakeCache.txt")
# What each component installs, relative to the prefix.
plugin="$libdir/libQIRDome.so $libdir/QIRDome.ui"
# Each program's manual page goes with it, where scdoc made the pages.
man() {  # program -> its installed page, where the build makes pages
    grep -q '^QIRDOME_SCDOC:FILEPATH=/' "$BUILD/CMakeCache.txt" && echo "share/man/man1/$1.1.gz" || true
}
tools="bin/domehost bin/qirsim $(man domehost) $(man qirsim)"
cmake --build "$BUILD" -j "$JOBS" --target QIRDome >/dev/null
run "the plug-in alone, whole install" cmake --install "$BUILD" --prefix "$SCRATCH/whole"
expect "the plug-in alone, whole install" "$SCRATCH/whole" "$plugin"
run "the plug-in alone, component plugin" cmake --install "$BUILD" --prefix "$SCRATCH/plugin" --component plugin
expect "component plugin" "$SCRATCH/plugin" "$plugin"

cmake --build "$BUILD" -j "$JOBS" >/dev/null
# The INDI driver is built where libindi is found.
indi=""
if [ -x "$BUILD/indi/indi_qir_dome" ]; then
    indi="bin/indi_qir_dome share/indi/indi_qir_dome.xml $(man indi_qir_dome)"
    run "component indi" cmake --install "$BUILD" --prefix "$SCRATCH/indi" --component indi
    expect "component indi" "$SCRATCH/indi" "$indi"
fi
# So is the Alpaca server, where libmicrohttpd and nlohmann-json are found;
# its systemd unit and options file go with it (etc/ under a prefix other
# than /usr).
alpaca=""
if [ -x "$BUILD/alpaca/qirdome-alpaca" ]; then
    alpaca="bin/qirdome-alpaca lib/systemd/system/qirdome-alpaca.service etc/default/qirdome-alpaca $(man qirdome-alpaca)"
    run "component alpaca" cmake --install "$BUILD" --prefix "$SCRATCH/alpaca" --component alpaca
    expect "component alpaca" "$SCRATCH/alpaca" "$alpaca"
fi
run "everything, whole install" cmake --install "$BUILD" --prefix "$SCRATCH/all"
expect "everything, whole install" "$SCRATCH/all" "$plugin $tools $indi $alpaca"
run "component tools" cmake --install "$BUILD" --prefix "$SCRATCH/tools" --component tools
expect "component tools" "$SCRATCH/tools" "$tools"

# The installed domehost finds the installed plug-in, not the build's.
mkdir -p "$SCRATCH/home"
if HOME=$SCRATCH/home LD_DEBUG=files "$SCRATCH/all/bin/domehost" --settings "$SCRATCH/home/QIRDome.ini" \
        --simulate info >"$SCRATCH/info" 2>"$SCRATCH/ld" &&
   grep -q "calling init: $SCRATCH/all/bin/../$libdir/libQIRDome.so\$" "$SCRATCH/ld"; then
    echo "install: ok: the installed domehost loads $SCRATCH/all/$libdir/libQIRDome.so"
else
    echo "install: FAIL: the installed domehost did not load the installed plug-in" >&2
    grep 'calling init:.*QIRDome\|domehost' "$SCRATCH/ld" "$SCRATCH/info" >&2 || true
    failed=1
fi
if [ -n "$alpaca" ]; then
    if HOME=$SCRATCH/home "$SCRATCH/all/bin/qirdome-alpaca" --help >"$SCRATCH/alpaca-help" 2>&1 &&
       grep -q -- '--serial' "$SCRATCH/alpaca-help"; then
        echo "install: ok: the installed qirdome-alpaca answers --help"
    else
        echo "install: FAIL: the installed qirdome-alpaca --help" >&2
        head -n 5 "$SCRATCH/alpaca-help" >&2
        failed=1
    fi
fi
[ "$failed" -eq 0 ] || exit 1
echo "install: every recipe installs what it built"
