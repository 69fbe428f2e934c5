#!/usr/bin/env python3
"""The per-user installer: its tables as msiinfo reads them, then install,
check, upgrade, downgrade, repair and removal with Wine's msiexec, in a Wine
prefix of the test's own (so nothing of the project's prefix is touched).
Exits non-zero on a failure."""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
IDS = json.load(open(os.path.join(ROOT, "extension", "contract.json")))
UPGRADE_CODE = "{97359F12-8B7A-4D61-8B24-C0695272ACE5}"
FILES = ["qavchromemsghost.exe", "QAVQueueAddURL.exe", "qavsetup.exe", "README-Windows.txt", "qavchromemsghost.json",
         "qavchromemsghost.firefox.json"]
KEYS = {
    r"Software\Google\Chrome\NativeMessagingHosts\qavchromemsghost": "[#ChromiumManifestFile]",
    r"Software\Chromium\NativeMessagingHosts\qavchromemsghost": "[#ChromiumManifestFile]",
    r"Software\Microsoft\Edge\NativeMessagingHosts\qavchromemsghost": "[#ChromiumManifestFile]",
    r"Software\Mozilla\NativeMessagingHosts\qavchromemsghost": "[#FirefoxManifestFile]",
}
OTHER_KEY = r"HKCU\Software\Google\Chrome\NativeMessagingHosts\com.other.host"
# Without Tarnwick installed the host hands nothing on, and says so.
NOT_INSTALLED = b'{"text": "OK", "handover": "not-installed"}'
REPLY = len(NOT_INSTALLED).to_bytes(4, "little") + NOT_INSTALLED
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from qavtest import WINE_LOCALE, check, failures, wait_for, win_path  # noqa: E402


def table(msi, name):
    """A table's rows as lists of fields (msiinfo export: three header lines)."""
    out = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines()[3:] if line]


def check_tables(msi, version):
    files = {r[2]: r for r in table(msi, "File")}
    check("File: every file is in the package", sorted(files) == sorted(FILES), sorted(files))
    components = table(msi, "Component")
    check("Component: every component is 64-bit (Win64=\"yes\")",
          components and all(int(r[3]) & 256 for r in components), components)
    registry = table(msi, "Registry")
    rows = {r[2]: (r[1], r[3], r[4]) for r in registry}
    check("Registry: the four NativeMessagingHosts values, under HKCU, each the default value of its key",
          rows == {k: ("1", "", v) for k, v in KEYS.items()}, registry)
    check("Registry: no key ends with a backslash", not [r for r in registry if r[2].endswith("\\")], registry)
    sequence = {r[0]: int(r[2]) for r in table(msi, "InstallExecuteSequence")}
    check("InstallExecuteSequence: old versions are removed before the files are installed",
          sequence.get("RemoveExistingProducts", 1 << 30) < sequence.get("InstallFiles", 0), sequence)
    properties = {r[0]: r[1] for r in table(msi, "Property")}
    check("Property: the upgrade code kept for ever", properties.get("UpgradeCode") == UPGRADE_CODE, properties)
    check("Property: the project's version", properties.get("ProductVersion") == version, properties)
    check("Property: a per-user package (no ALLUSERS)", "ALLUSERS" not in properties, properties)
    check("Property: an icon for Add/Remove Programs", properties.get("ARPPRODUCTICON") in {r[0] for r in table(msi, "Icon")},
          properties)
    check("no custom action", table(msi, "CustomAction") == [], table(msi, "CustomAction"))
    upgrades = table(msi, "Upgrade")
    check("Upgrade: older versions are upgraded, newer ones detected as a downgrade",
          any(r[6] == "WIX_UPGRADE_DETECTED" and r[2] == version for r in upgrades)
          and any(r[6] == "WIX_DOWNGRADE_DETECTED" and r[1] == version for r in upgrades), upgrades)
    conditions = table(msi, "LaunchCondition")
    check("a downgrade is refused with a message", any("WIX_DOWNGRADE_DETECTED" in r[0] and r[1] for r in conditions),
          conditions)
    info = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True).stdout
    check("summary: an x64 package", "Template: x64;" in info, info)


