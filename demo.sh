#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job end to end under Wine
# with stand-in companion programs, printing what each step did.
source "$(dirname "$0")/scripts/common.sh"
prepare
"$ROOT/tools/wine-run" "$WIN_BUILD/bin/qavdemo.exe"
