#!/usr/bin/env python3
"""The promise at scale: downloads in real browsers (headless Chromium and
Firefox ESR with the built extension, the host under Wine, a stand-in
Tarnwick installation and the stand-in queue manager), each under a fault
drawn at random from a weighted table, several at once, and each download's
end checked against the places its scenario allows: the whole file in the
browser's folder, or the queue manager holding the link exactly once with
the Cookie header the browser sent, or (a download the user cancelled)
nowhere.

    python3 bench/soak.py --browsers chromium,firefox --downloads N --seed S

Every run prints its seed; the same seed draws the same scenarios with the
same parameters. The last line is
"soak: N downloads, lost L, doubled D, left paused P, wrong place W".

How it runs: one browser at a time, started once (and again only for the
restart scenario). Each download has a host name of its own
(d<n>.localhost, which both browsers resolve to the loopback address), so
its page's cookies, the cookie file the queue-add program writes for it and
its file are its own. The stand-in queue manager serves each connection as
the download's address asks (--modes: reads late, never until told, or
closes unread); the host's wrapper starts the host late where the address
asks. What one download cannot change alone (the queue manager's pipe gone,
Tarnwick not installed, the queue-add program missing, the browser ended and
started again, a page filling the extension's storage) runs as a phase of
its own between the others. A download the user is asked about is answered
at random, on the options page or (Chromium) on the notification's buttons;
a queue manager that never reads is then told to read the message (the user
left it to Tarnwick) or to drop it (the user kept it in the browser), and
one never asked about is read at the end: it may reach Tarnwick."""
import argparse
import collections
import concurrent.futures
import contextlib
import datetime
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
from qavtest import StandInInstallation, end_processes, processes_of, wait_for, win_path  # noqa: E402
from browsers import Browser, Driver, DriverRoutes, DriverState, Server, build_extension, shared_memory_problem  # noqa: E402

# A download's file: small, but sent in slices over about 1.6 s, as a real
# download arrives, so that the bridge holds it before it is complete.
FILE_SIZE = 128 * 1024
SLICE = 8 * 1024
SLICE_GAP = 0.1
# The frames of the page that fills what it can of the extension's storage:
# PDFs (answers that look like files) at long addresses.
FILL_FRAMES, FILL_ADDRESS = 48, 200 * 1024

# Where a download may end: in the browser (B), in Tarnwick (T), nowhere (-).
B, T, NOWHERE = "browser", "Tarnwick", "nowhere"


class Scenario:
    """One row of the table: its weight, the phase it runs in (None: among
    the others), where it may end, and the browsers it exists in."""

    def __init__(self, name, weight, allowed, what, phase=None, browsers=("chromium", "firefox"), asked=False):
        self.name, self.weight, self.allowed, self.what = name, weight, allowed, what
        self.phase, self.browsers, self.asked = phase, browsers, asked


# A held message nobody was asked about this long after the click is read or
# dropped; once told, the download is given this long to reach its end.
UNASKED_S = 60
TOLD_QUIET_S = 40
# Where the answer decides (asked): the user's answer is the one place.
ANSWER = "answer"
SCENARIOS = [
    Scenario("plain", 16, {T}, "a caught download, the queue manager reads at once"),
    Scenario("qm-late", 8, {T}, "the queue manager reads late (up to 12 s)"),
    Scenario("qm-never-reads", 6, {ANSWER}, "the queue manager never reads: the user is asked and answers at random",
             asked=True),
    Scenario("qm-ends-before-read", 5, {B}, "the queue manager ends before it reads"),
    Scenario("qm-absent", 4, {B}, "the queue manager's window without its pipe", phase="no-pipe"),
    Scenario("not-installed", 3, {B}, "Tarnwick not installed (the prompt answered No)", phase="not-installed"),
    Scenario("queueadd-missing", 3, {B}, "the queue-add program missing", phase="queueadd-missing"),
    Scenario("host-late", 5, {T}, "the host starts late (up to 13 s)"),
    Scenario("double-click", 4, {T}, "two clicks on the same link at once"),
    Scenario("user-cancels", 4, {NOWHERE, T}, "the user cancels the download while it is held"),
    Scenario("user-resumes", 3, {B, T}, "the user resumes the download while it is held: in the browser, or in "
             "Tarnwick where the queue manager had it first"),
    Scenario("bypass-click", 4, {B}, "a trusted click with the bypass keys, the server slow to answer"),
    Scenario("force-click", 4, {T}, "a trusted click with the force keys on a file the filters skip"),
    Scenario("never-caught", 4, {B}, "a site whose rule is never"),
    Scenario("private", 3, {T}, "a private window's download"),
    Scenario("private-closed", 2, {NOWHERE, T}, "the private window closed while its download is held"),
    Scenario("background-stopped", 3, {ANSWER}, "the background stopped while a host runs; the user is asked",
             browsers=("chromium",), asked=True),
    Scenario("browser-restart", 2, {ANSWER}, "the browser ended and started again with the download held",
             phase="browser-restart", asked=True),
    Scenario("storage-filled", 1, {T}, "a page filled what it can of the extension's storage first",
             phase="storage-filled"),
]
BY_NAME = {s.name: s for s in SCENARIOS}
# Phases, in the order they run after each chunk of other downloads; the
# page that fills storage runs last of all (what it leaves may last).
PHASES = ["no-pipe", "not-installed", "queueadd-missing", "browser-restart"]


class Download:
    def __init__(self, number, scenario, browser, seed):
        self.n, self.scenario, self.browser = number, scenario, browser
        self.rng = random.Random(f"{seed}/{browser}/{number}")
        self.name = f"s{seed}-{number}"
        self.host = (f"d{number}.never.localhost" if scenario.name == "never-caught" else f"d{number}.localhost")
        self.mode = "x"
        self.ext = "txt" if scenario.name == "force-click" else "zip"
        self.asked = False
        self.answer = None  # "browser" or "tarnwick"
        self.answered_by = None  # "options" or "notification"
        self.drawn = None  # the answer drawn for it, given on the options page
        self.hold = False  # the queue manager holds its message unread until told
        self.hold_told = None  # "read" or "drop"
        self.told_at = 0.0
        self.clicked = None  # when the user's click with keys was made (it waits its turn)
        self.held_at = None  # when the queue manager held its message
        self.settled = None
        self.started = None
        self.place = None
        self.failure = None
        self.seen = ""
        self.notes = []
        self.steps = []  # its steps as the extension kept them (the test's copy)
        self.shown_cancelled = False  # the browser's list showed it cancelled

    @property
    def file(self):
        return f"{self.name}.{self.ext}"

    @property
    def path(self):
        return f"/f/{self.n}/{self.mode}/{self.file}"


