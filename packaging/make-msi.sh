#!/usr/bin/env bash
# Builds an installer of the bridge with wixl:
#   packaging/make-msi.sh PROGRAMS_FOLDER VERSION OUT.msi [user|machine [EARLIER_PROGRAMS...]]
# user (the default): per user, into %LOCALAPPDATA%\Programs\Tarnwick Bridge;
# machine: per machine, into the Tarnwick installation's own folder; each
# EARLIER_PROGRAMS file lists programs of earlier packages, as
# earlier-programs.txt does (below).
# Unknown attributes only warn in wixl: warnings are made fatal.
set -euo pipefail
# The fixed file version of a program (its VS_FIXEDFILEINFO).
file_version() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
# The resource's key, then (aligned) the fixed record with its signature.
key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
at = data.find(struct.pack("<I", 0xFEEF04BD), key) if key >= 0 else -1
if at < 0 or at - key > 64:
    sys.exit("no version resource in " + sys.argv[1])
ms, ls = struct.unpack_from("<II", data, at + 8)
print(".".join(str(v) for v in (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)))
PY
}
# The version just below or above the given one: a signature's bounds for
# exactly that version. Windows Installer compares a signature's versions
# with the file's language too, and counts a file of exactly a bound's
# version only where the languages agree.
version_step() {
  python3 - "$1" "$2" <<'PY'
import sys
parts = [int(p) for p in sys.argv[1].split(".")]
value = sum(p << shift for p, shift in zip(parts, (48, 32, 16, 0)))
value += {"below": -1, "above": 1}[sys.argv[2]]
print(".".join(str((value >> shift) & 0xFFFF) for shift in (48, 32, 16, 0)))
PY
}
program_lines() {  # the name, version and size of a build's two programs
  printf '%s\t%s\t%s\n' QAVQueueAddURL.exe "$(file_version "$1/qavqueueaddurl.exe")" "$(stat -c %s "$1/qavqueueaddurl.exe")" \
    qavchromemsghost.exe "$(file_version "$1/qavchromemsghost.exe")" "$(stat -c %s "$1/qavchromemsghost.exe")"
}
if [ "${1:-}" = --program-lines ]; then
  program_lines "$2"
  exit 0
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
bin="$1" version="$2" out="$(realpath -m "$3")" scope="${4:-user}"
earlier=("${@:5}")
case "$scope" in
  user) wxs=tarnwick-bridge.wxs ;;
  machine) wxs=tarnwick-bridge-machine.wxs ;;
  *) echo "make-msi.sh: scope is user or machine, not $scope" >&2; exit 2 ;;
esac
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cp "$bin/qavchromemsghost.exe" "$bin/qavqueueaddurl.exe" "$bin/qavsetup.exe" "$here/README-Windows.txt" "$stage/"
# The host's manifests, by the set-up tool's own writer (its rules are plain
# C++), built for this machine by the native build (CMakePresets.json).
native="$root/build/native"
[ -f "$native/CMakeCache.txt" ] || (cd "$root" && cmake --preset native >/dev/null)
(cd "$root" && cmake --build --preset native --target write_manifests >/dev/null)
"$native/write_manifests" "$stage"
node "$root/extension/build.mjs" "$stage/extension" "$version" >/dev/null
cp "$stage/extension/tarnwick.ico" "$stage/"
cp "$here/$wxs" "$stage/"
# wixl finds the files named by Source beside the .wxs.
(cd "$stage" && G_DEBUG=fatal-warnings wixl -a x64 -D Version="$version" -o "$out" "$wxs")

