#!/usr/bin/env python3
"""The per-machine installer: its tables as msiinfo reads them, then, in a
Wine prefix of the test's own with a stand-in Tarnwick installed (its
Tarnwick_is1 key in the 32-bit view, a folder with spaces in its path holding
the stand-in main program and queue manager): refused without Tarnwick,
installed into Tarnwick's folder, a frame through each registered host
reaching the running queue manager, the queue manager started from
Tarnwick's folder when it is not running, both packages at once, upgrade,
downgrade, repair and removal, with Tarnwick's own files and keys left as
they were. Exits non-zero on a failure."""
import argparse
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from msi_test import Prefix, UPGRADE_CODE as USER_UPGRADE_CODE, end_run, table, verdict  # noqa: E402
from qavtest import check, failures, messages, wait_for, win_path  # noqa: E402

IDS = json.load(open(os.path.join(ROOT, "extension", "contract.json")))
UPGRADE_CODE = "{3202AC4C-6610-4635-9C80-177E0E03E574}"
# The components under which the earlier packages installed the programs.
EARLIER_QUEUEADD_GUID = "{A8CFDE33-DB57-44E2-A7A0-9D469616044B}"
EARLIER_HOST_GUID = "{E6299647-FEC1-49FD-95F2-5D880C710F4F}"
# The earlier per-machine packages, each built by its own script as it stood
# then: the first (no condition on the programs), the one that left a program
# Tarnwick ships alone, and the one that knew the programs by their files
# with a band of versions.
EARLIER = os.path.join(HERE, "earlier")
EARLIER_PACKAGES = ["615cdd3", "3b96edf", "f200912"]
PRODUCT = "Tarnwick Bridge (all users)"
UNINSTALL_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick_is1"
OUR_KEY = r"HKLM\SOFTWARE\Felmora\Tarnwick Bridge"
TARNWICK_USER_KEY = r"HKCU\SOFTWARE\Felmora\Tarnwick"
IN_TARNWICK = ["qavchromemsghost.exe", "QAVQueueAddURL.exe", "qavchromemsghost.json", "qavchromemsghost.firefox.json"]
IN_OWN_FOLDER = ["qavsetup.exe", "README-Windows.txt"]
KEYS = {
    r"SOFTWARE\Google\Chrome\NativeMessagingHosts\qavchromemsghost": "qavchromemsghost.json",
    r"SOFTWARE\Chromium\NativeMessagingHosts\qavchromemsghost": "qavchromemsghost.json",
    r"SOFTWARE\Microsoft\Edge\NativeMessagingHosts\qavchromemsghost": "qavchromemsghost.json",
    r"SOFTWARE\Mozilla\NativeMessagingHosts\qavchromemsghost": "qavchromemsghost.firefox.json",
}


