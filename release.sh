#!/usr/bin/env bash
# Builds the Windows programs and writes dist/: the programs' zip, the per-user
# installer (.msi), the extension for Chromium and Firefox, and SHA-256 sums.
source "$(dirname "$0")/scripts/common.sh"
mkdir -p "$ROOT/build"
install_packages
install_node_packages
build_windows
make_release
