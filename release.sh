#!/usr/bin/env bash
# Builds the Windows programs and writes dist/: the programs' zip, the per-user
# and per-machine installers (.msi), the extension for Chromium and Firefox,
# and SHA-256 sums.
source "$(dirname "$0")/scripts/common.sh"
mkdir -p "$ROOT/build"
install_packages
install_node_packages
build_windows
"$ROOT/scripts/make-release.sh"
