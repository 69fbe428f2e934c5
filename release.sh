#!/usr/bin/env bash
# Builds the Windows programs and writes dist/: one zip with the three
# programs, README-Windows.txt and SHA-256 sums.
source "$(dirname "$0")/scripts/common.sh"
mkdir -p "$ROOT/build"
install_packages
build_windows
make_release
