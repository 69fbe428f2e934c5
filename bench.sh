#!/usr/bin/env bash
# Installs what is needed, builds, and runs the benchmarks under Wine, printing their tables.
source "$(dirname "$0")/scripts/common.sh"
prepare
echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/{print $2}') GiB, $(wine --version)"
"$ROOT/tools/wine-run" "$WIN_BUILD/bin/pipe_bench.exe"
