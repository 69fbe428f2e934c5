#!/usr/bin/env bash
# Installs what is needed, builds, runs the benchmarks under Wine and writes
# their tables to bench/RESULTS.md (and the terminal). With an argument
# (host, queueadd, batch, log or cookies) only that part of the system table
# runs, printed and not written; "browser" runs the extension's part alone and
# puts it in place of that part of bench/RESULTS.md, the rest kept as it is.
source "$(dirname "$0")/scripts/common.sh"
prepare
BROWSER_HEADING="## The extension in the browsers"
browser_part() {
  echo "$BROWSER_HEADING"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') with $(chromium --version 2>/dev/null | head -1) and"\
       "$(firefox-esr --version 2>/dev/null | head -1), the machine's one-minute load average $(cut -d' ' -f1 /proc/loadavg) at the start."
  echo
  python3 "$ROOT/bench/browser_bench.py" --bin "$WIN_BUILD/bin"
}
if [ "${1:-}" = browser ]; then
  out="$ROOT/bench/RESULTS.md"
  browser_part | tee "$out.browser"
  # The other parts as they were, up to the browsers' heading.
  { [ -f "$out" ] && sed "/^$BROWSER_HEADING\$/,\$d" "$out"; cat "$out.browser"; } >"$out.tmp"
  rm -f "$out.browser"
  mv "$out.tmp" "$out"
  exit
fi
if (($#)); then
  "$ROOT/tools/wine-run" "$WIN_BUILD/bin/system_bench.exe" "$1"
  exit
fi
out="$ROOT/bench/RESULTS.md"
{
  echo "# Benchmark results"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') by ./bench.sh on: $(nproc) cores"\
       "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), $(free -g | awk '/Mem:/{print $2}') GiB,"\
       "$(. /etc/os-release; echo "$PRETTY_NAME"), $(wine --version), programs built with $(x86_64-w64-mingw32-g++-posix --version | head -1)."
  echo "Every figure stands beside a limit measured in the same run on the same machine, by programs of our own"\
       "that do only the irreducible part of the work (bench/EmptyProgram.cpp, bench/PipeLimits.cpp); ratio = measured / limit."
  echo
  echo "## System"
  "$ROOT/tools/wine-run" "$WIN_BUILD/bin/system_bench.exe"
  # The fastest MD5 this machine runs: OpenSSL's, natively, through Python.
  python3 -c 'import hashlib, time
b = b"x" * (16 << 20); best = 1e9
for _ in range(5):
    t = time.perf_counter(); hashlib.md5(b).digest(); best = min(best, time.perf_counter() - t)
print(f"The fastest MD5 on this machine, OpenSSL'"'"'s natively (Python'"'"'s hashlib): {best * 1000:.1f} ms for 16 MiB, {16 * 1048576 / 1e6 / best:.0f} MB/s.")'
  echo
  echo "## Pipe unit"
  echo
  "$ROOT/tools/wine-run" "$WIN_BUILD/bin/pipe_bench.exe"
  echo
  browser_part
} | tee "$out.tmp"
mv "$out.tmp" "$out"