# ---- the loopback server -----------------------------------------------------


class SoakState(DriverState):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.cookies = {}  # download number -> the Cookie header of its file's first request
        self.requests = collections.Counter()  # download number -> requests for its file
        self.first_request = {}  # download number -> when its file was first asked for
        self.served = collections.defaultdict(list)  # download number -> [(asked, ended, bytes sent, how)]


def page_for(q, number, cookie):
    """A download's page: cookies of its own, a link to its file, clicked by
    the page once (or twice at once) where it asks."""
    link = q.get("link", "")
    clicks = int(q.get("clicks", "1"))
    frames = ""
    if q.get("fill"):
        pad = "p" * FILL_ADDRESS
        frames = "".join(f"<iframe src='/pdf/{number}/{i}?pad={pad}'></iframe>" for i in range(FILL_FRAMES))
    click = "const a = document.getElementById('dl');" + "a.click();" * clicks
    when = ("addEventListener('load', () => setTimeout(() => {" + click + "document.title = 'clicked'; }, 100));"
            if q.get("fill") else f"setTimeout(() => {{ {click} document.title = 'clicked'; }}, 150);") if clicks else ""
    body = (f"<!doctype html><meta charset='utf-8'><title>download {number}</title>"
            f"<a id='dl' href='{link}'>the file</a>{frames}<script>document.cookie = 'js=j{number}; path=/';{when}</script>")
    return body, [("Set-Cookie", f"sid={cookie}; Path=/"), ("Set-Cookie", f"files=f{number}; Path=/f"),
                  ("Set-Cookie", "other=o1; Path=/elsewhere"), ("Set-Cookie", f"strict=s{number}; Path=/; SameSite=Strict")]