def check_tables(msi, version):
    components = table(msi, "Component")
    check("machine: every component is 64-bit", components and all(int(r[3]) & 256 for r in components), components)
    locators = {r[0]: r for r in table(msi, "RegLocator")}
    searches = table(msi, "AppSearch")
    tarnwick = locators.get("TarnwickInstallLocation")
    check("machine: AppSearch/RegLocator read Tarnwick_is1's InstallLocation under HKLM in the 32-bit view",
          ["TARNWICKDIR", "TarnwickInstallLocation"] in searches and tarnwick is not None and tarnwick[1] == "2"
          and tarnwick[2] == UNINSTALL_KEY.split("\\", 1)[1] and tarnwick[3] == "InstallLocation"
          and not int(tarnwick[4]) & 16, (searches, locators))
    conditions = table(msi, "LaunchCondition")
    check("machine: a launch condition refuses to install without Tarnwick, saying so",
          any(r[0] == "Installed OR TARNWICKDIR" and "Tarnwick must be installed first" in r[1] for r in conditions),
          conditions)
    registry = table(msi, "Registry")
    rows = {r[2]: (r[1], r[3], r[4]) for r in registry}
    for key, manifest in KEYS.items():
        file_id = "MachineFirefoxManifestFile" if "firefox" in manifest else "MachineChromiumManifestFile"
        check(f"machine: HKLM\\{key} is a row of the Registry table", rows.get(key) == ("2", "", f"[#{file_id}]"),
              rows.get(key))
    directories = {r[0]: r for r in table(msi, "Directory")}
    files = {r[2]: r[1] for r in table(msi, "File")}
    component_dir = {r[0]: r[2] for r in components}
    check("machine: the programs and the manifests go to Tarnwick's folder, qavsetup and the README to the package's",
          all(component_dir.get(files.get(f), "") == "TARNWICKDIR" for f in IN_TARNWICK)
          and all(component_dir.get(files.get(f), "") == "BRIDGEDIR" for f in IN_OWN_FOLDER), (files, component_dir))
    check("machine: the Tarnwick folder is a directory of its own property", "TARNWICKDIR" in directories, directories)
    check("machine: no custom action", table(msi, "CustomAction") == [], table(msi, "CustomAction"))
    # The programs in Tarnwick's folder are known by the files themselves.
    by_name = {r[0]: r for r in components}
    for program, earlier, guid in (("MachineQueueAddProgram", "EarlierQueueAddProgram", EARLIER_QUEUEADD_GUID),
                                   ("MachineHostProgram", "EarlierHostProgram", EARLIER_HOST_GUID)):
        attributes = int(by_name.get(program, ["", "", "", "0"])[3])
        check(f"machine: {program} is permanent and transitive: an uninstall never deletes the file in place",
              attributes & 16 and attributes & 64, by_name.get(program))
        check(f"machine: {program} has a GUID of its own, not the one earlier packages removed the program with",
              program in by_name and by_name[program][1] != guid, by_name.get(program))
        check(f"machine: {earlier} keeps the earlier packages' component installed, holding nothing",
              earlier in by_name and by_name[earlier][1] == guid and by_name[earlier][4:6] == ["", ""]
              and not int(by_name[earlier][3]) & 16, by_name.get(earlier))
    signatures = {r[0]: r for r in table(msi, "Signature")}
    file_rows = {r[0]: r for r in table(msi, "File")}
    def numbers(v):
        return tuple(int(x) for x in v.split(".")) if v else ()
    def value(v):
        return sum(int(x) << shift for x, shift in zip(v.split("."), (48, 32, 16, 0)))
    for ours, exe in (("OurQueueAdd", "MachineQueueAddExe"), ("OurHost", "MachineHostExe")):
        row, file_row = signatures.get(ours), file_rows.get(exe)
        check(f"machine: {ours} is exactly this package's program: its size, and its version just inside the bounds",
              row is not None and file_row is not None and row[4] == row[5] == file_row[3]
              and numbers(row[2]) < numbers(file_row[4]) < numbers(row[3]), (row, file_row))
    banded = [r for r in signatures.values() if r[2] and (value(r[3]) - value(r[2]) != 2 or not r[4] or r[4] != r[5])]
    check("machine: no band of versions: every search with a version is for exactly one version and one size",
          banded == [], banded)
    sequence = {r[0]: int(r[2]) for r in table(msi, "InstallExecuteSequence")}
    check("machine: an earlier package is removed once this one's components and files are in place (after "
          "InstallExecute, after InstallFiles), before this one is registered and published",
          sequence.get("InstallFiles", 1 << 30) < sequence.get("InstallExecute", 0)
          < sequence.get("RemoveExistingProducts", 0)
          < min(sequence.get(a, 0) for a in ("RegisterProduct", "PublishProduct", "InstallFinalize")), sequence)
    removals = {r[0]: r for r in table(msi, "RemoveFile")}
    check("machine: an uninstall removes each program only from the folder where it is still exactly this package's",
          removals.get("RemoveOurQueueAdd", [])[3:5] == ["OURQUEUEADDDIR", "2"]
          and removals.get("RemoveOurHost", [])[3:5] == ["OURHOSTDIR", "2"], removals)
    properties = {r[0]: r[1] for r in table(msi, "Property")}
    check("machine: its own upgrade code, not the per-user one",
          properties.get("UpgradeCode") == UPGRADE_CODE and UPGRADE_CODE != USER_UPGRADE_CODE, properties)
    check("machine: a per-machine package (ALLUSERS=1)", properties.get("ALLUSERS") == "1", properties)
    check("machine: the project's version", properties.get("ProductVersion") == version, properties)
    check("machine: a downgrade is refused with a message",
          any("WIX_DOWNGRADE_DETECTED" in r[0] and r[1] for r in conditions), conditions)


