#!/bin/sh
# Installing: first the README's source-install recipes
# (scripts/check-install.sh), then the Debian packages: builds them for
# amd64, arm64 and armhf (PACKAGE_ARCHS adds the two to this machine's)
# and runs every check of scripts/check-packages.sh through
# scripts/package.sh, lintian and the installation on this machine
# included. That one installs the native packages with dpkg, runs
# domehost and indiserver from the installed paths and purges them again
# (also when a check fails); it is skipped when one of the packages is
# installed already, and PACKAGE_SYSTEM_CHECK=0 skips it.
#
#   PACKAGE_DIR  where the packages land (default build-packages)
set -eu
cd "$(dirname "$0")/../.."
start=$(date +%s)
./scripts/check-install.sh
PACKAGE_ARCHS="amd64 arm64 armhf" ./scripts/package.sh
echo "packages: stage done in $(( $(date +%s) - start )) s"
