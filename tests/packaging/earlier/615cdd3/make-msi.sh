#!/usr/bin/env bash
# Builds an installer of the bridge with wixl:
#   packaging/make-msi.sh PROGRAMS_FOLDER VERSION OUT.msi [user|machine]
# user (the default): per user, into %LOCALAPPDATA%\Programs\Tarnwick Bridge;
# machine: per machine, into the Tarnwick installation's own folder.
# Unknown attributes only warn in wixl: warnings are made fatal.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
bin="$1" version="$2" out="$(realpath -m "$3")" scope="${4:-user}"
case "$scope" in
  user) wxs=tarnwick-bridge.wxs ;;
  machine) wxs=tarnwick-bridge-machine.wxs ;;
  *) echo "make-msi.sh: scope is user or machine, not $scope" >&2; exit 2 ;;
esac
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cp "$bin/qavchromemsghost.exe" "$bin/qavqueueaddurl.exe" "$bin/qavsetup.exe" "$here/README-Windows.txt" "$stage/"
python3 "$here/host_manifests.py" "$stage"
node "$root/extension/build.mjs" "$stage/extension" "$version" >/dev/null
cp "$stage/extension/tarnwick.ico" "$stage/"
cp "$here/$wxs" "$stage/"
# wixl finds the files named by Source beside the .wxs.
(cd "$stage" && G_DEBUG=fatal-warnings wixl -a x64 -D Version="$version" -o "$out" "$wxs")