class Prefix:
    """A Wine prefix of the test's own, with its own server."""

    def __init__(self, work):
        self.env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all", LC_ALL=WINE_LOCALE,
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        log = open(os.path.join(work, "wineboot.log"), "w")
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=log, stderr=log, timeout=300)
        # The prefix is whole once its first server has ended.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=300)
        msiexec = os.path.join(self.env["WINEPREFIX"], "drive_c", "windows", "system32", "msiexec.exe")
        if not wait_for(lambda: os.path.exists(msiexec), 60):
            raise RuntimeError("the new Wine prefix has no msiexec.exe")
        # The server and the helpers it starts keep the output of whoever
        # started them open: both start here with their output in the log.
        self.start_server(log)
        self.wine("reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f")
        # Programs with windows need the null graphics driver, which Wine's
        # desktop process reads as it starts: the server starts again, so
        # that none of it runs with the setting from before.
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=60)
        self.start_server(log)

    def start_server(self, log):
        subprocess.run(["wineserver", "-p"], env=self.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=self.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                       timeout=120)

    def wine(self, *args, input=None, timeout=180, env=None):
        return subprocess.run(["wine", *args], env=dict(self.env, **(env or {})), capture_output=True, input=input,
                              timeout=timeout)

    def unix(self, windows_path):
        return subprocess.run(["winepath", "-u", windows_path], env=self.env, capture_output=True,
                              text=True).stdout.strip()

    def expand(self, variable):
        return self.wine("cmd", "/c", f"echo %{variable}%").stdout.decode().strip()

    def key_value(self, key):
        r = self.wine("reg", "query", key, "/ve")
        if r.returncode != 0:
            return None
        for line in r.stdout.decode(errors="replace").splitlines():
            if "REG_SZ" in line:
                return line.split("REG_SZ", 1)[1].strip()
        return ""

    def products(self):
        """Installed products named "Tarnwick Bridge": (uninstall key, values)."""
        return self.products_named("Tarnwick Bridge")

    def products_named(self, name):
        """Installed products of that display name: (uninstall key, values)."""
        found = []
        for root in (r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall",
                     r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"):
            out = self.wine("reg", "query", root, "/s").stdout.decode(errors="replace")
            key, values = None, {}
            for line in out.splitlines() + [""]:
                if line.startswith("HKEY_"):
                    if values.get("DisplayName") == name:
                        found.append((key, values))
                    key, values = line.strip(), {}
                elif "REG_" in line:
                    parts = line.strip().split(None, 2)
                    if len(parts) == 3:
                        values[parts[0]] = parts[2]
            if values.get("DisplayName") == name:
                found.append((key, values))
        return found

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)


def end_run(work, prefix):
    """Stops the test's prefix and removes its folder (kept with QAV_KEEP)."""
    if prefix:
        prefix.stop()
    if os.environ.get("QAV_KEEP"):
        print("kept", work)
    else:
        shutil.rmtree(work, ignore_errors=True)


