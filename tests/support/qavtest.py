"""What the Python tests share: reporting checks, bounded waits, running Wine
programs, and a stand-in Tarnwick installation (stand-in programs, the
registry values the programs read, the stand-in queue manager) with the host
run under Wine as a browser starts it."""
import os
import shutil
import signal
import subprocess
import time

# The programs run with the ANSI code page 1252, as on a Western European
# Windows (C.UTF-8 gives Wine's en-US locale, and UTF-8 file names on the
# Linux side).
WINE_LOCALE = "C.UTF-8"
UNINSTALL_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick_is1"
TARNWICK_KEY = r"HKCU\SOFTWARE\Felmora\Tarnwick"

failures = []


def check(name, ok, detail=""):
    """Prints the check's outcome and remembers a failure; returns `ok`."""
    print(("ok     " if ok else "FAILED ") + name + ("" if ok else ": " + str(detail)[:600]), flush=True)
    if not ok:
        failures.append(name)
    return ok


def wait_for(predicate, timeout, step=0.1):
    """The predicate's first true value within `timeout` seconds, else its last."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def stays(predicate, seconds, step=0.1):
    """Whether the predicate holds all along for `seconds` (a bounded look
    that nothing happens, such as a link that must not arrive)."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if not predicate():
            return False
        time.sleep(step)
    return bool(predicate())


def processes_of(*marks):
    """Processes (pid, command line) whose command line or environment holds
    one of the marks (a test's own folder, as a Linux path or as Wine sees
    it): what a test started, whatever became of its parent."""
    found = []
    wanted = [m.encode() for m in marks if m]
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
        except OSError:
            continue  # gone, or not ours to read
        if any(m in cmdline or m in environ for m in wanted):
            found.append((int(entry), cmdline.replace(b"\0", b" ").decode(errors="replace").strip()[:200]))
    return found


def end_processes(*marks, wait=10):
    """Ends every process `processes_of` finds (TERM, then KILL); returns
    those that were still running."""
    running = processes_of(*marks)
    for pid, _ in running:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    wait_for(lambda: not processes_of(*marks), wait)
    for pid, _ in processes_of(*marks):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_for(lambda: not processes_of(*marks), wait)
    return running


def messages(log):
    """What the stand-in queue manager logging into `log` received, as UTF-8
    text, in the order it came."""
    out = []
    path = os.path.join(log, "messages.log")
    if not os.path.exists(path):
        return out
    for line in open(path).read().splitlines():
        conn, index = line.split()[:2]
        body = os.path.join(log, f"msg-{conn}-{index}.bin")
        if os.path.exists(body):
            out.append(open(body, "rb").read().decode("utf-8", "replace"))
    return out


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(extra=None):
    return dict(os.environ, WINEDEBUG="-all", LC_ALL=WINE_LOCALE, **(extra or {}))


def wine(*args, timeout=60, env=None, input=None):
    return subprocess.run(["wine", *args], env=wine_env(env), capture_output=True, timeout=timeout, input=input)


class StandInInstallation:
    """A Tarnwick installation of stand-ins in `work`/install, registered as
    the host finds it, with the stand-in queue manager running and the host
    wrapped in `work`/host.sh for the browser's manifest."""

    def __init__(self, work, bin_dir, programs, standin_log=False):
        self.work, self.bin = work, bin_dir
        self.install, self.log = os.path.join(work, "install"), os.path.join(work, "log")
        for d in (self.install, self.log):
            os.makedirs(d, exist_ok=True)
        for built, name in programs:
            shutil.copy(os.path.join(bin_dir, built), os.path.join(self.install, name))
        self.host_script = os.path.join(work, "host.sh")
        self.desktop_record = os.path.join(work, "desktop.txt")
        self._write_host_script(standin_log)
        self.register()
        wine("reg", "add", TARNWICK_KEY, "/f")
        temp_dir = wine("cmd", "/c", "echo %TEMP%").stdout.decode().strip()
        self.cookie_folder = subprocess.run(["winepath", "-u", temp_dir + "\\QAV\\cookies"], capture_output=True,
                                            env=wine_env()).stdout.decode().strip()
        self.queue_manager = None
        self.start_queue_manager()

    def register(self):
        """The installation, as the host finds it (its uninstall key)."""
        wine("reg", "add", UNINSTALL_KEY, "/v", "InstallLocation", "/t", "REG_SZ", "/d", win_path(self.install) + "\\",
             "/reg:32", "/f")

    def unregister(self):
        """No Tarnwick installed, as far as the host can tell."""
        wine("reg", "delete", UNINSTALL_KEY, "/reg:32", "/f")

    def start_queue_manager(self, *extra):
        """The stand-in queue manager: its window, and its pipe (another
        pipe name in `extra` leaves the queue manager without its own)."""
        ready = os.path.join(self.log, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        # A queue manager started again adds to the records of the one before.
        records = os.path.join(self.log, "messages.log")
        first = 1 + max([int(l.split()[0]) for l in open(records).read().splitlines() if l.strip()] or [0]) \
            if os.path.exists(records) else 1
        self.queue_manager = subprocess.Popen(
            ["wine", os.path.join(self.install, "QAVQueueManager.exe"), "--window", "--pipe", "QAVQueueURLPipeServer",
             "--log", win_path(self.log), "--first-connection", str(first), *extra], env=wine_env(),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.ready()

    def stop_queue_manager(self):
        if self.queue_manager:
            self.queue_manager.terminate()
            self.queue_manager.wait(30)
        wine("taskkill", "/f", "/im", "QAVQueueManager.exe")
        self.queue_manager = None

    def _write_host_script(self, standin_log):
        # The browser may give its child another TMPDIR and HOME than the Wine
        # server's: the script gives Wine back its own, so that the host joins
        # the server that holds the test's registry and pipes.
        lines = ["#!/bin/sh",
                 f"export WINEDEBUG=-all LC_ALL={WINE_LOCALE} WINEPREFIX='{os.environ['WINEPREFIX']}'",
                 f"export TMPDIR='{os.environ.get('TMPDIR', '/tmp')}' HOME='{os.environ.get('HOME', '/root')}'",
                 f"export QAV_DESKTOP_RECORD='{win_path(self.desktop_record)}'"]
        if standin_log:
            lines.append(f"export QAV_STANDIN_LOG='{win_path(self.log)}'")
        lines.append(f"exec wine '{os.path.join(self.bin, 'qavchromemsghost.exe')}' \"$@\" "
                     f"2>>'{os.path.join(self.work, 'host.log')}'")
        with open(self.host_script, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.host_script, 0o755)

    def ready(self, timeout=30):
        return wait_for(lambda: os.path.exists(os.path.join(self.log, "ready")), timeout)

    def agent(self, tag):
        """The user agent filed under QAVAgent<tag>, as reg prints it."""
        return wine("reg", "query", TARNWICK_KEY, "/v", "QAVAgent" + tag).stdout.decode(errors="replace")

    def stop(self):
        """Ends the queue manager and every host a browser left waiting, and
        removes the registry values."""
        if self.queue_manager:
            self.queue_manager.terminate()
        wine("taskkill", "/f", "/im", "qavchromemsghost.exe")
        wine("taskkill", "/f", "/im", "QAVQueueManager.exe")
        wine("reg", "delete", UNINSTALL_KEY, "/reg:32", "/f")
        wine("reg", "delete", TARNWICK_KEY, "/f")