# The per-machine package knows its programs in Tarnwick's folder by the
# files themselves, and leaves every other program of those names alone:
# one that Tarnwick ships, or one that a Tarnwick update wrote over ours.
# A version band cannot tell them apart (a bridge's version may pass a
# Tarnwick program's, and Tarnwick's own versions are its own): a program is
# ours only where it is exactly one that a bridge built, its version and its
# size. wixl writes no file search, no component condition, no RemoveFile
# row with a property, and no file versions, so msibuild adds them:
# - a search for each name in Tarnwick's folder (Signature, DrLocator and
#   AppSearch rows): any file (THEIR*); exactly this package's program (its
#   version and size; OUR*DIR is then its folder, from a directory search
#   whose parent is the file); and exactly a program of an earlier package
#   (EARLIER*: each program of packaging/earlier-programs.txt and of the
#   lists given after "machine", by its version and size);
# - a condition on its component: installed where there is no file of its
#   name, or the one there is exactly this package's or an earlier one's;
# - the components are permanent (an uninstall never deletes the file in
#   place, whoever wrote it) and transitive (a repair asks again), and an
#   uninstall removes the program only where it is still exactly this
#   package's (a RemoveFile row whose folder is OUR*DIR);
# - an earlier package is removed once this one's components are installed
#   (RemoveExistingProducts after an InstallExecute, before this product is
#   registered): the components it shares with this one are then still in
#   use, so its removal deletes none of their files; the first packages
#   removed their programs whatever they were, under the component GUIDs
#   this one keeps installed, holding nothing (tarnwick-bridge-machine.wxs);
# - the marks an earlier package wrote under the bridge's key are removed;
# - the File table's versions, so that Windows Installer's versioning rules
#   see the programs as versioned files.
# Where a file cannot be known for ours (a program of an earlier package not
# in the lists), it is left where it is: never replaced, never removed.
#
#   packaging/make-msi.sh --program-lines PROGRAMS_FOLDER
# prints the lines of a build's two programs for those lists (name, version,
# size, tab-separated): a release adds its own to earlier-programs.txt.