def products(prefix):
    return [p for p in prefix.products_named(PRODUCT)]


def build_earlier(commit, bin_dir, version, work):
    """The per-machine package of an earlier state, built by its own script as
    it stood then (make-msi.sh, the .wxs and what else the script read from
    its folder, kept in tests/packaging/earlier/<commit>/), from the programs
    in bin_dir. It runs in a tree that is today's but for its packaging
    folder: the script reads the extension's build, today's README and, the
    latest, the native build's manifest writer; the first ones read the
    extension's IDs from extension/ids.json, which extension/contract.json
    holds now. Nothing is written into the source tree."""
    root = tempfile.mkdtemp(prefix=f"earlier-{commit}-", dir=work)
    for entry in os.listdir(ROOT):
        if entry not in ("packaging", "extension", ".git", ".wine"):
            os.symlink(os.path.join(ROOT, entry), os.path.join(root, entry))
    packaging = os.path.join(root, "packaging")
    shutil.copytree(os.path.join(EARLIER, commit), packaging)
    shutil.copy(os.path.join(ROOT, "packaging", "README-Windows.txt"), packaging)
    # A copy of the extension's sources: the build writes into what it copies
    # of them, and a link would lead its writes back into the source tree.
    extension = os.path.join(root, "extension")
    shutil.copytree(os.path.join(ROOT, "extension"), extension, ignore=shutil.ignore_patterns("node_modules"))
    os.symlink(os.path.join(ROOT, "extension", "node_modules"), os.path.join(extension, "node_modules"))
    shutil.copy(os.path.join(ROOT, "extension", "contract.json"), os.path.join(extension, "ids.json"))
    out = os.path.join(work, f"tarnwick-bridge-{version}-{commit}-win64-machine.msi")
    r = subprocess.run([os.path.join(packaging, "make-msi.sh"), bin_dir, version, out, "machine"], capture_output=True,
                       text=True)
    if r.returncode != 0:
        raise RuntimeError(f"the earlier package {commit} could not be built: {r.stderr[-2000:]}")
    return out


