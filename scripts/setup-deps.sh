#!/bin/sh
# Installs the Debian packages the build and the tests need. Safe to run
# again: it only calls the package manager when something is missing.
set -eu

PACKAGES="cmake g++ make pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev \
clang libclang-rt-14-dev valgrind \
qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools libgl-dev \
libqt6opengl6-dev fonts-dejavu-core \
xvfb xauth locales dpkg-dev file \
libindi-dev indi-bin libnova-dev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "setup-deps: all packages present"
    exit 0
fi

echo "setup-deps: installing$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