def make_handler(state):
    class Handler(DriverRoutes):
        def _send_file(self, number, delay):
            asked, sent, how = time.time(), 0, "whole"
            if delay:
                time.sleep(delay)
            piece = b"\0" * SLICE
            try:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream" if self.path.endswith(".txt") else "application/zip")
                self.send_header("Content-Length", str(FILE_SIZE))
                self.end_headers()
                for _ in range(FILE_SIZE // SLICE):
                    self.wfile.write(piece)
                    self.wfile.flush()
                    sent += SLICE
                    time.sleep(SLICE_GAP)
            except (BrokenPipeError, ConnectionResetError):
                how = "broken off by the browser"
            with state.lock:
                state.served[number].append((asked, time.time(), sent, how))

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            q = dict(urllib.parse.parse_qsl(url.query))
            parts = url.path.split("/")
            if self.driver_get(url.path):
                return
            if url.path.startswith("/p/"):
                number = int(parts[2])
                body, headers = page_for(q, number, q.get("cookie", "c"))
                self._send(body, "text/html; charset=utf-8", headers + [("Cache-Control", "no-store")])
            elif url.path.startswith("/f/"):
                number = int(parts[2])
                with state.lock:
                    state.requests[number] += 1
                    if number not in state.cookies:
                        state.cookies[number] = self.headers.get("Cookie", "")
                        state.first_request[number] = time.time()
                slow = re.search(r"srv-(\d+)", url.path)
                self._send_file(number, int(slow.group(1)) / 1000 if slow else 0)
            elif url.path.startswith("/pdf/"):
                self._send(b"%PDF-1.4\n%%EOF\n", "application/pdf")
            else:
                self._send("<!doctype html><title>soak</title>", "text/html")

    Handler.state = state
    return Handler


# ---- the stand-in Tarnwick's records --------------------------------------------


class Records:
    """What the stand-in queue manager received, read back: each download's
    messages (by its number in the address) and when each was complete."""

    MESSAGE = re.compile(r"/f/(\d+)/")

    def __init__(self, log):
        self.log = log
        self.seen = 0
        self.by_download = collections.defaultdict(list)  # number -> [(text, when)]
        self.lock = threading.Lock()

    def refresh(self):
        with self.lock:
            path = os.path.join(self.log, "messages.log")
            if not os.path.exists(path):
                return
            lines = open(path).read().splitlines()
            times_path = os.path.join(self.log, "times.log")
            times = {}
            if os.path.exists(times_path):
                for l in open(times_path).read().splitlines():
                    p = l.split()
                    if len(p) == 3:
                        times[(p[0], p[1])] = int(p[2]) / 1e7 - 11644473600  # FILETIME to Unix time
            for line in lines[self.seen:]:
                p = line.split()
                if len(p) < 2:
                    break
                body = os.path.join(self.log, f"msg-{p[0]}-{p[1]}.bin")
                if not os.path.exists(body):
                    break  # written just after its line
                text = open(body, "rb").read().decode("utf-8", "replace")
                m = self.MESSAGE.search(text)
                if m:
                    self.by_download[int(m.group(1))].append((text, times.get((p[0], p[1]))))
                self.seen += 1

    def of(self, number):
        self.refresh()
        with self.lock:
            return list(self.by_download.get(number, []))

    def connected(self, number):
        """Whether a connection of the download's message chose its mode
        (modes.log): the queue-add program reached the queue manager."""
        path = os.path.join(self.log, "modes.log")
        if not os.path.exists(path):
            return False
        return any(l.split()[2].endswith(f"-{number}") or l.split()[2] == str(number)
                   for l in open(path).read().splitlines() if len(l.split()) >= 3)


# ---- one browser's run ------------------------------------------------------------


class BrowserRun:
    def __init__(self, kind, args, plan, work, bin_dir):
        self.kind, self.args, self.plan, self.work, self.bin = kind, args, plan, work, bin_dir
        self.state = SoakState()
        self.server = Server(("127.0.0.1", 0), make_handler(self.state))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_address[1]
        self.driver = Driver(self.state)
        self.tarnwick = StandInInstallation(work, bin_dir, (
            ("standin_v3_0.exe", "qav.exe"), ("standin_v3_0.exe", "qavlinkexplorer.exe"),
            ("qavqueueaddurl.exe", "qavqueueaddurl.exe"), ("pipeserver.exe", "QAVQueueManager.exe")))
        self.tarnwick.stop_queue_manager()
        self.start_queue_manager()
        self.records = Records(self.tarnwick.log)
        self.host_wrapper = self._write_host_wrapper()
        self.browser = None
        self.private_lock = threading.Lock()  # one private window at a time: its closing ends them all
        self.trusted_lock = threading.Lock()  # Firefox takes one WebDriver BiDi session at a time
        self.answer_lock = threading.Lock()
        self.active = {}  # number -> Download, while it runs
        self.active_lock = threading.Lock()
        self.stop_answering = threading.Event()
        self.restarting = threading.Event()  # the browser is ending and starting again
        self.worker_stops = []  # when the extension's service worker was stopped
        self.steps = {}  # the downloads' steps as the extension kept them, by their key
        self.times = {}  # where the time went: phase -> seconds

    # -- set-up --

    def start_queue_manager(self, *extra):
        if not self.tarnwick.start_queue_manager("--modes", *extra):
            raise RuntimeError("the stand-in queue manager did not start")

    def _write_host_wrapper(self):
        """The host as the browser starts it, behind a wrapper that reads the
        browser's frame first: an address that asks for it (/host-late-MS-n/)
        starts the host MS milliseconds late. The host's questions are
        answered No."""
        path = os.path.join(self.work, "soak-host.py")
        with open(path, "w") as f:
            f.write(f"""#!{sys.executable}
import os, re, sys, tempfile, time
length = sys.stdin.buffer.read(4)
frame = sys.stdin.buffer.read(int.from_bytes(length, "little")) if len(length) == 4 else b""
late = re.search(rb"/host-late-(\\d+)-", frame)
if late:
    time.sleep(int(late.group(1)) / 1000)
with tempfile.TemporaryFile(dir={self.work!r}) as saved:
    saved.write(length + frame)
    saved.seek(0)
    os.dup2(saved.fileno(), 0)
os.environ["QAV_DESKTOP_ANSWER"] = "no"
os.execv({self.tarnwick.host_script!r}, [{self.tarnwick.host_script!r}, *sys.argv[1:]])
""")
        os.chmod(path, 0o755)
        return path

    def start_browser(self, fresh=True):
        if fresh:
            home = os.path.join(self.work, "browser")
            os.makedirs(home, exist_ok=True)
            self.browser = Browser(self.kind, home, self.port, build_extension(self.kind, home))
        self.browser.write_host_manifest(self.host_wrapper)
        self.driver.browser = self.browser
        self.browser.start(self.state.next_browser())
        hello = self.driver("hello", timeout=90)
        if fresh:
            keys = {"bypass": "ctrl+shift", "force": "alt+shift"} if self.kind == "firefox" else {"bypass": "alt",
                                                                                                   "force": "alt+shift"}
            self.driver("settings", changes={"minSizeMiB": 0, "privateWindows": True, "keys": keys,
                                             "siteRules": {"never.localhost": "never"}})
            # The test's copy of the extension keeps each download's steps,
            # read back for one that ends where it should not.
            self.driver("traceSteps", on=True)
        return hello

    def bypass_keys(self):
        return ["Control", "Shift"] if self.kind == "firefox" else ["Alt"]

    # -- one download --

    def page_url(self, d, **extra):
        q = {"link": d.path, "cookie": f"{d.name}-{d.rng.randrange(1 << 30):x}", **extra}
        return f"http://{d.host}:{self.port}/p/{d.n}?" + urllib.parse.urlencode(q)

    def entries(self, d):
        return self.driver("downloadsOf", fragment=f"/f/{d.n}/")

    def files(self, d):
        """The download's files in the browser's folder: (whole ones, others)."""
        whole, other = [], []
        # A second copy is named "NAME (1).zip" (Chromium) or "NAME(1).zip".
        mine = re.compile(re.escape(d.name) + r"( ?\(\d+\))?\.")
        for f in os.listdir(self.browser.downloads):
            if mine.match(f):
                full = os.path.join(self.browser.downloads, f)
                try:
                    size = os.path.getsize(full)
                except FileNotFoundError:
                    continue  # the browser removed it as it was listed (a cancelled download's part)
                (whole if size == FILE_SIZE and not f.endswith((".part", ".crdownload")) else other).append(f)
        return whole, other

    def wait_held(self, d, timeout=40):
        """The download is held: its queue-add program reached the queue
        manager (a mode chosen for its connection), or the browser shows it
        paused, or (Firefox shows one held before its bytes as interrupted)
        the extension lists it as held."""
        return wait_for(lambda: self.records.connected(d.n) or any(
            e["paused"] for e in self.entries(d)) or self.held_by_extension(d), timeout, step=0.25)

    def held_by_extension(self, d):
        """Whether the extension lists the download as held a while (a
        normal window's: the driver's page is one)."""
        try:
            waiting = self.driver("waiting", timeout=30)["waiting"]
        except RuntimeError:
            return False
        return any(f"/f/{d.n}/" in w.get("url", "") for w in waiting)

    def run_download(self, d):
        d.started = time.time()
        with self.active_lock:
            self.active[d.n] = d
        try:
            self._run(d)
        except Exception as e:  # noqa: BLE001 - a soak reports and goes on
            d.notes.append(f"error: {e}"[:300])
            traceback.print_exc()
        finally:
            with self.active_lock:
                self.active.pop(d.n, None)

    def _run(self, d):
        name = d.scenario.name
        rng = d.rng
        window = None
        tab = None
        extra = {}
        if name == "qm-late":
            d.mode = f"qm-late-{rng.randint(500, 12000)}-{d.n}"
        elif name in ("user-cancels", "user-resumes", "private-closed"):
            d.mode = f"qm-late-{rng.randint(5000, 9000)}-{d.n}"
        elif name in ("qm-never-reads", "background-stopped", "browser-restart"):
            d.mode, d.hold = f"qm-hold-{d.n}", True
        elif name == "qm-ends-before-read":
            d.mode = f"qm-close-{rng.randint(0, 2500)}-{d.n}"
        elif name == "host-late":
            d.mode = f"host-late-{rng.randint(1000, 13000)}-{d.n}"
        elif name == "bypass-click":
            d.mode = f"srv-{rng.randint(0, 3000)}"
        elif name == "double-click":
            extra["clicks"] = 2
        elif name == "storage-filled":
            extra["fill"] = 1
        if name in ("bypass-click", "force-click"):
            extra["clicks"] = 0
        url = self.page_url(d, **extra)
        private = name in ("private", "private-closed")
        trusted = name in ("bypass-click", "force-click")
        lock = self.private_lock if private else contextlib.nullcontext()
        with lock:
            if private or trusted:
                # A link clicked with keys is on the page the user sees: the
                # tab shown in a window of its own (a tab left in the back of
                # a loaded headless Chromium at times answers no input).
                window = self.driver("openPrivate", url=url, incognito=private, timeout=60)
                tab = {"tabId": window["tabId"], "url": window["url"]}
            else:
                tab = self.driver("open", url=url, timeout=90 if name == "storage-filled" else 60)
            try:
                if name in ("bypass-click", "force-click"):
                    keys = self.bypass_keys() if name == "bypass-click" else ["Alt", "Shift"]
                    self.trusted_click(d, tab["url"], keys)
                if name in ("user-cancels", "user-resumes", "private-closed", "background-stopped"):
                    if not self.wait_held(d):
                        d.notes.append("never seen held")
                    elif name in ("user-cancels", "user-resumes"):
                        entries = self.entries(d)
                        for e in entries:
                            op = "cancelDownload" if name == "user-cancels" else "resumeDownload"
                            if name == "user-cancels" and e["state"] == "interrupted":
                                # Firefox shows a download held before its
                                # first bytes as failed: the user removes it.
                                op = "eraseDownload"
                            d.notes.append(f"{op} on {e['state']}{' paused' if e['paused'] else ''}")
                            try:
                                self.driver(op, id=e["id"])
                            except RuntimeError as error:
                                d.notes.append(f"{op}: {error}"[:200])
                    elif name == "private-closed":
                        self.driver("closeWindow", windowId=window["windowId"])
                        window = None
                    elif name == "background-stopped":
                        with self.trusted_lock:
                            self.browser.stop_worker()
                            self.worker_stops.append(time.time())
                if name != "browser-restart":
                    self.settle(d)
            finally:
                if window:
                    with contextlib.suppress(Exception):
                        self.driver("closeWindow", windowId=window["windowId"])
                    if trusted:
                        self.close_tabs(d, None)
                elif tab and name != "browser-restart":
                    self.close_tabs(d, tab)
        d.settled = time.time()

    def trusted_click(self, d, url, keys, tries=3):
        """The user's click with keys held; a click the remote protocol failed
        to make (no event reached the page) is made again."""
        for attempt in range(tries):
            try:
                with self.trusted_lock:
                    self.browser.trusted_click(url, "#dl", keys)
                d.clicked = time.time()
                d.notes.append(f"clicked at {d.clicked - d.started:+.1f} s")
                return
            except RuntimeError as error:
                if self.state.requests.get(d.n) or attempt == tries - 1:
                    raise
                d.notes.append(f"trusted click made again: {str(error).splitlines()[0]}"[:200])
                time.sleep(1)

    def close_tabs(self, d, tab):
        if tab:
            with contextlib.suppress(Exception):
                self.driver("close", tabId=tab["tabId"])
        # A click with keys may have opened the link in a tab of its own.
        with contextlib.suppress(Exception):
            for t in self.driver("tabs"):
                if f"/f/{d.n}/" in t["url"] or f"/p/{d.n}?" in t["url"]:
                    self.driver("close", tabId=t["tabId"])

    def place_now(self, d):
        """Where the download is now: (in the browser, messages, unfinished
        entries in the browser's list)."""
        whole, _ = self.files(d)
        entries = self.entries(d)
        running = [e for e in entries if e["state"] == "in_progress"]
        return whole, self.records.of(d.n), running, entries

    def settle(self, d):
        """Waits until the download has ended somewhere and stays so, the user
        answered where asked, within a bound (its scenario's longest path)."""
        bound = time.time() + 150
        span = {"qm-late": 22, "host-late": 26, "user-cancels": 20, "user-resumes": 20,
                "private-closed": 20}.get(d.scenario.name, 8)
        while time.time() < bound:
            # Counted from the browser's first request for the file: on a busy
            # machine a page, a private window or a slow server's answer may
            # take longer than the span itself (a click that never reached
            # the server ends nowhere after a minute, noted as such).
            # A click with keys counts from when it was made: it waits its
            # turn on the remote protocol's one connection.
            first = self.state.first_request.get(d.n)
            since = d.clicked or d.started
            if first is None and time.time() > since + 60 and "no request for the file" not in d.notes:
                d.notes.append("no request for the file")
            quiet = (first if first is not None else since + 60) + span
            whole, messages, running, entries = self.place_now(d)
            if any(e["state"] == "interrupted" and e.get("error") == "USER_CANCELED" for e in entries):
                d.shown_cancelled = True
            # The host answers `unknown` at the latest 22 s after the
            # queue-add program starts, which may itself start late with
            # several hosts at once under Wine: a held message nobody asked
            # about within a minute is read or dropped.
            if d.hold and not d.hold_told and not d.asked and not running and time.time() > d.started + UNASKED_S:
                self.tell_unasked(d)
            pending_hold = d.hold and not d.hold_told
            # Once told, the host's answer still comes (and what the extension
            # makes of it): a while longer before nowhere may be the end.
            told_quiet = max(quiet, d.told_at + TOLD_QUIET_S) if d.hold_told else quiet
            done = not running and not pending_hold and (
                (whole and not [e for e in entries if e["state"] != "complete"]) or (messages and not entries)
                or time.time() > told_quiet)
            if done and not whole and not messages and self.held_by_extension(d):
                # Nothing seen, but the extension holds it still (Firefox shows
                # one held before its bytes as interrupted, not as running):
                # its host, started late on a loaded machine, is still to answer.
                done = False
            if done and not (d.asked and not d.answer):
                if not whole and not messages and entries:
                    # Ended nowhere by the span alone: what the list showed.
                    d.notes.append("settled nowhere, the list showing " + ", ".join(
                        f"{e['state']}{' paused' if e['paused'] else ''}{' ' + e['error'] if e.get('error') else ''}"
                        for e in entries))
                return
            time.sleep(0.5)
        d.notes.append("not settled within its bound")

    def tell_unasked(self, d):
        """A held message nobody was asked about: the queue manager reads it
        after all, or ends without reading it (the download's own draw). The
        extension had to ask, or its end must fit either."""
        self.tell_hold(d, "read" if d.rng.random() < 0.5 else "drop")

    def tell_hold(self, d, what):
        """The queue manager reads the held message, or drops it unread."""
        if d.hold and not d.hold_told:
            d.hold_told, d.told_at = what, time.time()
            open(os.path.join(self.tarnwick.log, f"hold-{d.n}.{what}"), "w").close()

    # -- the user answers --

    def answer_loop(self):
        """Answers every download the extension asks about, at random (the
        download's own draw), on the options page or on the notification."""
        while not self.stop_answering.wait(1.0):
            if self.restarting.is_set():
                continue  # a command sent now would wait for a browser that has ended
            try:
                self.answer_once()
            except Exception as e:  # noqa: BLE001 - the browser may be restarting
                print(f"soak: answering: {str(e).splitlines()[0]}"[:300], flush=True)

    def asked_now(self):
        waiting = self.driver("waiting", timeout=30)["waiting"]
        out = []
        for w in waiting:
            m = re.search(r"/f/(\d+)/", w.get("url", ""))
            if w.get("asked") and m:
                out.append(int(m.group(1)))
        return out

    def answer_once(self):
        with self.answer_lock:
            asked = self.asked_now()
            with self.active_lock:
                ds = [self.active[n] for n in asked if n in self.active]
            ds = [d for d in ds if not d.answer]
            if not ds:
                return
            for d in ds:
                d.asked = True
            first = ds[0]
            by_notification = self.kind == "chromium" and first.rng.random() < 0.5
            if by_notification:
                # One answer for every download the notification asks about.
                choice = first.rng.choice(["browser", "tarnwick"])
                pressed = self.driver("pressHeldButton", button=0 if choice == "browser" else 1)
                if not pressed or not pressed.get("pressed"):
                    for d in ds:
                        d.notes.append("no held downloads' notification to press")
                    return
                # The button answers every download asked about as it was
                # pressed: those asked about since the list was read too.
                numbers = {int(m.group(1)) for m in (re.search(r"/f/(\d+)/", u) for u in pressed.get("asked", [])) if m}
                with self.active_lock:
                    answered = [self.active[n] for n in numbers if n in self.active]
                for d in answered:
                    d.asked = True
                    if not d.answer:
                        d.answer, d.answered_by = choice, "notification"
                        self.tell_hold(d, "read" if choice == "tarnwick" else "drop")
                for d in ds:
                    if not d.answer:
                        d.asked = False  # no longer asked as the button was pressed: asked again later, or not
                return
            for d in ds:
                # Drawn once: an answer the options page failed to take is
                # given again, the same.
                choice = d.drawn = d.drawn or d.rng.choice(["browser", "tarnwick"])
                d.answer, d.answered_by = choice, "options"
                self.tell_hold(d, "read" if choice == "tarnwick" else "drop")
                try:
                    got = self.driver("answerOnOptions", names=[d.file], choice=choice, timeout=60)
                except RuntimeError as error:
                    # Not given (a loaded machine's page that did not open):
                    # asked again on the next round.
                    d.answer = None
                    d.notes.append(f"answer not given: {str(error).splitlines()[0]}"[:200])
                    continue
                if d.file not in got["answered"]:
                    d.notes.append("the options page did not offer both answers")

    # -- phases --

    def run_batch(self, downloads, concurrency):
        with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
            list(pool.map(self.run_download, downloads))

    @contextlib.contextmanager
    def phase(self, name):
        """The installation as the phase has it, and back afterwards."""
        t = self.tarnwick
        queueadd = os.path.join(t.install, "qavqueueaddurl.exe")
        self.quiesce()
        if name == "no-pipe":
            t.stop_queue_manager()
            self.start_queue_manager("--pipe", "NotTheQueuePipe")
        elif name == "not-installed":
            t.unregister()
        elif name == "queueadd-missing":
            os.rename(queueadd, queueadd + ".away")
        try:
            yield
        finally:
            self.quiesce()
            if name == "no-pipe":
                t.stop_queue_manager()
                self.start_queue_manager()
            elif name == "not-installed":
                t.register()
            elif name == "queueadd-missing":
                os.rename(queueadd + ".away", queueadd)

    def hosts_running(self):
        return [p for p in processes_of(self.work, win_path(self.work)) if "qavchromemsghost" in p[1].lower()
                or "qavqueueaddurl" in p[1].lower() or "soak-host" in p[1]]

    def quiesce(self, bound=40):
        """No host or queue-add program of a download runs any more (within a
        bound): what the installation is about to change cannot meet one."""
        wait_for(lambda: not self.hosts_running(), bound, step=0.5)

    def keep_steps(self):
        """The downloads' steps the extension kept so far: read before the
        browser ends (its storage.session goes with it) and at the end."""
        with contextlib.suppress(Exception):
            for entry in self.driver("steps", timeout=60)["steps"]:
                self.steps[entry["key"]] = entry

    def run_restart(self, downloads):
        """Downloads held by a queue manager that does not read, the browser
        ended and started again on its profile; the extension then asks."""
        threads = [threading.Thread(target=self.run_download, args=(d,)) for d in downloads]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        for d in downloads:
            if not self.wait_held(d, 10):
                d.notes.append("never seen held")
        time.sleep(1)
        self.keep_steps()
        with self.answer_lock:
            self.restarting.set()
        try:
            self.browser.stop()
            for attempt in range(3):
                try:
                    self.start_browser(fresh=False)
                    break
                except RuntimeError as error:
                    # A browser that did not come back (its driver page never
                    # said hello): ended and started once more, as a user would.
                    if attempt == 2:
                        raise
                    print(f"soak: {self.kind} started again: {str(error).splitlines()[0]}"[:300], flush=True)
                    self.browser.stop()
        finally:
            self.restarting.clear()
        for d in downloads:
            d.started = time.time()
            with self.active_lock:
                self.active[d.n] = d
        try:
            with concurrent.futures.ThreadPoolExecutor(len(downloads)) as pool:
                list(pool.map(self.settle, downloads))
        finally:
            with self.active_lock:
                for d in downloads:
                    self.active.pop(d.n, None)
            for d in downloads:
                d.settled = time.time()
        with contextlib.suppress(Exception):
            for t in self.driver("tabs"):
                if "/p/" in t["url"]:
                    self.driver("close", tabId=t["tabId"])

    def run(self):
        started = time.time()
        self.start_browser()
        self.times["browser start"] = time.time() - started
        answerer = threading.Thread(target=self.answer_loop, daemon=True)
        answerer.start()
        free = [d for d in self.plan if not d.scenario.phase]
        phased = collections.defaultdict(list)
        for d in self.plan:
            if d.scenario.phase:
                phased[d.scenario.phase].append(d)
        chunks = max(1, len(PHASES))
        size = max(1, -(-len(free) // chunks))
        try:
            for i in range(chunks):
                t0 = time.time()
                self.run_batch(free[i * size:(i + 1) * size], self.args.concurrency)
                self.times["downloads"] = self.times.get("downloads", 0) + time.time() - t0
                # Each phase's share of its downloads after each chunk.
                for name in PHASES:
                    mine = phased[name]
                    share = mine[i * len(mine) // chunks:(i + 1) * len(mine) // chunks]
                    if not share:
                        continue
                    t0 = time.time()
                    if name == "browser-restart":
                        for k in range(0, len(share), 6):
                            self.run_restart(share[k:k + 6])
                    else:
                        with self.phase(name):
                            self.run_batch(share, self.args.concurrency)
                    self.times[f"phase {name}"] = self.times.get(f"phase {name}", 0) + time.time() - t0
            if phased["storage-filled"]:
                t0 = time.time()
                self.run_batch(phased["storage-filled"], 2)
                self.times["phase storage-filled"] = time.time() - t0
        finally:
            self.stop_answering.set()
            answerer.join(60)
        t0 = time.time()
        self.finish()
        self.times["final check"] = time.time() - t0

    def finish(self):
        """Every host ends (bounded), every message still held unread is read
        (it may yet reach Tarnwick), then each download's end is judged."""
        for d in self.plan:
            if d.hold and not d.hold_told:
                self.tell_unasked(d)
        self.quiesce()
        time.sleep(2)
        self.records.refresh()
        entries = self.driver("downloads", timeout=120)
        # What the extension noted of each download's end (the newest few).
        with contextlib.suppress(Exception):
            self.history = self.driver("history", timeout=60)["history"]
        self.keep_steps()
        steps = collections.defaultdict(list)
        for entry in self.steps.values():
            m = re.search(r"/f/(\d+)/", entry.get("url", ""))
            if m:
                steps[int(m.group(1))].append(entry)
        by_number = collections.defaultdict(list)
        for e in entries:
            m = re.search(r"/f/(\d+)/", e["url"])
            if m:
                by_number[int(m.group(1))].append(e)
        for d in self.plan:
            d.steps = steps.get(d.n, [])
            judge(d, self, by_number.get(d.n, []))

    def stop(self):
        if self.browser:
            self.browser.stop()
        self.server.shutdown()
        self.tarnwick.stop()


def verdict(scenario, answer, hold, hold_told, in_browser, in_tarnwick, running):
    """Where a download ended and whether its scenario allows it: (place,
    failure or None, a note or None). `answer`: the user's, where asked;
    `hold`: the queue manager held the message until told (`hold_told`:
    "read" or "drop"); `in_browser`: whole files in the browser's folder;
    `in_tarnwick`: messages the queue manager holds; `running`: the browser
    still lists it unfinished (paused or in progress)."""
    allowed = set(scenario.allowed)
    # Asked, the user's answer is the place. Where the queue manager held the
    # message until the answer (the scenario's own question), it followed
    # the answer; a download asked about by the way (another download's
    # restart of the background) may have reached Tarnwick whatever the user
    # answered, or not at all: the answer must be carried out in the browser.
    incidental = bool(answer) and not hold
    if answer and scenario.name == "private-closed":
        # Its private window closed as it was held: the browser's copy goes
        # with it whatever the user answers, and Tarnwick may have had it
        # before the question (asked as the host's answer was lost).
        allowed |= {B} if answer == "browser" else set()
    elif answer:
        allowed = {B} if answer == "browser" else {T}
        if incidental and answer == "tarnwick":
            allowed.add(NOWHERE)
    elif ANSWER in allowed:
        # Never asked: the held message was read after all, or dropped.
        allowed = {T} if hold_told == "read" else {B}
    if running:
        return "left paused", "left paused", None
    if in_browser and in_tarnwick:
        if in_browser == 1 and in_tarnwick == 1 and incidental and answer == "browser":
            # Asked because nobody could know whether the queue manager had
            # read it (its host ended with the background): the user chose.
            return B, None, "also in Tarnwick (the user kept it in the browser when asked whether Tarnwick had it)"
        return "both", "doubled", None
    if in_browser > 1 or in_tarnwick > 1:
        return (B if in_browser else T), "doubled", None
    place = B if in_browser else T if in_tarnwick else NOWHERE
    if place not in allowed:
        return place, "lost" if place == NOWHERE else "wrong place", None
    return place, None, None


def all_steps(d):
    """Every step the extension kept of the download, in all its lists."""
    return [st for entry in d.steps for st in entry.get("steps", [])]


def ended_by_browser_itself(d):
    """A private window's download in Chromium that the browser cancelled on
    its own: headless Chromium cancels every private window's download, with
    no extension at all (a download held in time goes to Tarnwick). It is
    so only where the list showed it cancelled, the extension's steps show it
    left to the browser (or show the browser reporting it, and the owner
    never deciding it: cancelled before its file name was asked for), and
    no cancel asked for by the extension."""
    steps = all_steps(d)
    let_go = any(st.get("end") == "browser" for st in steps)
    never_decided = any(str(st.get("seen", "")).startswith("created") for st in steps) and not any(
        "event" in st for st in steps)
    cancelled = d.shown_cancelled or any('"USER_CANCELED"' in str(st.get("seen", "")) for st in steps)
    return (d.browser == "chromium" and d.scenario.name in ("private", "private-closed") and cancelled
            and (let_go or never_decided) and not any("cancel" in st for st in steps))


def finished_before_held(d):
    """The extension noted that the download had finished before it could be
    held (a loaded machine, a small file): it stays with the browser, by
    design, and ends there."""
    return any("note:whyFinishedEarly" in st.get("effects", []) for st in all_steps(d))


def shown_step(st):
    """One of the extension's steps as the failure's line shows it: a step of
    its owner, a cancel with its caller, a call on the download with what it
    found, or what the browser reported."""
    if "cancel" in st:
        return f"cancel from {st['cancel']}"
    if "call" in st:
        return st["call"]
    if "seen" in st:
        return f"browser: {st['seen']}"
    return (f"{st['event']} -> {st['state']}{'/' + st['end'] if st.get('end') else ''} {'+'.join(st['effects'])}"
            + (f" ({st['why']})" if st.get("why") else ""))


def given_back_before_asking(d):
    """The background ended (stopped by the browser, or by another
    download's scenario) while the download was held and before its host
    was asked: the background that came next gave it back to the browser,
    by design (nothing can have reached Tarnwick)."""
    steps = all_steps(d)
    return (any(st.get("event") == "restored" and st.get("end") == "browser" for st in steps)
            and not any(st.get("event") == "host-replied" or "ask-host" in st.get("effects", []) for st in steps))


def excuse(d, why):
    """The failure the verdict found is the design's end after all: cleared,
    and why, in its notes and in what was seen."""
    d.failure = None
    d.notes.append(why)
    d.seen += ", " + why


def judge(d, run, entries):
    """Where the download ended, against where its scenario allows."""
    whole, partial = run.files(d)
    messages = run.records.of(d.n)
    running = [e for e in entries if e["state"] == "in_progress" or e["paused"]]
    in_browser, in_tarnwick = len(whole), len(messages)
    d.seen = (f"browser files {whole + partial}, Tarnwick messages {in_tarnwick}, list "
              f"{[(e['state'], e['paused'], e.get('error')) for e in entries]}, asked {d.asked}, answer {d.answer}"
              f" ({d.answered_by}), requests {run.state.requests.get(d.n, 0)}" + (f", {'; '.join(d.notes)}" if d.notes else ""))
    served = run.state.served.get(d.n, [])
    if served and d.started:
        # Each answer to the file's request, from the download's start
        # (seconds): when asked, when ended, how much went out and how.
        d.seen += ", served " + "; ".join(f"{a - d.started:+.1f}..{e - d.started:+.1f} s {n // 1024} KiB {how}"
                                         for a, e, n, how in served)
    if d.settled and d.started:
        d.seen += f", settled at {d.settled - d.started:+.1f} s"
        stops = [t - d.started for t in run.worker_stops if d.started <= t <= d.settled]
        if stops:
            d.seen += ", the background stopped at " + ", ".join(f"{t:+.1f} s" for t in stops)
    if messages:
        times = [t for _, t in messages if t]
        first = run.state.first_request.get(d.n)
        if times and first:
            d.held_at = min(times) - first
    noted = [f"{h.get('outcome')}: {h.get('why') or '-'}" for h in getattr(run, "history", [])
             if str(h.get("address", "")).endswith("/" + d.file)]
    if noted:
        d.seen += f", the extension noted {'; '.join(noted)}"
    d.place, d.failure, note = verdict(d.scenario, d.answer, d.hold, d.hold_told, in_browser, in_tarnwick, bool(running))
    if note:
        d.notes.append(note)
    if d.failure == "wrong place" and d.place == B and in_browser == 1 and not in_tarnwick and finished_before_held(d):
        excuse(d, "finished before the extension could hold it: the browser's, as designed")
    if d.failure == "lost" and ended_by_browser_itself(d):
        excuse(d, "ended by the browser itself: the extension left it to the browser (it could not hold it in time)"
                  " and asked no cancel; headless Chromium cancels a private window's download")
    if d.failure == "wrong place" and d.place == B and in_browser == 1 and not in_tarnwick and given_back_before_asking(d):
        excuse(d, "given back by the background that came next: the one that held it ended before asking its host")
    if (d.failure == "wrong place" and d.place == T and in_tarnwick == 1 and d.answer == "browser" and not d.hold
            and ended_by_browser_itself(d)):
        # Asked because its host's answer was lost, after the queue manager
        # had it: the user's "browser" could not be carried out, the browser
        # having ended its copy itself.
        excuse(d, "in Tarnwick only: the browser had ended its own copy before the user's answer could keep it there")
    if d.failure and d.steps:
        # Its steps through the extension's owner, from its start.
        for entry in d.steps:
            d.seen += f"; steps of {entry['key']}: " + ", ".join(
                f"{(st['t'] / 1000 - d.started):+.1f} s {shown_step(st)}" for st in entry.get("steps", []))
    if d.failure:
        return
    if d.place == T:
        sent = run.state.cookies.get(d.n, "")
        path = os.path.join(run.tarnwick.cookie_folder, f"{d.host}.dat")
        filed = open(path, "rb").read() if os.path.exists(path) else b""
        if filed != sent.encode() + b"\r\n" and not (not sent and not filed):
            d.failure = "wrong place"
            d.notes.append(f"the cookie file holds {filed[:120]!r}, the browser sent {sent[:120]!r}")
            d.seen += f"; cookie file {filed[:120]!r} != sent {sent[:120]!r}"


# ---- the plan, the figures --------------------------------------------------------


def draw_plan(kind, n, seed, wanted, cover_all):
    table = [s for s in SCENARIOS if kind in s.browsers and (not wanted or s.name in wanted)]
    if not table:
        return []
    rng = random.Random(f"{seed}/{kind}")
    names = [s.name for s in table] if cover_all else []
    weights = [s.weight for s in table]
    while len(names) < n:
        names.append(rng.choices(table, weights)[0].name)
    return [Download(i + 1, BY_NAME[name], kind, seed) for i, name in enumerate(names)]


def percentile(values, p):
    v = sorted(values)
    if not v:
        return None
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def fmt_s(v):
    return "-" if v is None else f"{v:.1f}"


def table(kind, plan):
    rows = []
    head = ("| scenario | count | in browser | in Tarnwick | nowhere | asked | lost | doubled | left paused | wrong place |"
            " click to end, median s | p95 s |")
    rows.append(head)
    rows.append("|" + "---|" * 12)
    for s in SCENARIOS:
        ds = [d for d in plan if d.scenario is s]
        if not ds:
            continue
        c = collections.Counter(d.place for d in ds)
        f = collections.Counter(d.failure for d in ds)
        ends = [d.settled - d.started for d in ds if d.settled and d.started]
        rows.append(f"| {s.name} | {len(ds)} | {c[B]} | {c[T]} | {c[NOWHERE]} | {sum(d.asked for d in ds)} | {f['lost']} |"
                    f" {f['doubled']} | {f['left paused']} | {f['wrong place']} |"
                    f" {fmt_s(statistics.median(ends) if ends else None)} | {fmt_s(percentile(ends, 95))} |")
    return "\n".join(rows)


def held_figures(plan):
    held = [d.held_at for d in plan if d.held_at is not None and d.place == T
            and d.scenario.name in ("plain", "double-click", "force-click", "private")]
    return (statistics.median(held) if held else None), percentile(held, 95), len(held)


def machine():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), platform.processor())
    mem = next((int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal")), 0)
    osname = next((l.split("=", 1)[1].strip().strip('"') for l in open("/etc/os-release") if l.startswith("PRETTY_NAME")),
                  platform.system())

    def version(*cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout.strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "?"

    return {"cpu": cpu, "cores": os.cpu_count(), "ram_gib": round(mem / 1024 / 1024, 1), "os": osname,
            "kernel": platform.release(), "chromium": version("chromium", "--version"),
            "firefox": version("firefox-esr", "--version"), "wine": version("wine", "--version"),
            "node": version("node", "--version"), "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")}


def failures_of(plans):
    return [d for plan in plans.values() for d in plan if d.failure]


def known_failures(path):
    """Scenarios whose failures are known (a line "browser scenario", or
    "* scenario" for both; # starts a comment)."""
    known = set()
    if path:
        with open(path) as f:
            text = f.read()
        for line in text.splitlines():
            line = line.split("#", 1)[0].split()
            if len(line) >= 2:
                known.add((line[0], line[1]))
    return known


def is_known(d, known):
    return (d.browser, d.scenario.name) in known or ("*", d.scenario.name) in known


def write_md(path, args, plans, durations, info, last):
    out = ["# The soak: every download in exactly one place", "",
           f"Written by `bench/soak.py --write-md` from a run of {sum(len(p) for p in plans.values())} downloads "
           f"(seed {args.seed}).", "",
           "    python3 bench/soak.py --browsers " + ",".join(plans) + f" --downloads {args.downloads} --seed {args.seed}", "",
           "## The machine", "",
           "| | |", "|---|---|"]
    for k, v in info.items():
        out.append(f"| {k} | {v} |")
    for kind, plan in plans.items():
        med, p95, n = held_figures(plan)
        out += ["", f"## {kind}", "",
                f"{len(plan)} downloads in {durations.get(kind, 0) / 60:.1f} minutes; click to held by the queue manager "
                f"(caught downloads handed over at once, {n}): median {fmt_s(med)} s, 95th percentile {fmt_s(p95)} s.", "",
                table(kind, plan)]
    out += ["", "## The scenarios", "", "| scenario | what | may end |", "|---|---|---|"]
    for s in SCENARIOS:
        allowed = "as the user answered" if ANSWER in s.allowed else " or ".join(sorted(s.allowed))
        out.append(f"| {s.name} | {s.what} | {allowed} |")
    fails = failures_of(plans)
    if fails:
        out += ["", "## Failures", ""] + [f"- {d.browser} {d.scenario.name} #{d.n}: {d.failure}: {d.seen}" for d in fails]
    out += ["", "```", last, "```", ""]
    with open(path, "w") as f:
        f.write("\n".join(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "win", "bin"), help="the built Windows programs")
    parser.add_argument("--browsers", default="chromium,firefox")
    parser.add_argument("--downloads", type=int, default=100, help="downloads in each browser")
    parser.add_argument("--seed", type=int, default=None, help="draws the same run again (printed by every run)")
    parser.add_argument("--scenarios", help="only these scenarios (comma-separated names)")
    parser.add_argument("--cover-all", action="store_true", help="each scenario once first, then drawn at random")
    parser.add_argument("--concurrency", type=int, default=8, help="downloads at once (a user's browser: a handful)")
    parser.add_argument("--report", help="write every download and the figures to this JSON file")
    parser.add_argument("--write-md", help="write the figures and the machine as Markdown (bench/SOAK.md)")
    parser.add_argument("--expect-known-failures", help="a file of scenarios whose failures do not fail the run")
    parser.add_argument("--list", action="store_true", help="print the table of scenarios and exit")
    args = parser.parse_args()
    if args.list:
        for s in SCENARIOS:
            print(f"{s.name:22} {s.weight:3} {'/'.join(s.browsers):16} {s.phase or '':18} {s.what}")
        return 0
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 1 << 31)
    print(f"soak: seed {args.seed}", flush=True)
    kinds = [b.strip() for b in args.browsers.split(",") if b.strip()]
    wanted = {s.strip() for s in args.scenarios.split(",")} if args.scenarios else set()
    unknown = wanted - set(BY_NAME)
    if unknown:
        parser.error(f"no such scenario: {', '.join(sorted(unknown))}")
    args.bin = os.path.abspath(args.bin)
    # The project's Wine prefix, as the scripts set it.
    os.environ.setdefault("WINEPREFIX", os.path.join(ROOT, ".wine"))
    os.environ.setdefault("WINEDEBUG", "-all")
    if "firefox" in kinds and shared_memory_problem():
        print(f"soak: Firefox needs shared memory: {shared_memory_problem()}", file=sys.stderr)
        return 1
    known = known_failures(args.expect_known_failures)
    plans, durations, times = {}, {}, {}
    broken = []  # browsers whose run broke off: its downloads are not judged
    for kind in kinds:
        plan = draw_plan(kind, args.downloads, args.seed, wanted, args.cover_all)
        plans[kind] = plan
        if not plan:
            continue
        work = tempfile.mkdtemp(prefix=f"qav-soak-{kind}-")
        started = time.time()
        run = BrowserRun(kind, args, plan, work, args.bin)
        try:
            print(f"soak: {kind}: {len(plan)} downloads, {args.concurrency} at once", flush=True)
            run.run()
        except Exception:  # noqa: BLE001 - the other browsers' runs still count, and are reported
            traceback.print_exc()
            print(f"soak: {kind}: the run broke off; its downloads are not judged", flush=True)
            broken.append(kind)
            plans[kind] = []
            continue
        finally:
            run.stop()
            end_processes(work, win_path(work))
            if os.environ.get("QAV_KEEP"):
                print("kept", work)
            else:
                shutil.rmtree(work, ignore_errors=True)
        durations[kind] = time.time() - started
        times[kind] = run.times
        med, p95, n = held_figures(plan)
        print(f"\n{kind}: {len(plan)} downloads in {durations[kind]:.0f} s; click to held by the queue manager: median "
              f"{fmt_s(med)} s, p95 {fmt_s(p95)} s ({n}); time went to "
              + ", ".join(f"{k} {v:.0f} s" for k, v in run.times.items()))
        print(table(kind, plan), flush=True)
        # Each browser's failures as its run ends: a later browser's run may break off.
        for d in failures_of({kind: plan}):
            tag = "known failure" if is_known(d, known) else "FAILED"
            print(f"{tag}: seed {args.seed} {d.browser} {d.scenario.name} #{d.n} ({d.file}): {d.failure}: {d.seen}", flush=True)
    fails = failures_of(plans)
    total = sum(len(p) for p in plans.values())
    count = collections.Counter(d.failure for d in fails)
    last = (f"soak: {total} downloads, lost {count['lost']}, doubled {count['doubled']}, left paused {count['left paused']},"
            f" wrong place {count['wrong place']}" + (f"; broke off: {', '.join(broken)}" if broken else ""))
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"seed": args.seed, "durations_s": durations, "times_s": times, "downloads": [
                {"browser": d.browser, "n": d.n, "scenario": d.scenario.name, "mode": d.mode, "place": d.place,
                 "failure": d.failure, "asked": d.asked, "answer": d.answer, "answered_by": d.answered_by,
                 "click_to_held_s": d.held_at, "click_to_end_s": (d.settled - d.started) if d.settled else None,
                 "seen": d.seen, "steps": d.steps}
                for plan in plans.values() for d in plan]}, f, indent=1)
    if args.write_md:
        write_md(args.write_md, args, plans, durations, machine(), last)
    print(last, flush=True)
    return 1 if broken or [d for d in fails if not is_known(d, known)] else 0


if __name__ == "__main__":
    sys.exit(main())
