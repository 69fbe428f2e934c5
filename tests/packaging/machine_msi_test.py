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
    for program, mark in (("MachineQueueAddProgram", "MachineQueueAddMark"), ("MachineHostProgram", "MachineHostMark")):
        attributes = int(by_name.get(program, ["", "", "", "0"])[3])
        check(f"machine: {program} is permanent and transitive: an uninstall never deletes the file in place",
              attributes & 16 and attributes & 64, by_name.get(program))
        check(f"machine: {mark}, its mark, is installed under the same condition and removed with the bridge",
              mark in by_name and by_name[mark][4] == by_name[program][4] and not int(by_name[mark][3]) & 16,
              (by_name.get(mark), by_name.get(program)))
    signatures = {r[0]: r for r in table(msi, "Signature")}
    file_rows = {r[0]: r for r in table(msi, "File")}
    def numbers(v):
        return tuple(int(x) for x in v.split(".")) if v else ()
    for ours, exe in (("OurQueueAdd", "MachineQueueAddExe"), ("OurHost", "MachineHostExe")):
        row, file_row = signatures.get(ours), file_rows.get(exe)
        check(f"machine: {ours} is exactly this package's program: its size, and its version just inside the bounds",
              row is not None and file_row is not None and row[4] == row[5] == file_row[3]
              and numbers(row[2]) < numbers(file_row[4]) < numbers(row[3]), (row, file_row))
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

    work = tempfile.mkdtemp(prefix="qav-machine-msi-")
    previous = os.path.join(work, "tarnwick-bridge-0.9.0-win64-machine.msi")
    subprocess.run([os.path.join(ROOT, "packaging", "make-msi.sh"), args.bin, "0.9.0", previous, "machine"], check=True,
                   capture_output=True)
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

        # The previous version, then this one over it, as an administrator.
        r = prefix.wine("msiexec", "/i", win_path(previous), "/qn")
        check("the previous per-machine version installs", r.returncode == 0, r)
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

        # An earlier bridge whose programs differ from this one's (another
        # size, a bridge's version): the upgrade replaces them with this
        # package's, and its removal takes them.
        other_build = os.path.join(work, "other-build")
        other_bin = os.path.join(other_build, "bin")
        os.makedirs(other_bin)
        os.symlink(os.path.join(os.path.dirname(os.path.abspath(args.bin)), "generated"), os.path.join(other_build, "generated"))
        for name in ("qavchromemsghost.exe", "qavqueueaddurl.exe", "qavsetup.exe"):
            shutil.copy(os.path.join(args.bin, name), os.path.join(other_bin, name))
            if name != "qavsetup.exe":
                with open(os.path.join(other_bin, name), "ab") as f:
                    f.write(b"an earlier build" * 64)
        earlier = os.path.join(work, "tarnwick-bridge-0.9.5-win64-machine.msi")
        subprocess.run([os.path.join(ROOT, "packaging", "make-msi.sh"), other_bin, "0.9.5", earlier, "machine"],
                       check=True, capture_output=True)
        r = prefix.wine("msiexec", "/i", win_path(earlier), "/qn")
        check("an earlier bridge with other programs installs", r.returncode == 0
              and open(os.path.join(tarnwick, "QAVQueueAddURL.exe"), "rb").read()
              == open(os.path.join(other_bin, "qavqueueaddurl.exe"), "rb").read(), r)
        r = prefix.wine("msiexec", "/i", win_path(msi), "/qn")
        built = {"QAVQueueAddURL.exe": "qavqueueaddurl.exe", "qavchromemsghost.exe": "qavchromemsghost.exe"}
        check("the upgrade from it puts this package's programs in their place", r.returncode == 0
              and all(open(os.path.join(tarnwick, n), "rb").read() == open(os.path.join(args.bin, b), "rb").read()
                      for n, b in built.items()), r)
        r = prefix.wine("msiexec", "/x", win_path(msi), "/qn")
        check("and its removal takes them", r.returncode == 0
              and not any(os.path.exists(os.path.join(tarnwick, n)) for n in built), sorted(os.listdir(tarnwick)))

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