def set_version(path, version):
    """Writes a program's fixed file and product version (its
    VS_FIXEDFILEINFO) in place, as an earlier release numbered its build."""
    data = bytearray(open(path, "rb").read())
    key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
    at = data.find(struct.pack("<I", 0xFEEF04BD), key)
    a, b, c, d = version
    struct.pack_into("<IIII", data, at + 8, (a << 16) | b, (c << 16) | d, (a << 16) | b, (c << 16) | d)
    open(path, "wb").write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True, help="folder of the release, with the .msi files")
    parser.add_argument("--bin", required=True, help="folder of the built Windows programs")
    args = parser.parse_args()
    msis = glob.glob(os.path.join(args.dist, "tarnwick-bridge-*-win64-machine.msi"))
    users = glob.glob(os.path.join(args.dist, "tarnwick-bridge-*-win64.msi"))
    if len(msis) != 1 or len(users) != 1:
        print(f"expected one of each installer in {args.dist}, found {msis} {users}", file=sys.stderr)
        return 1
    msi, user_msi = os.path.abspath(msis[0]), os.path.abspath(users[0])
    version = os.path.basename(msi)[len("tarnwick-bridge-"):-len("-win64-machine.msi")]
    check_tables(msi, version)
    check(".sha256 beside the per-machine installer", os.path.exists(msi + ".sha256"))

    if not os.path.exists(os.path.join(ROOT, "build", "native", "CMakeCache.txt")):
        print("the native build (build/native) must be there: the latest earlier script builds its manifest writer",
              file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="qav-machine-msi-")
    # The package before this one, built by its own script.
    previous = build_earlier(EARLIER_PACKAGES[-1], args.bin, "0.9.0", work)
    prefix = None
    queue_manager = None
    try:
        prefix = Prefix(work)
        program_files = prefix.expand("ProgramFiles")
        own_folder = prefix.unix(program_files + "\\Tarnwick Bridge")

        # Without Tarnwick the install is refused, and nothing is written.
        r = prefix.wine("msiexec", "/i", win_path(msi), "/qn")
        check("without Tarnwick the install is refused", r.returncode != 0, r.returncode)
        check("and nothing is written: no product, no key, no folder",
              products(prefix) == [] and prefix.key_value(OUR_KEY) is None
              and all(prefix.key_value("HKLM\\" + k) is None for k in KEYS) and not os.path.exists(own_folder),
              (products(prefix), os.path.exists(own_folder)))

        # A stand-in Tarnwick: its folder (spaces in the path), its programs,
        # a file and keys of its own.
        tarnwick_win = prefix.expand("ProgramFiles(x86)") + "\\Tarnwick Download Manager\\"
        tarnwick = prefix.unix(tarnwick_win)
        os.makedirs(tarnwick, exist_ok=True)
        log = os.path.join(work, "standin-log")
        os.makedirs(log)
        own_files = {"qav.exe": "standin_v3_0.exe", "QAVQueueManager.exe": "standin_v3_0.exe",
                     "QAVLinkExplorer.exe": "standin_v3_0.exe"}
        for name, built in own_files.items():
            shutil.copy(os.path.join(args.bin, built), os.path.join(tarnwick, name))
        with open(os.path.join(tarnwick, "tarnwick.ini"), "w") as f:
            f.write("[Tarnwick]\nown=1\n")
        own_listing = {n: open(os.path.join(tarnwick, n), "rb").read() for n in os.listdir(tarnwick)}
        prefix.wine("reg", "add", UNINSTALL_KEY, "/v", "InstallLocation", "/t", "REG_SZ", "/d", tarnwick_win, "/reg:32", "/f")
        prefix.wine("reg", "add", UNINSTALL_KEY, "/v", "DisplayName", "/t", "REG_SZ", "/d", "Tarnwick", "/reg:32", "/f")
        prefix.wine("reg", "add", TARNWICK_USER_KEY, "/v", "QAVAgentCR", "/t", "REG_SZ", "/d", "kept", "/f")

        def tarnwick_untouched():
            now = {n: open(os.path.join(tarnwick, n), "rb").read() for n in own_listing if os.path.exists(os.path.join(tarnwick, n))}
            key = prefix.wine("reg", "query", UNINSTALL_KEY, "/v", "InstallLocation", "/reg:32").stdout.decode(errors="replace")
            user = prefix.wine("reg", "query", TARNWICK_USER_KEY, "/v", "QAVAgentCR").stdout.decode(errors="replace")
            return now == own_listing and tarnwick_win in key and "kept" in user

        # The previous package, then this one over it, as an administrator.
        r = prefix.wine("msiexec", "/i", win_path(previous), "/qn")
        check("the previous per-machine package installs", r.returncode == 0, r)
        r = prefix.wine("msiexec", "/i", win_path(msi), "/qn")
        check(f"{version} installs over it", r.returncode == 0, r)
        check("after the upgrade: one product, the new version",
              [p[1].get("DisplayVersion") for p in products(prefix)] == [version], products(prefix))
        check("the host, the queue-add program and the manifests are in Tarnwick's folder",
              all(os.path.isfile(os.path.join(tarnwick, f)) for f in IN_TARNWICK), sorted(os.listdir(tarnwick)))
        check("qavsetup and the README are in the package's own folder",
              all(os.path.isfile(os.path.join(own_folder, f)) for f in IN_OWN_FOLDER),
              os.listdir(own_folder) if os.path.isdir(own_folder) else own_folder)
        for key, manifest in KEYS.items():
            check(f"HKLM\\{key} names the manifest in Tarnwick's folder",
                  (prefix.key_value("HKLM\\" + key) or "").lower() == (tarnwick_win + manifest).lower(),
                  prefix.key_value("HKLM\\" + key))
        check("Tarnwick's own files and keys are as they were after the install", tarnwick_untouched())

        # A frame through the host each manifest names reaches the running
        # queue manager.
        queue_manager = subprocess.Popen(
            ["wine", os.path.join(args.bin, "pipeserver.exe"), "--window", "--pipe", "QAVQueueURLPipeServer", "--log",
             win_path(log)], env=prefix.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check("the stand-in queue manager runs", wait_for(lambda: os.path.exists(os.path.join(log, "ready")), 60))
        for key, manifest in KEYS.items():
            if "Google" in key or "Mozilla" in key:
                m = json.load(open(os.path.join(tarnwick, manifest)))
                url = f"http://machine.example/{manifest}.zip"
                text = f"QAVQueue Parameter File%0D%0A{url}%0D%0Apagetitle=Machine".encode()
                message = b'{"text":"' + text + b'"}'
                host = prefix.wine(tarnwick_win + m["path"], input=len(message).to_bytes(4, "little") + message, timeout=90)
                reply = b'{"text": "OK", "handover": "started"}'
                check(f"the host {manifest} names replies that it handed the request on",
                      host.stdout == len(reply).to_bytes(4, "little") + reply, host.stdout[:80])
                check(f"the request through {manifest} reaches the queue manager as an ADDURL message",
                      wait_for(lambda: f"ADDURL:{url}[<{{(Machine)}}>]" in messages(log), 30), messages(log))
        queue_manager.terminate()
        queue_manager.wait(30)
        prefix.wine("taskkill", "/f", "/im", "pipeserver.exe")
        queue_manager = None
        time.sleep(1)

        # With the queue manager not running, the queue-add program starts the
        # one in Tarnwick's folder with the URL.
        url = "http://machine.example/not-running.zip"
        message = b'{"text":"QAVQueue Parameter File%0D%0A' + url.encode() + b'"}'
        prefix.wine(tarnwick_win + "qavchromemsghost.exe", input=len(message).to_bytes(4, "little") + message, timeout=90,
                    env={"QAV_STANDIN_LOG": win_path(log)})
        started = wait_for(lambda: [n for n in os.listdir(log) if n.startswith("QAVQueueManager.exe.") and n.endswith(".args")], 30)
        args_seen = open(os.path.join(log, started[0]), encoding="utf-8").read() if started else ""
        check("with the queue manager not running, the queue-add program starts Tarnwick's own", url in args_seen,
              (started, args_seen))

        # Both packages at once: qavsetup check says which registration each
        # browser uses, and that both are there.
        r = prefix.wine("msiexec", "/i", win_path(user_msi), "/qn")
        check("the per-user package installs beside the per-machine one", r.returncode == 0, r)
        r = prefix.wine(program_files + "\\Tarnwick Bridge\\qavsetup.exe", "check")
        out = r.stdout.decode(errors="replace")
        lines = out.splitlines()
        check("qavsetup check: the user's registration wins in Chrome and the machine's is there, hidden by it",
              any("Google Chrome" in l and ": HKCU\\Software\\Google\\Chrome" in l and " wins -> " in l for l in lines)
              and any("Google Chrome" in l and "HKLM\\Software\\Google\\Chrome" in l and "is hidden by HKCU" in l
                      for l in lines), out)
        check("and the same for Firefox, which reads HKCU first",
              any("Firefox" in l and "HKCU\\Software\\Mozilla" in l and " wins -> " in l for l in lines)
              and any("Firefox" in l and "HKLM\\Software\\Mozilla" in l and "is hidden by HKCU" in l for l in lines), out)
        r = prefix.wine("msiexec", "/x", win_path(user_msi), "/qn")
        check("the per-user package goes again", r.returncode == 0, r)
        r = prefix.wine(program_files + "\\Tarnwick Bridge\\qavsetup.exe", "check")
        out = r.stdout.decode(errors="replace")
        check("qavsetup check passes on the per-machine bridge alone, probe included",
              r.returncode == 0 and "FAIL" not in out and "PASS  live probe" in out, out)

        # A downgrade is refused.
        r = prefix.wine("msiexec", "/i", win_path(previous), "/qn")
        check("a per-machine downgrade is refused", r.returncode != 0, r.returncode)

        # Repair brings back a deleted program and a deleted key.
        os.remove(os.path.join(tarnwick, "QAVQueueAddURL.exe"))
        prefix.wine("reg", "delete", "HKLM\\" + list(KEYS)[2], "/f")
        r = prefix.wine("msiexec", "/i", win_path(msi), "REINSTALL=ALL", "REINSTALLMODE=omus", "/qn")
        check("a per-machine repair runs", r.returncode == 0, r)
        check("the repair brings back the queue-add program in Tarnwick's folder",
              os.path.isfile(os.path.join(tarnwick, "QAVQueueAddURL.exe")))
        check("the repair brings back the deleted key", prefix.key_value("HKLM\\" + list(KEYS)[2]) is not None)
        check("Tarnwick's own files and keys are as they were after the repair", tarnwick_untouched())

        # Removal leaves Tarnwick as it was, and nothing of ours.
        r = prefix.wine("msiexec", "/x", win_path(msi), "/qn")
        check("the per-machine bridge uninstalls", r.returncode == 0, r)
        check("after the removal Tarnwick's own files and keys are all there", tarnwick_untouched())
        ours_left = [f for f in IN_TARNWICK if os.path.exists(os.path.join(tarnwick, f))]
        check("and nothing of ours: no file in Tarnwick's folder, no folder, no key, no product",
              ours_left == [] and not os.path.exists(own_folder) and prefix.key_value(OUR_KEY) is None
              and all(prefix.key_value("HKLM\\" + k) is None for k in KEYS) and products(prefix) == [],
              (ours_left, os.path.exists(own_folder)))

        # A Tarnwick that ships its own queue-add program and host keeps them:
        # the bridge neither replaces nor removes a program it did not put there.
        shipped = {"QAVQueueAddURL.exe": "standin_v10_0.exe", "qavchromemsghost.exe": "standin_v10_0.exe"}
        for name, built in shipped.items():
            shutil.copy(os.path.join(args.bin, built), os.path.join(tarnwick, name))
        theirs = {n: open(os.path.join(tarnwick, n), "rb").read() for n in shipped}
        r = prefix.wine("msiexec", "/i", win_path(msi), "/qn")
        check("the bridge installs beside a Tarnwick that ships its own programs", r.returncode == 0, r)
        check("Tarnwick's own queue-add program and host are not replaced",
              all(open(os.path.join(tarnwick, n), "rb").read() == b for n, b in theirs.items()))
        r = prefix.wine("msiexec", "/x", win_path(msi), "/qn")
        check("and the bridge uninstalls", r.returncode == 0, r)
        check("leaving Tarnwick's own queue-add program and host where they were",
              all(os.path.exists(os.path.join(tarnwick, n)) and open(os.path.join(tarnwick, n), "rb").read() == b
                  for n, b in theirs.items()), sorted(os.listdir(tarnwick)))
        for name in shipped:
            os.remove(os.path.join(tarnwick, name))

        # A Tarnwick update that writes its own programs over ours: a bridge
        # upgrade and uninstall leave them as Tarnwick wrote them.
        newer_version = ".".join(version.split(".")[:-1] + [str(int(version.split(".")[-1]) + 1)])
        newer = os.path.join(work, f"tarnwick-bridge-{newer_version}-win64-machine.msi")
        subprocess.run([os.path.join(ROOT, "packaging", "make-msi.sh"), args.bin, newer_version, newer, "machine"],
                       check=True, capture_output=True)
        r = prefix.wine("msiexec", "/i", win_path(msi), "/qn")
        check("the bridge installs with its own programs", r.returncode == 0
              and all(os.path.isfile(os.path.join(tarnwick, n)) for n in shipped), r)
        for name, built in shipped.items():
            shutil.copy(os.path.join(args.bin, built), os.path.join(tarnwick, name))
        updated = {n: open(os.path.join(tarnwick, n), "rb").read() for n in shipped}
        r = prefix.wine("msiexec", "/i", win_path(newer), "/qn")
        check(f"after a Tarnwick update wrote its own programs, the bridge upgrades to {newer_version}", r.returncode == 0, r)
        check("and Tarnwick's programs are as the update wrote them, byte for byte",
              all(open(os.path.join(tarnwick, n), "rb").read() == b for n, b in updated.items()))
        r = prefix.wine("msiexec", "/x", win_path(newer), "/qn")
        check("the upgraded bridge uninstalls", r.returncode == 0 and products(prefix) == [], (r, products(prefix)))
        check("leaving Tarnwick's programs as the update wrote them",
              all(os.path.exists(os.path.join(tarnwick, n)) and open(os.path.join(tarnwick, n), "rb").read() == b
                  for n, b in updated.items()), sorted(os.listdir(tarnwick)))
        check("and no key of ours", prefix.key_value(OUR_KEY) is None,
              prefix.wine("reg", "query", OUR_KEY, "/s").stdout.decode(errors="replace"))
        for name in shipped:
            os.remove(os.path.join(tarnwick, name))

        # An upgrade from each earlier per-machine package, built by its own
        # script. A Tarnwick update writes its own programs over the ones the
        # package installed: the upgrade and the bridge's removal leave them
        # byte for byte (the first packages' own removal would delete them).
        # With its own programs in place, the upgrade puts this package's
        # there and the removal takes them.
        built = {"QAVQueueAddURL.exe": "qavqueueaddurl.exe", "qavchromemsghost.exe": "qavchromemsghost.exe"}
        update = open(os.path.join(args.bin, "standin_v10_0.exe"), "rb").read()
        def programs():
            return {n: open(os.path.join(tarnwick, n), "rb").read() if os.path.exists(os.path.join(tarnwick, n)) else None
                    for n in built}
        ours = {n: open(os.path.join(args.bin, b), "rb").read() for n, b in built.items()}
        for number, commit in enumerate(EARLIER_PACKAGES):
            earlier = build_earlier(commit, args.bin, f"0.8.{number}", work)
            # Its own programs are this build's: the upgrade from the latest is the previous package's, above.
            for tarnwick_update in (True, False) if commit != EARLIER_PACKAGES[-1] else (True,):
                what = f"from the earlier package {commit}" + (", a Tarnwick update's programs in place" if tarnwick_update
                                                              else ", its own programs in place")
                r = prefix.wine("msiexec", "/i", win_path(earlier), "/qn")
                check(f"{commit}: the earlier package installs its programs", r.returncode == 0 and programs() == ours,
                      r)
                if tarnwick_update:
                    for name in built:
                        with open(os.path.join(tarnwick, name), "wb") as f:
                            f.write(update)
                expected = {n: update for n in built} if tarnwick_update else ours
                r = prefix.wine("msiexec", "/i", win_path(msi), "/qn")
                check(f"the upgrade {what} runs, one product left",
                      r.returncode == 0 and [p[1].get("DisplayVersion") for p in products(prefix)] == [version],
                      (r, products(prefix)))
                check(f"after the upgrade {what}: the programs are " + ("Tarnwick's, byte for byte" if tarnwick_update
                                                                        else "this package's"),
                      programs() == expected, {n: len(b) if b else b for n, b in programs().items()})
                r = prefix.wine("msiexec", "/x", win_path(msi), "/qn")
                check(f"the bridge upgraded {what} uninstalls", r.returncode == 0 and products(prefix) == [], r)
                check(f"after its removal: " + ("Tarnwick's programs are there, byte for byte" if tarnwick_update
                                                else "none of our programs is left"),
                      programs() == ({n: update for n in built} if tarnwick_update else {n: None for n in built}),
                      {n: len(b) if b else b for n, b in programs().items()})
                check(f"and no key of ours ({commit})", prefix.key_value(OUR_KEY) is None,
                      prefix.wine("reg", "query", OUR_KEY, "/s").stdout.decode(errors="replace"))
                for name in built:
                    if os.path.exists(os.path.join(tarnwick, name)):
                        os.remove(os.path.join(tarnwick, name))
        check("Tarnwick's own files and keys are as they were after the upgrades from earlier packages",
              tarnwick_untouched())

        # An earlier release whose programs differ from this one's (an older
        # version, another size), packaged by the previous package's script.
        # A package that lists them among the earlier packages' programs
        # replaces them, and its removal takes them; one that does not know
        # them leaves them where they are, neither replaced nor removed: a
        # program it cannot know for ours may be Tarnwick's.
        other_bin = os.path.join(work, "other-build")
        os.makedirs(other_bin)
        for name in ("qavchromemsghost.exe", "qavqueueaddurl.exe", "qavsetup.exe"):
            shutil.copy(os.path.join(args.bin, name), os.path.join(other_bin, name))
            if name != "qavsetup.exe":
                set_version(os.path.join(other_bin, name), (0, 9, 5, 0))
                with open(os.path.join(other_bin, name), "ab") as f:
                    f.write(b"an earlier build" * 64)
        release = build_earlier(EARLIER_PACKAGES[-1], other_bin, "0.9.5", work)
        theirs = {n: open(os.path.join(other_bin, b), "rb").read() for n, b in built.items()}
        known = os.path.join(work, "earlier-programs.txt")
        with open(known, "w") as f:
            f.write(subprocess.run([os.path.join(ROOT, "packaging", "make-msi.sh"), "--program-lines", other_bin],
                                   check=True, capture_output=True, text=True).stdout)
        knowing = os.path.join(work, f"tarnwick-bridge-{version}-knowing-win64-machine.msi")
        subprocess.run([os.path.join(ROOT, "packaging", "make-msi.sh"), args.bin, version, knowing, "machine", known],
                       check=True, capture_output=True)
        r = prefix.wine("msiexec", "/i", win_path(release), "/qn")
        check("an earlier release with other programs installs", r.returncode == 0 and programs() == theirs, r)
        r = prefix.wine("msiexec", "/i", win_path(msi), "/qn")
        check("a package that does not know its programs upgrades it, and leaves them as they are",
              r.returncode == 0 and programs() == theirs, (r, {n: len(b) if b else b for n, b in programs().items()}))
        r = prefix.wine("msiexec", "/x", win_path(msi), "/qn")
        check("and its removal leaves them too", r.returncode == 0 and programs() == theirs and products(prefix) == [], r)
        r = prefix.wine("msiexec", "/i", win_path(release), "/qn")
        check("the earlier release installs again over its own programs", r.returncode == 0 and programs() == theirs, r)
        r = prefix.wine("msiexec", "/i", win_path(knowing), "/qn")
        check("a package that lists its programs upgrades it and puts its own programs in their place",
              r.returncode == 0 and programs() == ours, (r, {n: len(b) if b else b for n, b in programs().items()}))
        r = prefix.wine("msiexec", "/x", win_path(knowing), "/qn")
        check("and its removal takes them", r.returncode == 0 and programs() == {n: None for n in built}
              and products(prefix) == [], sorted(os.listdir(tarnwick)))

        # Tarnwick uninstalled first, then the bridge.
        r = prefix.wine("msiexec", "/i", win_path(msi), "/qn")
        check("the bridge installs again", r.returncode == 0, r)
        prefix.wine("reg", "delete", UNINSTALL_KEY, "/reg:32", "/f")
        for name in own_listing:
            os.remove(os.path.join(tarnwick, name))
        r = prefix.wine("msiexec", "/x", win_path(msi), "/qn")
        check("with Tarnwick gone the bridge still uninstalls", r.returncode == 0, r)
        left = [f for f in IN_TARNWICK if os.path.exists(os.path.join(tarnwick, f))]
        check("and leaves nothing of ours", left == [] and products(prefix) == [] and prefix.key_value(OUR_KEY) is None
              and all(prefix.key_value("HKLM\\" + k) is None for k in KEYS), (left, products(prefix)))
    except Exception as e:
        check("the run completed", False, repr(e))
    finally:
        if queue_manager:
            queue_manager.terminate()
        end_run(work, prefix)
    return verdict("per-machine installer")


if __name__ == "__main__":
    sys.exit(main())
