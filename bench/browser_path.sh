#!/usr/bin/env bash
# The host started the way a browser starts it: its frame through a Unix pipe
# into Wine, its reply read back. Beside it, a program that only reads the
# same frame the same way. Medians of 5 runs, whole process lifetimes.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BIN="$ROOT/build/win/bin"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QAV_DESKTOP_RECORD="Z:${work//\//\\}\\desktop.txt"  # no installation: the prompt is recorded, not shown
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
runs() {  # program frame-file
  for _ in 1 2 3 4 5; do
    s=$(date +%s%N); "$ROOT/tools/wine-run" "$1" < "$2" > /dev/null; e=$(date +%s%N)
    echo $(((e - s) / 1000000))
  done | median
}
printf '| %-52s | %9s | %9s | %7s |\n|%s|%s|%s|%s|\n' "frame size" "host ms" "limit ms" "ratio" \
  "$(printf -- '-%.0s' {1..52})" "$(printf -- '-%.0s' {1..11})" "$(printf -- '-%.0s' {1..11})" "$(printf -- '-%.0s' {1..9})"
for size in 1024 1048576; do
  python3 - "$size" "$work/frame.bin" <<'PY'
import struct, sys
n, path = int(sys.argv[1]), sys.argv[2]
msg = ('{"text":"QAVQueue Parameter File%0D%0Ahttp://x/%0D%0Apagetitle=' + 't' * n + '"}').encode()
open(path, 'wb').write(struct.pack('<i', len(msg)) + msg)
PY
  host=$(runs "$BIN/qavchromemsghost.exe" "$work/frame.bin")
  sink=$(runs "$BIN/framesink.exe" "$work/frame.bin")
  host_less_pause=$((host - 1000))
  printf '| %-52s | %9s | %9s | %7s |\n' "$size bytes: start to exit, less the 1000 ms pause" "$host_less_pause" "$sink" \
    "$(awk -v a="$host_less_pause" -v b="$sink" 'BEGIN {printf "%.2f", a / b}')"
done
echo
echo "The limit is a program that only reads the same frame through the same kind of pipe and ends."
echo "Without an installation the host ends at its not-installed prompt (recorded, answered No)."
