#!/bin/sh
# Installs the Debian packages the build and the tests need. Safe to run
# again: it only calls the package manager when something is missing.
set -eu
# shellcheck source=scripts/dpkg-helpers.sh
. "$(dirname "$0")/dpkg-helpers.sh"

PACKAGES="cmake g++ make pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev \
clang libclang-rt-14-dev valgrind \
qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools libgl-dev \
libqt6opengl6-dev fonts-dejavu-core \
xvfb xauth locales dpkg-dev file util-linux lintian scdoc man-db \
libindi-dev indi-bin libnova-dev \
libgsl-dev libcurl4-gnutls-dev libfftw3-dev libev-dev libjpeg-dev zlib1g-dev libcfitsio-dev \
libusb-1.0-0-dev xz-utils \
libmicrohttpd-dev nlohmann-json3-dev curl nut-server \
chromium chromium-driver python3-selenium"

# shellcheck disable=SC2086
missing=$(missing_packages $PACKAGES)

if [ -z "$missing" ]; then
    echo "setup-deps: all packages present"
    exit 0
fi

echo "setup-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -q
# shellcheck disable=SC2086
as_root apt-get install -y -q --no-install-recommends $missing