def verdict(what):
    print(f"{what}: {len(failures)} failed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True, help="folder of the release, with the .msi")
    parser.add_argument("--bin", required=True, help="folder of the built Windows programs")
    args = parser.parse_args()
    msis = glob.glob(os.path.join(args.dist, "tarnwick-bridge-*-win64.msi"))
    if len(msis) != 1:
        print(f"expected one installer in {args.dist}, found {msis}", file=sys.stderr)
        return 1
    msi = os.path.abspath(msis[0])
    version = os.path.basename(msi)[len("tarnwick-bridge-"):-len("-win64.msi")]
    check_tables(msi, version)
    check(".sha256 beside the installer", os.path.exists(msi + ".sha256"))

    work = tempfile.mkdtemp(prefix="qav-msi-")
    previous = os.path.join(work, "tarnwick-bridge-0.9.0-win64.msi")
    subprocess.run([os.path.join(ROOT, "packaging", "make-msi.sh"), args.bin, "0.9.0", previous], check=True,
                   capture_output=True)
    prefix = None
    try:
        prefix = Prefix(work)
        folder = prefix.unix(prefix.expand("LOCALAPPDATA") + r"\Programs\Tarnwick Bridge")
        win_folder = prefix.expand("LOCALAPPDATA") + "\\Programs\\Tarnwick Bridge\\"
        prefix.wine("reg", "add", OTHER_KEY, "/ve", "/d", r"C:\other\host.json", "/f")

        # The previous version, then this one over it.
        r = prefix.wine("msiexec", "/i", win_path(previous), "/qn")
        check("the previous version installs", r.returncode == 0, r)
        check("the previous version is the one product", [p[1].get("DisplayVersion") for p in prefix.products()] == ["0.9.0"],
              prefix.products())
        r = prefix.wine("msiexec", "/i", win_path(msi), "/qn")
        check(f"{version} installs over it without elevation", r.returncode == 0, r)
        products = prefix.products()
        check("after the upgrade: one product, the new version",
              [p[1].get("DisplayVersion") for p in products] == [version], products)
        if products:
            entry = products[0][1]
            check("Add/Remove Programs: name, version and publisher",
                  entry.get("DisplayName") == "Tarnwick Bridge" and entry.get("DisplayVersion") == version
                  and entry.get("Publisher") == "Felmora", entry)
        # The installer keeps the product's icon for Add/Remove Programs.
        published = prefix.wine("reg", "query", r"HKCU\Software\Microsoft\Installer\Products", "/s").stdout.decode(
            errors="replace")
        icon = [l.split("REG_SZ", 1)[1].strip() for l in published.splitlines() if "ProductIcon" in l]
        check("Add/Remove Programs: the product's icon", icon and icon[0].endswith("tarnwick.ico")
              and os.path.isfile(prefix.unix(icon[0])), icon)
        check("every file is installed", all(os.path.isfile(os.path.join(folder, f)) for f in FILES),
              os.listdir(folder) if os.path.isdir(folder) else folder)
        for key, value in KEYS.items():
            manifest = "qavchromemsghost.firefox.json" if "Firefox" in value else "qavchromemsghost.json"
            check(f"HKCU\\{key} names the installed manifest",
                  (prefix.key_value("HKCU\\" + key) or "").lower() == (win_folder + manifest).lower(),
                  prefix.key_value("HKCU\\" + key))

        # The installed bridge works: the check passes, probe included, and
        # the host the manifest's relative path names answers a frame.
        r = prefix.wine(win_folder + "qavsetup.exe", "check")
        out = r.stdout.decode(errors="replace")
        check("qavsetup check passes on the installed bridge", r.returncode == 0 and "FAIL" not in out, out)
        check("the check's live probe passes", "PASS  live probe" in out, out)
        check("the check finds our extension allowed", "allows the Tarnwick bridge extension" in out
              and "allows the Tarnwick bridge add-on" in out, out)
        for name in ("qavchromemsghost.json", "qavchromemsghost.firefox.json"):
            m = json.load(open(os.path.join(folder, name)))
            check(f"{name}: the host's path is relative to the manifest", m["path"] == "qavchromemsghost.exe", m)
            allowed = m.get("allowed_origins", m.get("allowed_extensions"))
            check(f"{name}: it allows our own extension",
                  allowed in ([f"chrome-extension://{IDS['chromium']['id']}/"], [IDS["firefox"]["id"]]), m)
            check(f"{name}: its name and description are the contract's",
                  m["name"] == IDS["host"] and m["description"] == IDS["description"], m)
            message = b'{"text":"QAVQueue Parameter File%0D%0Ahttp://msi.example/a.zip"}'
            # Without Tarnwick here the host asks to install it: the
            # recording desktop answers No, and the host replies.
            host = prefix.wine(win_folder + m["path"], input=len(message).to_bytes(4, "little") + message, timeout=60,
                               env={"QAV_DESKTOP_RECORD": "C:\\desktop.txt", "QAV_DESKTOP_ANSWER": "no"})
            check(f"the host {name} names answers a frame", host.stdout == REPLY, host.stdout[:100])

        # register on top adds another extension; the MSI's files and keys stay its own.
        other_id = "accijpgkgbbnepognidikcokpnkpaphe"
        r = prefix.wine(win_folder + "qavsetup.exe", "register", "--extension-id", other_id)
        m = json.load(open(os.path.join(folder, "qavchromemsghost.json")))
        check("qavsetup register still adds another extension on top",
              r.returncode == 0 and f"chrome-extension://{other_id}/" in m["allowed_origins"]
              and f"chrome-extension://{IDS['chromium']['id']}/" in m["allowed_origins"], (r, m))

        # A downgrade is refused and leaves the installed version.
        r = prefix.wine("msiexec", "/i", win_path(previous), "/qn")
        check("a downgrade is refused", r.returncode != 0, r.returncode)
        check("the installed version stays", [p[1].get("DisplayVersion") for p in prefix.products()] == [version],
              prefix.products())

        # Repair brings back a deleted file and a deleted key.
        os.remove(os.path.join(folder, "qavsetup.exe"))
        prefix.wine("reg", "delete", "HKCU\\" + list(KEYS)[2], "/f")
        r = prefix.wine("msiexec", "/i", win_path(msi), "REINSTALL=ALL", "REINSTALLMODE=omus", "/qn")
        check("a repair runs", r.returncode == 0, r)
        check("the repair brings back the deleted file", os.path.isfile(os.path.join(folder, "qavsetup.exe")))
        check("the repair brings back the deleted key", prefix.key_value("HKCU\\" + list(KEYS)[2]) is not None)

        # Removal leaves nothing of ours, and another host's key.
        r = prefix.wine("msiexec", "/x", win_path(msi), "/qn")
        check("the bridge uninstalls", r.returncode == 0, r)
        check("no file and no folder of ours is left", not os.path.exists(folder),
              os.listdir(folder) if os.path.isdir(folder) else "")
        left = [k for k in KEYS if prefix.key_value("HKCU\\" + k) is not None]
        check("no key of ours is left", left == [], left)
        check("no product is left", prefix.products() == [], prefix.products())
        check("another host's key beside ours survives", prefix.key_value(OTHER_KEY) == r"C:\other\host.json",
              prefix.key_value(OTHER_KEY))
    except Exception as e:
        check("the run completed", False, repr(e))
    finally:
        end_run(work, prefix)
    return verdict("installer")


if __name__ == "__main__":
    sys.exit(main())
