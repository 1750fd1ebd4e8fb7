#!/usr/bin/env bash
# Runs Debian's lintian on the newest cardhub_*.deb of the build directory: it fails on errors
# and shows the remaining warnings. Skips (77) without a package or without lintian.
#   lintian.sh BUILD_DIR
set -euo pipefail
deb=$(ls -t "$1"/cardhub_*.deb 2>/dev/null | head -n 1 || true)
[ -n "$deb" ] || { echo "SKIP: no cardhub_*.deb in $1 (cpack -G DEB makes it)"; exit 77; }
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed"; exit 77; }
echo "package: $deb"
lintian --fail-on error --info "$deb"
