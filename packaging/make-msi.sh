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
# The host's manifests, by the set-up tool's own writer built for this machine
# (its rules are plain C++), with the contract header of the programs' build.
g++ -std=c++20 -O1 -I"$root" -I"$bin/../generated" "$root/setup/SetupRules.cpp" "$root/tools/WriteManifests.cpp" \
    -o "$stage/write_manifests"
"$stage/write_manifests" "$stage"
rm "$stage/write_manifests"
node "$root/extension/build.mjs" "$stage/extension" "$version" >/dev/null
cp "$stage/extension/tarnwick.ico" "$stage/"
cp "$here/$wxs" "$stage/"
# wixl finds the files named by Source beside the .wxs.
(cd "$stage" && G_DEBUG=fatal-warnings wixl -a x64 -D Version="$version" -o "$out" "$wxs")

# The per-machine package leaves a program that Tarnwick ships itself alone.
# wixl writes no FileSearch or component condition, so msibuild adds them:
# a search for each program in Tarnwick's folder (Signature, DrLocator and
# AppSearch rows), and a condition on its component: installed where there
# is none, or where the one there is this package's own (its mark).
if [ "$scope" = machine ]; then
  # .idt files: tab-separated columns, then the column types, then the table.
  printf '%b\n' 'Signature\tFileName\tMinVersion\tMaxVersion\tMinSize\tMaxSize\tMinDate\tMaxDate\tLanguages' \
    's72\ts255\tS20\tS20\tI4\tI4\tI4\tI4\tS255' 'Signature\tSignature' \
    'TheirQueueAdd\tQAVQUE~1.EXE|QAVQueueAddURL.exe\t\t\t\t\t\t\t' \
    'TheirHost\tQAVCHR~1.EXE|qavchromemsghost.exe\t\t\t\t\t\t\t' > "$stage/Signature.idt"
  printf '%b\n' 'Signature_\tParent\tPath\tDepth' 's72\tS72\tS255\tI2' 'DrLocator\tSignature_\tParent\tPath' \
    'TheirQueueAdd\t\t[TARNWICKDIR]\t0' 'TheirHost\t\t[TARNWICKDIR]\t0' > "$stage/DrLocator.idt"
  msibuild "$out" -i "$stage/Signature.idt" -i "$stage/DrLocator.idt"
  msibuild "$out" -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('THEIRQUEUEADD', 'TheirQueueAdd')"
  msibuild "$out" -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('THEIRHOST', 'TheirHost')"
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = 'NOT THEIRQUEUEADD OR OURQUEUEADD' WHERE \`Component\` = 'MachineQueueAddProgram'"
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = 'NOT THEIRHOST OR OURHOST' WHERE \`Component\` = 'MachineHostProgram'"
fi