if [ "$scope" = machine ]; then
  queueadd="$stage/qavqueueaddurl.exe" host="$stage/qavchromemsghost.exe"
  qv=$(file_version "$queueadd") hv=$(file_version "$host")
  qs=$(stat -c %s "$queueadd") hs=$(stat -c %s "$host")
  declare -A short=([QAVQueueAddURL.exe]='QAVQUE~1.EXE|QAVQueueAddURL.exe' [qavchromemsghost.exe]='QAVCHR~1.EXE|qavchromemsghost.exe')
  declare -A what=([QAVQueueAddURL.exe]=QueueAdd [qavchromemsghost.exe]=Host)
  # .idt files: tab-separated columns, then the column types, then the table.
  signatures=('Signature\tFileName\tMinVersion\tMaxVersion\tMinSize\tMaxSize\tMinDate\tMaxDate\tLanguages'
    's72\ts255\tS20\tS20\tI4\tI4\tI4\tI4\tS255' 'Signature\tSignature'
    "TheirQueueAdd\t${short[QAVQueueAddURL.exe]}\t\t\t\t\t\t\t"
    "TheirHost\t${short[qavchromemsghost.exe]}\t\t\t\t\t\t\t"
    "OurQueueAdd\t${short[QAVQueueAddURL.exe]}\t$(version_step "$qv" below)\t$(version_step "$qv" above)\t$qs\t$qs\t\t\t"
    "OurHost\t${short[qavchromemsghost.exe]}\t$(version_step "$hv" below)\t$(version_step "$hv" above)\t$hs\t$hs\t\t\t")
  locators=('Signature_\tParent\tPath\tDepth' 's72\tS72\tS255\tI2' 'DrLocator\tSignature_\tParent\tPath'
    'TheirQueueAdd\t\t[TARNWICKDIR]\t0' 'TheirHost\t\t[TARNWICKDIR]\t0'
    'OurQueueAdd\t\t[TARNWICKDIR]\t0' 'OurHost\t\t[TARNWICKDIR]\t0'
    'OurQueueAddDir\tOurQueueAdd\t\t0' 'OurHostDir\tOurHost\t\t0')
  searches=(THEIRQUEUEADD:TheirQueueAdd THEIRHOST:TheirHost OURQUEUEADDDIR:OurQueueAddDir OURHOSTDIR:OurHostDir)
  # Each program of an earlier package, exactly: any of them sets EARLIER*.
  n=0
  while IFS=$'\t' read -r name ver size; do
    [ -n "${what[$name]:-}" ] || continue
    n=$((n + 1))
    signatures+=("Earlier${what[$name]}$n\t${short[$name]}\t$(version_step "$ver" below)\t$(version_step "$ver" above)\t$size\t$size\t\t\t")
    locators+=("Earlier${what[$name]}$n\t\t[TARNWICKDIR]\t0")
    searches+=("EARLIER${what[$name]^^}:Earlier${what[$name]}$n")
  done < <(cat "$here/earlier-programs.txt" "${earlier[@]}" | grep -v '^#' || true)
  printf '%b\n' "${signatures[@]}" > "$stage/Signature.idt"
  printf '%b\n' "${locators[@]}" > "$stage/DrLocator.idt"
  msibuild "$out" -i "$stage/Signature.idt" -i "$stage/DrLocator.idt"
  for search in "${searches[@]}"; do
    msibuild "$out" -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('${search%%:*}', '${search#*:}')"
  done
  # The programs: permanent (16) and transitive (64), beside the 64-bit flag (256).
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = 'NOT THEIRQUEUEADD OR OURQUEUEADDDIR OR EARLIERQUEUEADD', \`Attributes\` = 336 WHERE \`Component\` = 'MachineQueueAddProgram'"
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = 'NOT THEIRHOST OR OURHOSTDIR OR EARLIERHOST', \`Attributes\` = 336 WHERE \`Component\` = 'MachineHostProgram'"
  msibuild "$out" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveOurQueueAdd', 'MachineRegistration', 'QAVQUE~1.EXE|QAVQueueAddURL.exe', 'OURQUEUEADDDIR', 2)"
  msibuild "$out" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveOurHost', 'MachineRegistration', 'QAVCHR~1.EXE|qavchromemsghost.exe', 'OURHOSTDIR', 2)"
  # The marks an earlier package wrote, where programs of a bridge lay, go
  # as this one installs (RemoveRegistry rows of the registration's
  # component, run before the registry is written).
  printf '%b\n' 'RemoveRegistry\tRoot\tKey\tName\tComponent_' 's72\ti2\tl255\tL255\ts72' 'RemoveRegistry\tRemoveRegistry' \
    'RemoveQueueAddMark\t2\tSOFTWARE\\Felmora\\Tarnwick Bridge\tQueueAddProgram\tMachineRegistration' \
    'RemoveHostMark\t2\tSOFTWARE\\Felmora\\Tarnwick Bridge\tHostProgram\tMachineRegistration' > "$stage/RemoveRegistry.idt"
  msibuild "$out" -i "$stage/RemoveRegistry.idt"
  msibuild "$out" -q "UPDATE \`File\` SET \`Version\` = '$qv' WHERE \`File\` = 'MachineQueueAddExe'"
  msibuild "$out" -q "UPDATE \`File\` SET \`Version\` = '$hv' WHERE \`File\` = 'MachineHostExe'"
  # An earlier package goes once this one's components and files are in
  # place, and before this one publishes itself: InstallExecute runs the
  # script so far, then RemoveExistingProducts (a place Windows Installer
  # allows it), then the registration and publishing of this product, which
  # the earlier one's removal thus cannot take with it (Wine's removes the
  # whole upgrade code's registration, this product's too).
  sequence() { msiinfo export "$out" InstallExecuteSequence | tr -d '\r' | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
  written=$(sequence WriteRegistryValues) registered=$(sequence RegisterUser)
  execute=$(((written + registered) / 2))
  msibuild "$out" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('InstallExecute', $execute)"
  msibuild "$out" -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = $((execute + 1)) WHERE \`Action\` = 'RemoveExistingProducts'"
fi
