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
# wixl writes no file search, no component condition, no RemoveFile row
# with a property, and no file versions, so msibuild adds them:
# - a search for each name in Tarnwick's folder (Signature, DrLocator and
#   AppSearch rows): any file (THEIR*), exactly this package's program (its
#   version and size; OUR*DIR is then its folder, from a directory search
#   whose parent is the file), and a program of a bridge (a version from
#   the bridge's first, 1.0, to this one: BRIDGE*);
# - a condition on its component: installed where there is none, where the
#   one there is exactly this package's, or where a bridge installed one
#   (its mark) and a bridge's program is there, as on an upgrade;
# - the components are permanent (an uninstall never deletes the file in
#   place, whoever wrote it) and transitive (a repair asks again), and an
#   uninstall removes the program only where it is still exactly this
#   package's (a RemoveFile row whose folder is OUR*DIR);
# - an earlier install's marks removed as the registration is installed;
# - the File table's versions, so that Windows Installer's versioning rules
#   see the programs as versioned files.
if [ "$scope" = machine ]; then
  # The fixed file version of a program (its VS_FIXEDFILEINFO), and the
  # versions just below and above it: Windows Installer compares a
  # signature's versions with the file's language too, and counts a file of
  # exactly the bounds' version only where the languages agree.
  file_version() {
    python3 - "$1" "$2" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
# The resource's key, then (aligned) the fixed record with its signature.
key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
at = data.find(struct.pack("<I", 0xFEEF04BD), key) if key >= 0 else -1
if at < 0 or at - key > 64:
    sys.exit("no version resource in " + sys.argv[1])
ms, ls = struct.unpack_from("<II", data, at + 8)
value = (ms << 32) | ls
value += {"exact": 0, "below": -1, "above": 1}[sys.argv[2]]
print(".".join(str((value >> shift) & 0xFFFF) for shift in (48, 32, 16, 0)))
PY
  }
  queueadd="$stage/qavqueueaddurl.exe" host="$stage/qavchromemsghost.exe"
  qv=$(file_version "$queueadd" exact) hv=$(file_version "$host" exact)
  qs=$(stat -c %s "$queueadd") hs=$(stat -c %s "$host")
  first_bridge=0.65535.65535.65535  # just below 1.0.0.0, the bridge's first version
  # .idt files: tab-separated columns, then the column types, then the table.
  printf '%b\n' 'Signature\tFileName\tMinVersion\tMaxVersion\tMinSize\tMaxSize\tMinDate\tMaxDate\tLanguages' \
    's72\ts255\tS20\tS20\tI4\tI4\tI4\tI4\tS255' 'Signature\tSignature' \
    'TheirQueueAdd\tQAVQUE~1.EXE|QAVQueueAddURL.exe\t\t\t\t\t\t\t' \
    'TheirHost\tQAVCHR~1.EXE|qavchromemsghost.exe\t\t\t\t\t\t\t' \
    "OurQueueAdd\tQAVQUE~1.EXE|QAVQueueAddURL.exe\t$(file_version "$queueadd" below)\t$(file_version "$queueadd" above)\t$qs\t$qs\t\t\t" \
    "OurHost\tQAVCHR~1.EXE|qavchromemsghost.exe\t$(file_version "$host" below)\t$(file_version "$host" above)\t$hs\t$hs\t\t\t" \
    "BridgeQueueAdd\tQAVQUE~1.EXE|QAVQueueAddURL.exe\t$first_bridge\t$(file_version "$queueadd" above)\t\t\t\t\t" \
    "BridgeHost\tQAVCHR~1.EXE|qavchromemsghost.exe\t$first_bridge\t$(file_version "$host" above)\t\t\t\t\t" \
    > "$stage/Signature.idt"
  printf '%b\n' 'Signature_\tParent\tPath\tDepth' 's72\tS72\tS255\tI2' 'DrLocator\tSignature_\tParent\tPath' \
    'TheirQueueAdd\t\t[TARNWICKDIR]\t0' 'TheirHost\t\t[TARNWICKDIR]\t0' \
    'OurQueueAdd\t\t[TARNWICKDIR]\t0' 'OurHost\t\t[TARNWICKDIR]\t0' \
    'OurQueueAddDir\tOurQueueAdd\t\t0' 'OurHostDir\tOurHost\t\t0' \
    'BridgeQueueAdd\t\t[TARNWICKDIR]\t0' 'BridgeHost\t\t[TARNWICKDIR]\t0' > "$stage/DrLocator.idt"
  msibuild "$out" -i "$stage/Signature.idt" -i "$stage/DrLocator.idt"
  for search in THEIRQUEUEADD:TheirQueueAdd THEIRHOST:TheirHost OURQUEUEADDDIR:OurQueueAddDir OURHOSTDIR:OurHostDir \
                BRIDGEQUEUEADD:BridgeQueueAdd BRIDGEHOST:BridgeHost; do
    msibuild "$out" -q "INSERT INTO \`AppSearch\` (\`Property\`, \`Signature_\`) VALUES ('${search%%:*}', '${search#*:}')"
  done
  # The programs: permanent (16) and transitive (64), beside the 64-bit flag
  # (256); their marks: transitive, under the same condition.
  queueadd_condition='NOT THEIRQUEUEADD OR OURQUEUEADDDIR OR (QUEUEADDMARK AND BRIDGEQUEUEADD)'
  host_condition='NOT THEIRHOST OR OURHOSTDIR OR (HOSTMARK AND BRIDGEHOST)'
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = '$queueadd_condition', \`Attributes\` = 336 WHERE \`Component\` = 'MachineQueueAddProgram'"
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = '$host_condition', \`Attributes\` = 336 WHERE \`Component\` = 'MachineHostProgram'"
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = '$queueadd_condition', \`Attributes\` = 324 WHERE \`Component\` = 'MachineQueueAddMark'"
  msibuild "$out" -q "UPDATE \`Component\` SET \`Condition\` = '$host_condition', \`Attributes\` = 324 WHERE \`Component\` = 'MachineHostMark'"
  msibuild "$out" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveOurQueueAdd', 'MachineRegistration', 'QAVQUE~1.EXE|QAVQueueAddURL.exe', 'OURQUEUEADDDIR', 2)"
  msibuild "$out" -q "INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('RemoveOurHost', 'MachineRegistration', 'QAVCHR~1.EXE|qavchromemsghost.exe', 'OURHOSTDIR', 2)"
  # An earlier install's marks go as this one installs (RemoveRegistry rows of
  # the registration's component, run before the registry is written): the
  # mark components write them again where the programs in place are the
  # bridge's, and nothing keeps a mark for a program that is Tarnwick's now.
  printf '%b\n' 'RemoveRegistry\tRoot\tKey\tName\tComponent_' 's72\ti2\tl255\tL255\ts72' 'RemoveRegistry\tRemoveRegistry' \
    'RemoveQueueAddMark\t2\tSOFTWARE\\Felmora\\Tarnwick Bridge\tQueueAddProgram\tMachineRegistration' \
    'RemoveHostMark\t2\tSOFTWARE\\Felmora\\Tarnwick Bridge\tHostProgram\tMachineRegistration' > "$stage/RemoveRegistry.idt"
  msibuild "$out" -i "$stage/RemoveRegistry.idt"
  msibuild "$out" -q "UPDATE \`File\` SET \`Version\` = '$qv' WHERE \`File\` = 'MachineQueueAddExe'"
  msibuild "$out" -q "UPDATE \`File\` SET \`Version\` = '$hv' WHERE \`File\` = 'MachineHostExe'"
fi
