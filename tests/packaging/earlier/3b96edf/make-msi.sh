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

# The per-machine package leaves a program that Tarnwick ships itself alone.
# wixl writes no FileSearch or component condition, so msibuild adds them:
# a search for each program in Tarnwick's folder (Signature, DrLocator and
# AppSearch rows), and a condition on its component: installed where there
# is none, or where the one there is this package's own (its mark).
if [ "$scope" = machine ]; then
  tab=$'\t'
  {
    printf 'Signature%sFileName%sMinVersion%sMaxVersion%sMinSize%sMaxSize%sMinDate%sMaxDate%sLanguages\n' "$tab" "$tab" "$tab" "$tab" "$tab" "$tab" "$tab" "$tab"
    printf 's72%ss255%sS20%sS20%sI4%sI4%sI4%sI4%sS255\n' "$tab" "$tab" "$tab" "$tab" "$tab" "$tab" "$tab" "$tab"
    printf 'Signature%sSignature\n' "$tab"
    printf 'TheirQueueAdd%sQAVQUE~1.EXE|QAVQueueAddURL.exe%s%s%s%s%s%s%s\n' "$tab" "$tab" "$tab" "$tab" "$tab" "$tab" "$tab" "$tab"
    printf 'TheirHost%sQAVCHR~1.EXE|qavchromemsghost.exe%s%s%s%s%s%s%s\n' "$tab" "$tab" "$tab" "$tab" "$tab" "$tab" "$tab" "$tab"
  } > "$stage/Signature.idt"
  {
    printf 'Signature_%sParent%sPath%sDepth\n' "$tab" "$tab" "$tab"
    printf 's72%sS72%sS255%sI2\n' "$tab" "$tab" "$tab"
    printf 'DrLocator%sSignature_%sParent%sPath\n' "$tab" "$tab" "$tab"
    printf 'TheirQueueAdd%s%s[TARNWICKDIR]%s0\n' "$tab" "$tab" "$tab"
    printf 'TheirHost%s%s[TARNWICKDIR]%s0\n' "$tab" "$tab" "$tab"
  } > "$stage/DrLocator.idt"
  msibuild "$out" -i "$stage/Signature.idt" -i "$stage/DrLocator.idt"
  msibuild "$out" -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('THEIRQUEUEADD', 'TheirQueueAdd')"
  msibuild "$out" -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('THEIRHOST', 'TheirHost')"
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = 'NOT THEIRQUEUEADD OR OURQUEUEADD' WHERE \`Component\` = 'MachineQueueAddProgram'"
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = 'NOT THEIRHOST OR OURHOST' WHERE \`Component\` = 'MachineHostProgram'"
fi
