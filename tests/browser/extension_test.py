#!/usr/bin/env python3
"""The bridge's own extension in a real browser (headless Chromium or Firefox
ESR), driving the built host under Wine with the built queue-add program and
the stand-in queue manager. One test per case (unittest), run in the order of
their names against one browser; the organisation's settings and the popup's
languages each in a browser of their own.

The browser gets a fresh profile, HOME and download folder of the test's
own, and loads the built extension with a small driver page added (the
driver takes commands from this script's loopback server and runs them with
the extension's own modules). The host's manifest names a script that runs
the host under Wine. When the driver does not answer, the error says what
the browser and its pages said (the tail of its log, where their console
messages go). Every process the run started (browsers, however they
restarted, hosts, Wine programs) is ended at the end, and the run checks
that none is left. Exits non-zero on a failure."""
import argparse
import concurrent.futures
import contextlib
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
from html import escape as html_escape

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from qavtest import StandInInstallation, end_processes, messages, processes_of, stays, wait_for, win_path  # noqa: E402
from browsers import (IDS, Browser, Driver, DriverRoutes, DriverState, Server, build_extension,  # noqa: E402
                      held_at, shared_memory_problem)
ZIP_SIZE = 2 * 1024 * 1024
# The title a page controls: a made-up request line, a quote and a '<'.
HOSTILE_TITLE = 'Report "Q3" <final> %0D%0Acookielist=evil'
# What the user sees of it once it went through the bridge: one title line.
HOSTILE_TITLE_SENT = "Report \u201dQ3\u201d \u2039final> %0d%0acookielist=evil"
# A transparent GIF of one pixel.
ONE_PIXEL_GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
                 b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
# A PDF of one blank page, which both browsers show in a frame.
ONE_PAGE_PDF = (b"%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj "
                b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n")
# The longest request line the test's server reads (a page's frames may have
# addresses of a few hundred KiB; the standard library's server stops at 64 KiB).
LONGEST_REQUEST_LINE = 1 << 20
# What storage.session holds in either browser.
SESSION_QUOTA_BYTES = 10 * 1024 * 1024


class State(DriverState):
    def __init__(self):
        super().__init__()
        self.cookie_headers = {}  # path -> the Cookie header the browser sent
        self.clicks = {}  # path -> time the page asked for it
        self.agents = {}  # path -> the User-Agent header the browser sent
        # A download's own request, and another tab's fetch of its address in
        # between (see /slow/).
        self.own_request = threading.Event()
        self.other_fetch = threading.Event()
        self.playlists = 0  # playlists served to /playlists
        self.requests = {}  # path -> how many requests of a file the server answered


def make_handler(state):
    class Handler(DriverRoutes):
        # A page's frames may have addresses of a few hundred KiB: the
        # standard library's server stops at 64 KiB.
        def handle_one_request(self):
            """The standard library's, with request lines of up to
            LONGEST_REQUEST_LINE."""
            try:
                self.raw_requestline = self.rfile.readline(LONGEST_REQUEST_LINE + 1)
                if len(self.raw_requestline) > LONGEST_REQUEST_LINE:
                    self.send_error(414)
                    return
                if not self.raw_requestline:
                    self.close_connection = True
                    return
                if not self.parse_request():
                    return
                method = getattr(self, "do_" + self.command, None)
                if method is None:
                    self.send_error(501)
                    return
                method()
                self.wfile.flush()
            except TimeoutError:
                self.close_connection = True

        def _send_file(self):
            """A 2 MiB .zip, sent in slices over about two seconds, as a real
            download arrives: the bridge must hold it before it is complete."""
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(ZIP_SIZE))
            self.end_headers()
            piece = b"\0" * (64 * 1024)
            try:
                for _ in range(ZIP_SIZE // len(piece)):
                    self.wfile.write(piece)
                    self.wfile.flush()
                    time.sleep(0.06)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            q = dict(urllib.parse.parse_qsl(url.query))
            if self.driver_get(url.path):
                pass
            elif url.path == "/page":
                # Cookies for the whole site, one for the files only, one for
                # another path, one SameSite=Strict, and one set by script.
                title = q.get("title", "Bridge test page")
                link = q.get("link", "/files/big.zip")
                rel = q.get("rel", "")
                esc = title.replace("&", "&amp;").replace("<", "&lt;")
                body = (f"<!doctype html><meta charset='utf-8'><title>{esc}</title>"
                        f"<a id='dl' href='{link}' rel='{rel}'>the file</a>"
                        "<p id='selection'><a href='/files/s1.zip'>one</a> <a href='/files/s2.zip'>two</a> "
                        "<a href='/files/s3.zip'>three</a> <a href='/files/s4.zip'>four</a> "
                        "<a href='/files/s5.zip'>five</a></p>"
                        "<script>document.cookie = 'script=js1; path=/';"
                        + ("setTimeout(() => document.getElementById('dl').click(), 200);" if q.get("click") else "")
                        + "</script>")
                self._send(body, "text/html; charset=utf-8", [
                    ("Set-Cookie", "sid=abc123; Path=/"),
                    ("Set-Cookie", "files=f1; Path=/files"),
                    ("Set-Cookie", "images=i1; Path=/images"),
                    ("Set-Cookie", "strict=s1; Path=/; SameSite=Strict"),
                ])
            elif url.path == "/six":
                # Six links with a "download" attribute, clicked at once by
                # the page's own script.
                links = "".join(f"<a download href='/files/six{i}.zip'>{i}</a> " for i in range(1, 7))
                body = ("<!doctype html><title>six at once</title>" + links +
                        "<script>setTimeout(() => document.querySelectorAll('a[download]').forEach((a) => a.click()), 200);"
                        "</script>")
                self._send(body, "text/html")
            elif url.path == "/hls":
                # A page that plays an HLS stream as a player script does:
                # the master playlist, a media playlist, its segments.
                body = ("<!doctype html><title>stream page</title><script>(async () => {"
                        "for (const p of ['/hls/master.m3u8', '/hls/720/index.m3u8', '/hls/720/seg-1.ts',"
                        " '/hls/720/seg-2.ts', '/hls/720/seg-3.ts']) await (await fetch(p)).arrayBuffer();"
                        "document.title = 'stream played'; })();</script>")
                self._send(body, "text/html", [("Set-Cookie", "hls=h1; Path=/hls")])
            elif url.path.startswith("/hls/"):
                state.cookie_headers[url.path] = self.headers.get("Cookie", "")
                if url.path.endswith(".m3u8"):
                    text = ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n720/index.m3u8\n" if "master" in url.path else
                            "#EXTM3U\n#EXTINF:4,\nseg-1.ts\n#EXTINF:4,\nseg-2.ts\n#EXTINF:4,\nseg-3.ts\n#EXT-X-ENDLIST\n")
                    self._send(text, "application/vnd.apple.mpegurl")
                else:
                    self._send(b"\x47" * (300 * 1024), "video/mp2t")
            elif url.path == "/ownpage":
                # A page whose cookie the download's own request carries; its
                # link's answer waits until another tab has fetched the same
                # address without credentials.
                self._send("<!doctype html><title>own request</title><a id='dl' href='/slow/own.zip'>own</a>"
                           "<script>setTimeout(() => document.getElementById('dl').click(), 200);</script>",
                           "text/html", [("Set-Cookie", "sid=USER; Path=/")])
            elif url.path == "/omitter":
                # Another tab of the same site: once the download's request
                # is out, it fetches the same address without credentials and
                # with a user agent of its own (Firefox lets a page set one).
                self._send("<!doctype html><title>omitter</title><script>(async () => {"
                           "await fetch('/wait-own');"
                           "await fetch('/slow/own.zip', {credentials: 'omit', headers: {'User-Agent': 'PageAgent/9'}});"
                           "document.title = 'fetched'; })();</script>", "text/html")
            elif url.path == "/wait-own":
                state.own_request.wait(20)
                self._send("ok", "text/plain", [("Cache-Control", "no-store")])
            elif url.path == "/slow/own.zip":
                if self.headers.get("Cookie"):
                    # The download's own request: answered once the other
                    # tab's fetch has gone out.
                    state.cookie_headers[url.path] = self.headers.get("Cookie", "")
                    state.agents[url.path] = self.headers.get("User-Agent", "")
                    state.own_request.set()
                    state.other_fetch.wait(20)
                    self._send_file()
                else:
                    state.other_fetch.set()
                    self._send("not a file", "text/plain", [("Cache-Control", "no-store")])
            elif url.path == "/fill":
                # Many frames with long addresses, then a click on a caught link.
                n, length = int(q.get("frames", "350")), int(q.get("length", "32768"))
                frames = "".join(f"<iframe src='/frame/{i}?pad={'p' * length}'></iframe>" for i in range(n))
                self._send("<!doctype html><title>frames</title><a id='dl' href='/files/afterfill.zip'>file</a>" + frames +
                           "<script>addEventListener('load', () => setTimeout(() => {"
                           "document.title = 'loaded'; document.getElementById('dl').click(); }, 100));</script>",
                           "text/html")
            elif url.path.startswith("/frame/"):
                self._send("<!doctype html><p>frame</p>", "text/html")
            elif url.path == "/pdfs":
                # Frames that show a PDF each, at long addresses (numbered from
                # `from`), and a link to a caught file, clicked once they have
                # loaded where `click` is given.
                n, length, first = int(q.get("frames", "48")), int(q.get("length", "229376")), int(q.get("from", "0"))
                frames = "".join(f"<iframe src='/pdf/{first + i}?pad={'p' * length}'></iframe>" for i in range(n))
                click = ("<script>addEventListener('load', () => setTimeout(() => {"
                         "document.getElementById('dl').click(); }, 100));</script>") if q.get("click") else ""
                self._send(f"<!doctype html><title>pdf frames</title><a id='dl' href='{q.get('link', '/files/afterpdfs.zip')}'>"
                           "file</a>" + frames + click, "text/html")
            elif url.path.startswith("/pdf/"):
                self._send(ONE_PAGE_PDF, "application/pdf")
            elif url.path == "/playlists":
                # A page that fetches a playlist in each of n folders, then
                # clicks a caught link.
                n = int(q.get("n", "3000"))
                self._send("<!doctype html><title>playlists</title><a id='dl' href='/files/afterplaylists.zip'>file</a>"
                           f"<script>(async () => {{ for (let i = 0; i < {n}; i += 50) await Promise.all("
                           "Array.from({length: 50}, (_, j) => fetch(`/pl/${i + j}/index.m3u8`).then((r) => r.text())));"
                           "document.title = 'played'; document.getElementById('dl').click(); })();</script>", "text/html")
            elif url.path.startswith("/pl/"):
                state.playlists += 1
                self._send("#EXTM3U\n#EXTINF:4,\nseg-1.ts\n#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl")
            elif url.path in ("/busy", "/frames"):
                # For the browsing benchmark: a page of 300 sub-resources
                # (20 frames, 200 images, 70 scripts, 10 fetches), or of 50
                # frames, none of them from a cache. With delay=MS the page
                # and each of its sub-resources are answered after that many
                # milliseconds, as a near server answers.
                delay = max(0, min(int(q.get("delay", "0") or 0), 1000))
                time.sleep(delay / 1000)
                run = urllib.parse.quote(q.get("run", "0")) + (f"&delay={delay}" if delay else "")
                if url.path == "/busy":
                    parts = ([f"<iframe src='/r/frame/{i}?run={run}'></iframe>" for i in range(20)] +
                             [f"<img src='/r/img/{i}?run={run}'>" for i in range(200)] +
                             [f"<script src='/r/js/{i}?run={run}'></script>" for i in range(70)] +
                             [f"<script>fetch('/r/api/{i}?run={run}')</script>" for i in range(10)])
                else:
                    parts = [f"<iframe src='/r/frame/{i}?run={run}'></iframe>" for i in range(50)]
                self._send("<!doctype html><meta charset='utf-8'><title>browsing</title>" + "".join(parts),
                           "text/html; charset=utf-8", [("Cache-Control", "no-store")])
            elif url.path.startswith("/r/"):
                time.sleep(max(0, min(int(q.get("delay", "0") or 0), 1000)) / 1000)
                kind = url.path.split("/")[2]
                body, mime = {"frame": ("<!doctype html><p>frame</p>", "text/html"),
                              "img": (ONE_PIXEL_GIF, "image/gif"),
                              "js": ("void 0;", "application/javascript"),
                              "api": ("{}", "application/json")}.get(kind, ("", "text/plain"))
                self._send(body, mime, [("Cache-Control", "no-store")])
            elif url.path == "/keys":
                # The same link inside a shadow root and as an SVG link.
                link = html_escape(q.get("link", "/files/big.zip"))
                body = ("<!doctype html><meta charset='utf-8'><title>Keys</title><div id='host'></div>"
                        f"<svg width='240' height='60'><a href='{link}'><rect width='240' height='60' fill='#2b6cb0'/>"
                        "</a></svg><script>document.getElementById('host').attachShadow({mode: 'open'}).innerHTML ="
                        f" \"<a href='{link}' style='display:inline-block;width:240px;height:40px'>in a shadow root</a>\";"
                        "</script>")
                self._send(body, "text/html; charset=utf-8")
            elif url.path == "/hundred":
                # A selection of 100 links, for the timed runs.
                links = " ".join(f"<a href='/files/sel{i}.zip'>file {i}</a>" for i in range(100))
                self._send(f"<!doctype html><title>a hundred links</title><p id='selection'>{links}</p>", "text/html")
            elif url.path == "/many":
                # A page of 2,000 links.
                links = "".join(f"<li><a href='/files/many{i}.zip'>file number {i}</a></li>" for i in range(2000))
                self._send(f"<!doctype html><title>many links</title><ul>{links}</ul>", "text/html")
            elif url.path == "/setcookies":
                # A site's cookies of every kind: plain, Lax, Strict and Secure.
                self._send("<!doctype html><title>cookies set</title>", "text/html", [
                    ("Set-Cookie", "plain=p1; Path=/"),
                    ("Set-Cookie", "lax=l1; Path=/; SameSite=Lax"),
                    ("Set-Cookie", "strict=s1; Path=/; SameSite=Strict"),
                    ("Set-Cookie", "sec=x1; Path=/; Secure"),
                ])
            elif url.path == "/blob":
                body = ("<!doctype html><title>blob page</title><script>"
                        f"const b = new Blob([new Uint8Array({ZIP_SIZE})], {{type: 'application/zip'}});"
                        "const a = document.createElement('a'); a.href = URL.createObjectURL(b);"
                        "a.download = 'made-here.zip'; document.documentElement.append(a); setTimeout(() => a.click(), 200);"
                        "</script>")
                self._send(body, "text/html")
            elif url.path.startswith("/slowfiles/"):
                # A file whose server answers only after 3 s.
                state.requests[url.path] = state.requests.get(url.path, 0) + 1
                time.sleep(3)
                self._send_file()
            elif url.path.startswith("/files/"):
                state.requests[url.path] = state.requests.get(url.path, 0) + 1
                state.cookie_headers[url.path] = self.headers.get("Cookie", "")
                state.agents[url.path] = self.headers.get("User-Agent", "")
                state.clicks.setdefault(url.path, time.time())
                self._send_file()
            else:
                self._send("<!doctype html><title>bridge test</title>", "text/html")

    Handler.state = state
    return Handler


class Run:
    """What every case of one run shares: the command line, the test's folder,
    the stand-in Tarnwick installation, the loopback server, the driver and
    the figures measured for the benchmark."""
    args = None
    work = None
    tarnwick = None
    state = None
    server = None
    driver = None
    port = None
    base = None
    figures = {}


def setUpModule():
    args = Run.args
    problem = shared_memory_problem()
    if problem and args.browser == "firefox":
        raise RuntimeError(f"the browser tests need shared memory for Firefox: {problem}")
    Run.work = tempfile.mkdtemp(prefix=f"qav-ext-{args.browser}-")
    Run.tarnwick = StandInInstallation(Run.work, args.bin, (
        ("standin_v3_0.exe", "qav.exe"), ("standin_v3_0.exe", "qavlinkexplorer.exe"),
        ("qavqueueaddurl.exe", "qavqueueaddurl.exe"), ("pipeserver.exe", "QAVQueueManager.exe")), standin_log=True)
    Run.state = State()
    Run.server = Server(("127.0.0.1", 0), make_handler(Run.state))
    threading.Thread(target=Run.server.serve_forever, daemon=True).start()
    Run.port = Run.server.server_address[1]
    Run.base = f"http://127.0.0.1:{Run.port}"
    Run.driver = Driver(Run.state)
    if not Run.tarnwick.ready():
        raise RuntimeError("the stand-in queue manager did not start")


def tearDownModule():
    try:
        Run.state.commands.put({"op": "quit", "seq": 0})
    except Exception:
        pass
    if Run.server:
        Run.server.shutdown()
    if Run.tarnwick:
        Run.tarnwick.stop()
    # Hosts that Firefox left waiting, Wine programs they started, a browser
    # that restarted itself: whatever runs with the test's folder goes, and
    # then nothing of the run may be left.
    left = end_processes(Run.work, win_path(Run.work)) if Run.work else []
    still = processes_of(Run.work, win_path(Run.work)) if Run.work else []
    if os.environ.get("QAV_KEEP"):
        print("kept", Run.work)
    elif Run.work:
        shutil.rmtree(Run.work, ignore_errors=True)
    if left:
        print("ended at the end of the run: " + "; ".join(f"{pid} {cmd}" for pid, cmd in left), flush=True)
    if still:
        raise AssertionError("processes of the browser test outlived it: " +
                             "; ".join(f"{pid} {cmd}" for pid, cmd in still))


class BrowserCase(unittest.TestCase):
    """Cases against one browser of the class's own, started once for them."""
    browser = None

    @classmethod
    def start_browser(cls, home, lang=None):
        os.makedirs(home, exist_ok=True)
        cls.browser = Browser(Run.args.browser, home, Run.port, build_extension(Run.args.browser, home), lang=lang)
        cls.browser.write_host_manifest(Run.tarnwick.host_script)
        Run.driver.browser = cls.browser
        cls.browser.start(Run.state.next_browser())
        return Run.driver("hello", timeout=90)

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.stop()
            # What the browser left running goes with it: no host waits for it.
            if processes_of(cls.browser.profile, cls.browser.home):
                raise AssertionError("the browser's processes outlived it")

    def setUp(self):
        self.base, self.log = Run.base, Run.tarnwick.log

    # ---- helpers -----------------------------------------------------------------

    def run_op(self, op, timeout=60, **args):
        return Run.driver(op, timeout=timeout, **args)

    def check(self, what, ok, detail=""):
        """Fails the case with `what` and the detail where `ok` is false, and
        with what the browser said meanwhile."""
        if not ok:
            self.fail(f"{what}: {str(detail)[:800]}\nthe browser's log ends:\n{self.browser.said()}")

    def queued(self, fragment):
        return [m for m in messages(Run.tarnwick.log) if fragment in m]

    @contextlib.contextmanager
    def page(self, url):
        """A tab on `url`, closed when the case is done with it."""
        tab = self.run_op("open", url=url)
        try:
            yield tab
        finally:
            with contextlib.suppress(Exception):
                self.run_op("close", tabId=tab["tabId"])

    def whole(self, name):
        return whole_in_folder(self.browser, name)

    def history(self):
        return self.run_op("history")["history"]

    def check_for_every_user(self, what, audited):
        """What audit.mjs found on a page: in each theme no axe-core violation,
        nothing cut off or overflowing, a screenshot; and the Tab key reaching
        every control in the page's order, each with its focus ring."""
        for theme, found in audited["themes"].items():
            self.check(f"axe-core finds no violation on {what} ({theme})", not found["violations"],
                       json.dumps(found["violations"], ensure_ascii=False))
            self.check(f"nothing on {what} is cut off or overflows its box ({theme})", not found["overflow"],
                       json.dumps(found["overflow"], ensure_ascii=False))
            self.check(f"a screenshot of {what} ({theme})", found["screenshot"] and os.path.exists(found["screenshot"])
                       and open(found["screenshot"], "rb").read(8) == b"\x89PNG\r\n\x1a\n", found["screenshot"])
        if "tab" in audited:
            tab = audited["tab"]
            self.check(f"the Tab key reaches every control of {what} in the page's order",
                       tab["expected"] and [r["index"] for r in tab["reached"]] == tab["expected"], tab)
            self.check(f"each control of {what} shows its focus ring", all(r["ring"] for r in tab["reached"]),
                       [r["what"] for r in tab["reached"] if not r["ring"]])

    def synced(self):
        """The settings as the browser's storage for them holds them."""
        return self.run_op("storage", area="sync")

    @contextlib.contextmanager
    def extension_page(self, path, tabId=None):
        """One of the extension's pages in front (in tab `tabId`'s window where
        given), closed when the case is done with it: {"tabId", "url"}."""
        page = self.run_op("showPage", path=path, **({"tabId": tabId} if tabId is not None else {}))
        try:
            yield page
        finally:
            with contextlib.suppress(Exception):
                self.run_op("close", tabId=page["tabId"])

    def texts(self, page, *selectors):
        return self.run_op("pageText", url=page["url"], selectors=list(selectors))

    def expect_handed_over(self, name, url_base, what):
        """A page's click on /files/NAME.zip ends with the queue manager, not in the browser."""
        with self.page(f"{url_base}/page?click=1&link=/files/{name}.zip"):
            self.check(what, wait_for(lambda: self.queued(f"/files/{name}.zip"), 40)
                       and stays(lambda: not self.whole(f"{name}.zip"), 1), (self.browser.files(), self.history()[:1]))

    def expect_kept_by_the_browser(self, name, url_base, what):
        """A page's click on /files/NAME.zip ends in the browser's folder, and nothing reaches the queue manager."""
        with self.page(f"{url_base}/page?click=1&link=/files/{name}.zip"):
            self.check(what, wait_for(lambda: self.whole(f"{name}.zip"), 60) and not self.queued(f"/files/{name}.zip"),
                       (self.browser.files(), self.history()[:1]))

    def screenshot_path(self, page, lang):
        os.makedirs(Run.args.screenshots, exist_ok=True)
        return os.path.join(Run.args.screenshots, f"{page}-{Run.args.browser}-{lang}")


def browse(loaders, url_of, loads, warmups=3, pause=0.5, after_round=None):
    """Each browser of `loaders` ({name: Loader}) loads the page `url_of(name,
    round)` once a round, in turn, the order turning by one each round so
    that each browser takes each place equally often; a load waits `pause`
    seconds first (the one before it settles, the same for every browser).
    `warmups` rounds first are not timed (their numbers are negative).
    Returns {name: [ms]}, a value a round, so the values of one round are
    pairs; after_round(round) is called at the end of each round."""
    names = list(loaders)
    times = {name: [] for name in names}
    for i in range(-warmups, loads):
        turn = i % len(names)
        for name in names[turn:] + names[:turn]:
            time.sleep(pause)
            ms = loaders[name].load(url_of(name, i))
            if i >= 0:
                times[name].append(ms)
        if after_round:
            after_round(i)
    return times


# The browsing benchmark's pages (see /busy and /frames), and how the
# server answers them: at once over loopback, and after 20 ms, as a near
# server answers.
BROWSING_PAGES = ("busy", "frames")
BROWSING_ANSWERS = {"loopback": 0, "near": 20}


def browsing_figures(base, loaders, loads, after_round=None, each=None, reset=None):
    """Each page of the browsing benchmark under each way of answering,
    loaded in turn by the browsers of `loaders` (browse): {answers: {page:
    {"<name>_ms": [ms], "load": [the load average before, after], ...each()}}}.
    reset() is called before each page's run."""
    figures = {}
    for answers, delay in BROWSING_ANSWERS.items():
        for page in BROWSING_PAGES:
            if reset:
                reset()
            before = os.getloadavg()[0]
            times = browse(loaders, lambda who, i: f"{base}/{page}?run={answers}-{who}-{i}&delay={delay}", loads,
                           after_round=after_round)
            figures.setdefault(answers, {})[page] = ({f"{who}_ms": v for who, v in times.items()} |
                                                     {"load": [round(before, 2), round(os.getloadavg()[0], 2)]} |
                                                     (each() if each else {}))
    return figures




def build_thin_extension(kind, work):
    """The benchmark's limit (bench/thin-extension): the thinnest extension
    that does the bridge's required work for a click, under the bridge's own
    IDs (it runs in a browser of its own, so the host's manifest is the
    same)."""
    out = os.path.join(work, "thin-extension")
    os.makedirs(out, exist_ok=True)
    shutil.copy(os.path.join(ROOT, "bench", "thin-extension", "background.js"), out)
    manifest = {"manifest_version": 3, "name": "Thinnest hand-over", "version": "1.0",
                "permissions": ["downloads", "nativeMessaging", "webRequest"], "host_permissions": ["<all_urls>"]}
    if kind == "chromium":
        manifest.update(key=IDS["chromium"]["key"], background={"service_worker": "background.js"})
    else:
        manifest.update(background={"scripts": ["background.js"]}, browser_specific_settings={
            "gecko": {"id": IDS["firefox"]["id"], "data_collection_permissions": {"required": ["none"]}}})
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    return out


# The steps of a caught download, each from the one before: the browser's
# request for the file (the test's server sees it), the download reported to
# the extension, its settings read, the download held (with its record),
# the request made, the host asked for (sendNativeMessage), and the queue
# manager holding the message.
STEPS = (("request to event", None, "event"), ("settings", "event", "settings"), ("held", "settings", "held"),
         ("request made", "held", "request"), ("host asked", "request", "sent"), ("host to queue manager", "sent", None))


def click_steps(traces, clicks, log):
    """{step: [milliseconds]} over the timed clicks whose trace was kept."""
    out = {name: [] for name, _, _ in STEPS}
    for trace in traces:
        path = urllib.parse.urlsplit(trace["url"]).path
        if not path.startswith("/files/timed-") or path not in clicks:
            continue
        held = held_at(log, path)
        times = dict(trace["steps"])
        for name, start, end in STEPS:
            a = clicks[path] * 1000 if start is None else times.get(start)
            b = held * 1000 if end is None and held else times.get(end)
            if a is not None and b is not None:
                out[name].append(round(b - a, 1))
    return out


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else None


def standin_args(log, program):
    out = []
    for name in sorted(os.listdir(log)):
        if name.lower().startswith(program.lower() + ".") and name.endswith(".args"):
            out.append(open(os.path.join(log, name), encoding="utf-8").read().splitlines())
    return out


def request_log_path():
    """The programs' request log in the test's Wine prefix."""
    found = glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData", "Local", "Tarnwick",
                                   "bridge.log"))
    return found[0] if found else None


def request_log_size():
    path = request_log_path()
    return os.path.getsize(path) if path else 0


def written_to_pipe(fragment, since):
    """Whether the queue-add program logged its message for the link holding
    `fragment` as written to the pipe ("sent"), after byte `since` of the log."""
    path = request_log_path()
    if not path:
        return False
    with open(path, "rb") as f:
        f.seek(since)
        lines = [l.split("\t") for l in f.read().decode(errors="replace").splitlines()]
    ids = {l[3] for l in lines if len(l) > 5 and l[1] == "qavqueueaddurl" and l[4] == "request" and fragment in l[5]}
    return any(len(l) > 4 and l[3] in ids and l[4] == "sent" for l in lines)


def whole_in_folder(browser, name):
    path = os.path.join(browser.downloads, name)
    return os.path.exists(path) and os.path.getsize(path) == ZIP_SIZE


def unfinished(driver, fragment):
    """The browser's downloads of `fragment` that are neither complete nor gone."""
    return [d for d in driver("downloads") if fragment in d["url"] and d["state"] == "in_progress"]



class TheExtension(BrowserCase):
    """The extension's cases, in the order of their names, in one browser."""
    user_agent = ""
    sent_header = ""
    clicks = []

    @classmethod
    def setUpClass(cls):
        hello = cls.start_browser(Run.work)
        cls.user_agent = hello["userAgent"]

    def test_00_the_extension_runs_in_the_browser(self):
        self.check("the extension answers with the browser's user agent", bool(self.user_agent))

    def test_01_a_caught_click_hands_the_link_title_cookies_and_user_agent_over(self):
        # A page sets cookies and clicks a link to a 2 MiB .zip.
        title = "Bridge test page"
        state, tarnwick = Run.state, Run.tarnwick
        with self.page(f"{self.base}/page?click=1&title=" + urllib.parse.quote(title)):
            url = f"{self.base}/files/big.zip"
            got = wait_for(lambda: self.queued("/files/big.zip"), 40)
            self.check("the queue manager received the link and the page title over the pipe",
                       got and got[0] == f"ADDURL:{url}[<{{({title})}}>]", got)
            if state.clicks.get("/files/big.zip") and held_at(self.log, "/files/big.zip"):
                TheExtension.clicks.append(held_at(self.log, "/files/big.zip") - state.clicks["/files/big.zip"])
            sent = state.cookie_headers.get("/files/big.zip", "")
            TheExtension.sent_header = sent
            cookie_path = os.path.join(tarnwick.cookie_folder, "127.0.0.1.dat")
            content = open(cookie_path, "rb").read() if os.path.exists(cookie_path) else b""
            # The cookie file holds what the browser itself sent for the file,
            # in its order (the desktop's normalising keeps names and values).
            self.check("the browser itself sent the site's, the files' and the strict cookie, not the images'",
                       sorted(c.split("=")[0] for c in sent.split("; ")) == ["files", "script", "sid", "strict"], sent)
            self.check("the cookie file holds exactly the cookies the browser would send",
                       content == sent.encode() + b"\r\n", f"{content!r} != {sent!r}")
            tag = "FF" if Run.args.browser == "firefox" else "CR"
            agent = tarnwick.agent(tag)
            self.check(f"QAVAgent{tag} holds the browser's user agent", self.user_agent in agent, agent.strip()[-200:])
            self.check("the handed-over download is erased from the browser's list",
                       wait_for(lambda: not [d for d in self.run_op("downloads") if "/files/big.zip" in d["url"]], 10),
                       self.run_op("downloads"))
            self.check("the browser's download folder stays empty", stays(lambda: self.browser.files() == [], 1),
                       self.browser.files())

    def test_02_a_hostile_title_arrives_as_one_title_line(self):
        with self.page(f"{self.base}/page?click=1&link=/files/hostile.zip&title=" + urllib.parse.quote(HOSTILE_TITLE)):
            got = wait_for(lambda: self.queued("/files/hostile.zip"), 40)
            self.check("a hostile title arrives as one title line, as the user saw it",
                       got and got[0] == f"ADDURL:{self.base}/files/hostile.zip[<{{({HOSTILE_TITLE_SENT})}}>]", got)
            self.check("no cookie list was made up",
                       not os.path.exists(os.path.join(Run.tarnwick.cookie_folder, "evil.dat")))

    def test_03_a_blob_download_stays_with_the_browser(self):
        before = len(messages(self.log))
        with self.page(f"{self.base}/blob"):
            self.check("a blob: download stays with the browser",
                       wait_for(lambda: "made-here.zip" in self.browser.files(), 30), self.browser.files())
        self.check("nothing of it reached the queue manager", len(messages(self.log)) == before,
                   messages(self.log)[before:])

    def test_04_a_site_never_caught_stays_with_the_browser(self):
        before = len(messages(self.log))
        self.run_op("settings", changes={"excludedSites": ["localhost"]})
        try:
            with self.page(f"http://localhost:{Run.port}/page?click=1&link=/files/excluded.zip"):
                self.check("a download from a site never caught stays with the browser",
                           wait_for(lambda: "excluded.zip" in self.browser.files(), 30), self.browser.files())
            self.check("nothing of it reached the queue manager", len(messages(self.log)) == before,
                       messages(self.log)[before:])
        finally:
            self.run_op("settings", changes={"excludedSites": []})

    def test_05_the_context_menu_entries_hand_their_links_on(self):
        base, log = self.base, self.log
        with self.page(f"{base}/page?title=Menu%20page") as tab:
            self.run_op("menu", tabId=tab["tabId"], menuItemId="linkToQueue", linkUrl=f"{base}/files/menu.zip",
                        linkText="Menu link")
            got = wait_for(lambda: self.queued("/files/menu.zip"), 30)
            self.check("\"Download with Tarnwick\" queues the link with its text",
                       got and got[0] == f"ADDURL:{base}/files/menu.zip[<{{(Menu link)}}>]", got)
            self.run_op("menu", tabId=tab["tabId"], menuItemId="linkNow", linkUrl=f"{base}/files/now.zip")
            main_runs = wait_for(lambda: standin_args(log, "qav.exe"), 30)
            params = [open(os.path.join(log, n), "rb").read() for n in sorted(os.listdir(log))
                      if n.startswith("qav.exe.") and n.endswith(".param")]
            self.check("\"Download with Tarnwick now\" starts the main program with a parameter file",
                       main_runs and params
                       and params[-1].startswith(b"QAV Parameter File\r\n" + f"{base}/files/now.zip".encode()),
                       (main_runs, params[-1][:200] if params else None))
            self.run_op("menu", tabId=tab["tabId"], menuItemId="page")
            wait_for(lambda: standin_args(log, "qavlinkexplorer.exe"), 30)
            params = [open(os.path.join(log, n), "rb").read() for n in sorted(os.listdir(log))
                      if n.startswith("qavlinkexplorer.exe.") and n.endswith(".param")]
            self.check("\"Explore this page's links\" hands the page to the link explorer",
                       params and params[-1].startswith(b"QAV Parameter File\r\n" + f"{base}/page?title=Menu%20page".encode()),
                       params[-1][:200] if params else None)
            outcome = self.run_op("selectAndSend", tabId=tab["tabId"], timeout=120)
            wanted = {f"{base}/files/s{i}.zip" for i in range(1, 6)}
            got = wait_for(lambda: {m[len("ADDURL:"):].split("[<{(")[0] for m in messages(log)} >= wanted, 60)
            self.check("\"Download the selected links\" queues each selected link", got and outcome["sent"] == 5, outcome)

    def test_06_timed_runs_for_the_benchmark(self):
        """The click to the queue manager holding the message, beside the
        same click in a browser of its own with the thinnest extension that
        does the required work (clicks alternate between the two), and the
        same chain started by writing the frame to the host directly, as the
        browser would; 100 links of a selection beside 100 direct chains."""
        if Run.args.runs <= 1:
            self.skipTest("only with --runs, for the benchmark")
        base, log, state = self.base, self.log, Run.state
        tag = "FF" if Run.args.browser == "firefox" else "CR"
        thin = self.thin_browser("thin")
        thin.start(driver=False)

        def ours(i):
            path = f"/files/timed-{i}.zip"
            with self.page(f"{base}/page?click=1&link={path}&title=Timed"):
                if wait_for(lambda: held_at(log, path), 40) and path in state.clicks:
                    TheExtension.clicks.append(held_at(log, path) - state.clicks[path])

        thin_clicks = []

        def thinnest(i):
            path = f"/files/thin-{i}.zip"
            url = f"{base}/page?click=1&link={path}&title=Timed"
            thin.open_page(url)
            try:
                if wait_for(lambda: held_at(log, path), 40) and path in state.clicks:
                    thin_clicks.append(held_at(log, path) - state.clicks[path])
            finally:
                thin.close_page(url)

        try:
            thinnest(0)  # its first start, not timed
            thin_clicks.clear()
            for i in range(1, Run.args.runs):
                for click in ((ours, thinnest) if i % 2 else (thinnest, ours)):
                    click(i)
        finally:
            thin.stop()
        if TheExtension.clicks:
            Run.figures["click_to_held_ms"] = [round(c * 1000) for c in TheExtension.clicks]
            Run.figures["steps_ms"] = click_steps(self.run_op("traces")["traces"], state.clicks, log)
        if thin_clicks:
            Run.figures["thin_click_to_held_ms"] = [round(c * 1000) for c in thin_clicks]
        direct = []
        for i in range(Run.args.runs):
            path = f"/files/direct-{i}.zip"
            text = ("QAVQueue Parameter File%0D%0A" + base + path + "%0D%0Apagetitle=Timed%0D%0Acookies=" + tag +
                    "%0D%0Aagent=" + self.user_agent + "%0D%0Acookielist=" + self.sent_header).encode()
            message = b'{"text":"' + text + b'"}'
            started = time.time()
            subprocess.run([Run.tarnwick.host_script], input=len(message).to_bytes(4, "little") + message,
                           capture_output=True, timeout=60)
            if wait_for(lambda: held_at(log, path), 30):
                direct.append(held_at(log, path) - started)
        if direct:
            Run.figures["frame_to_held_ms"] = [round(d * 1000) for d in direct]
        with self.page(f"{base}/hundred") as tab:
            paths = [f"/files/sel{i}.zip" for i in range(100)]
            started = time.time()
            outcome = self.run_op("selectAndSend", tabId=tab["tabId"], agree=True, timeout=600)
            if outcome.get("sent") == 100 and wait_for(lambda: all(held_at(log, p) for p in paths), 120):
                Run.figures["selection_100_ms"] = round((max(held_at(log, p) for p in paths) - started) * 1000)

        def direct_one(path):
            text = ("QAVQueue Parameter File%0D%0A" + base + path + "%0D%0Apagetitle=a hundred links%0D%0Acookies=" +
                    tag + "%0D%0Aagent=" + self.user_agent + "%0D%0Acookielist=").encode()
            message = b'{"text":"' + text + b'"}'
            subprocess.run([Run.tarnwick.host_script], input=len(message).to_bytes(4, "little") + message,
                           capture_output=True, timeout=120)

        paths = [f"/files/direct-sel{i}.zip" for i in range(100)]
        started = time.time()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(direct_one, paths))
        if wait_for(lambda: all(held_at(log, p) for p in paths), 120):
            Run.figures["direct_100_ms"] = round((max(held_at(log, p) for p in paths) - started) * 1000)

    def thin_browser(self, name):
        """A browser of its own with the benchmark's limit (bench/thin-extension),
        whose host is the same as this browser's."""
        thin = Browser(Run.args.browser, os.path.join(Run.work, name), Run.port,
                       build_thin_extension(Run.args.browser, Run.work))
        thin.write_host_manifest(Run.tarnwick.host_script)
        return thin

    def test_06b_browsing_with_and_without_the_extension_for_the_benchmark(self):
        """Pages of 300 sub-resources and of 50 frames, answered at once and
        after 20 ms, loaded in turn in three fresh browsers of the same kind:
        one with this extension, one without any extension and one with the
        thinnest extension that does the required work; each load's time, and
        the time this extension spent in the listeners every request passes
        through while it loaded."""
        if Run.args.runs <= 1:
            self.skipTest("only with --runs, for the benchmark")
        kind = Run.args.browser
        work = os.path.join(Run.work, "ours-browsing")
        ours = Browser(kind, work, Run.port, build_extension(kind, work))
        plain = Browser(kind, os.path.join(Run.work, "plain"), Run.port, None)
        thin = self.thin_browser("thin-browsing")
        # The extension's browser has a driver of its own, which reads the
        # listeners' times; the test's browser keeps the shared one.
        driver = Driver(Run.state, Run.state.next_browser(current=False))
        driver.browser = ours
        loaders = {}
        listener_ms, totals = [], []

        def spent(i):
            time.sleep(0.6)  # the copy keeps its totals once the requests pause
            totals.append(sum(t["ms"] for t in driver("listenerTimes").values()))
            if i >= 0 and len(totals) > 1:
                listener_ms.append(round(totals[-1] - totals[-2], 2))

        try:
            ours.start(driver.number)
            driver("hello", timeout=90)
            plain.start(driver=False)
            thin.start(driver=False)
            loaders = {"with": ours.loader(), "without": plain.loader(), "thinnest": thin.loader()}
            figures = browsing_figures(self.base, loaders, Run.args.loads, after_round=spent,
                                       each=lambda: {"listener_ms": listener_ms.copy()}, reset=listener_ms.clear)
        finally:
            for loader in loaders.values():
                loader.close()
            for browser in (ours, plain, thin):
                browser.stop()
        Run.figures["browsing"] = figures

    def test_07_the_extensions_own_work_per_link_makes_a_well_formed_request(self):
        m = self.run_op("measure", url=f"{self.base}/files/big.zip", pageUrl=f"{self.base}/page", runs=50)
        Run.figures["extension_work_median_ms"] = round(m["median"], 2)
        Run.figures["extension_work_max_ms"] = round(m["max"], 2)
        self.check("the measured request is well formed", m["request"].startswith("QAVQueue Parameter File%0D%0A"), m)

    def test_08_without_the_hosts_manifest_the_browser_keeps_the_download_and_says_why(self):
        os.remove(self.browser.manifest_path)
        try:
            with self.page(f"{self.base}/page?click=1&link=/files/nobridge.zip"):
                whole = os.path.join(self.browser.downloads, "nobridge.zip")
                self.check("without the bridge the browser downloads the whole file itself",
                           wait_for(lambda: os.path.exists(whole) and os.path.getsize(whole) == ZIP_SIZE
                                    and not [f for f in self.browser.files() if f.endswith(".part")], 40),
                           (self.browser.files(), [d for d in self.run_op("downloads") if "nobridge" in d["url"]]))
                n = self.run_op("notifications")
                # Headless Firefox has no alert service: a notification is
                # closed as soon as it is made, so there it counts once made.
                self.check("a notification says the bridge is missing",
                           "qav-bridge-problem" in n["ids"]
                           or (Run.args.browser == "firefox" and n["made"] == "qav-bridge-problem"), n)
                badge = self.run_op("badge")
                self.check("the badge shows the problem", badge["text"] == "!", badge)
                h = self.history()
                self.check("the options page's list says how each link ended, keeping host and file name only",
                           h and h[0]["outcome"] == "left to the browser" and h[0]["address"].endswith("/…/nobridge.zip")
                           and any(e["outcome"] == "handed over" and e["address"].endswith(".zip") for e in h), h[:3])
                self.check("the list keeps no cookies", "abc123" not in json.dumps(h))
                self.check("no dialog was shown by the host", not os.path.exists(Run.tarnwick.desktop_record))
                shown = self.run_op("popupPage")
                self.run_op("close", tabId=shown["tabId"])
                self.check("the popup says the bridge is not registered with the browser, and what to do",
                           "not registered" in shown["bridge"] and "qavsetup register" in shown["bridge"], shown["bridge"])
        finally:
            self.browser.write_host_manifest(Run.tarnwick.host_script)

    # ---- every download ends in exactly one place, with what the browser sent ----

    def expect_left_to_the_browser(self, name, when, listed, as_listed):
        """A page's click on /files/NAME.zip: the browser downloads the whole
        file itself, nothing of it reaches the queue manager, and the newest
        entry of the list is that download, as AS_LISTED expects."""
        with self.page(f"{self.base}/page?click=1&link=/files/{name}.zip"):
            self.check(f"{when} the browser downloads the whole file itself",
                       wait_for(lambda: self.whole(f"{name}.zip"), 60),
                       (self.browser.files(), [d for d in self.run_op("downloads") if name in d["url"]]))
            self.check("nothing of it reached the queue manager", not self.queued(f"/files/{name}.zip"))
            h = self.history()
            self.check(listed, h and h[0]["address"].endswith(f"{name}.zip") and as_listed(h[0]), h[:1])

    def test_10_with_no_queue_add_program_the_browser_downloads_the_whole_file(self):
        queueadd = os.path.join(Run.tarnwick.install, "qavqueueaddurl.exe")
        os.rename(queueadd, queueadd + ".away")
        try:
            self.expect_left_to_the_browser("noqueueadd", "with no queue-add program",
                                            "the list says Tarnwick is not installed",
                                            lambda h: "not installed" in h["why"])
            shown = self.run_op("popupPage")
            self.run_op("close", tabId=shown["tabId"])
            self.check("the popup says Tarnwick is not installed, and what to do",
                       "not installed" in shown["bridge"] and "Install Tarnwick" in shown["bridge"], shown["bridge"])
        finally:
            os.rename(queueadd + ".away", queueadd)

    def test_11_a_host_that_starts_late_delivers_while_the_download_stays_held(self):
        late = os.path.join(Run.work, "host-late.sh")
        with open(late, "w") as f:
            f.write(f"#!/bin/sh\nsleep 13\nexec '{Run.tarnwick.host_script}' \"$@\"\n")
        os.chmod(late, 0o755)
        self.browser.write_host_manifest(late)
        try:
            with self.page(f"{self.base}/page?click=1&link=/files/late.zip"):
                badge = wait_for(lambda: self.run_op("badge")["text"] == "…", 12, step=0.5)
                self.check("after a few seconds the badge shows a hand-over waiting", badge, self.run_op("badge"))
                waiting = self.run_op("waiting")["waiting"]
                self.check("the options page lists it as waiting", any("late.zip" in w["url"] for w in waiting), waiting)
                self.check("the late host's link reaches the queue manager",
                           wait_for(lambda: self.queued("/files/late.zip"), 60))
                self.check("and the browser gives nothing back: no file, no download left",
                           wait_for(lambda: not unfinished(Run.driver, "/files/late.zip"), 20)
                           and not self.whole("late.zip") and not [f for f in self.browser.files() if f.startswith("late")],
                           self.browser.files())
        finally:
            self.browser.write_host_manifest(Run.tarnwick.host_script)

    def test_12_six_downloads_at_once_each_end_in_exactly_one_place(self):
        with self.page(f"{self.base}/six"):
            names = [f"six{i}.zip" for i in range(1, 7)]

            def places():
                return {n: (bool(self.queued("/files/" + n)), self.whole(n)) for n in names}

            wait_for(lambda: all(q or f for q, f in places().values()), 90, step=0.5)
            self.check("each of six downloads at once ends in exactly one place, and stays there",
                       stays(lambda: all(q != f for q, f in places().values()), 2), places())
            self.check("and the browser holds no unfinished download", not unfinished(Run.driver, "/files/six"),
                       unfinished(Run.driver, "/files/six"))

    def test_13_a_cross_site_link_without_referrer_files_exactly_the_cookies_the_browser_sent(self):
        other = f"http://localhost:{Run.port}"
        with self.page(f"{other}/setcookies"):
            pass
        with self.page(f"{self.base}/page?click=1&rel=noreferrer&link=" + urllib.parse.quote(f"{other}/files/cross.zip")):
            self.check("the cross-site link reaches the queue manager", wait_for(lambda: self.queued("/files/cross.zip"), 40))
            sent = Run.state.cookie_headers.get("/files/cross.zip", "")
            self.check("the browser sent that host no SameSite=Strict cookie", "strict=" not in sent and "plain=p1" in sent,
                       sent)
            folder = Run.tarnwick.cookie_folder
            cookie_files = [f for f in os.listdir(folder) if f.lower().startswith("localhost")]
            content = open(os.path.join(folder, cookie_files[0]), "rb").read() if cookie_files else b""
            self.check("the cookie file holds exactly the cookies the browser sent with the request",
                       content == sent.encode() + b"\r\n", f"{content!r} != {sent!r}")

    def test_14_a_private_windows_download_leaves_nothing_in_storage_local(self):
        try:
            for allowed in (False, True):
                with self.subTest(allowed=allowed):
                    self._private_download(allowed)
        finally:
            self.run_op("settings", changes={"privateWindows": False})

    def _private_download(self, allowed):
        name = f"private{int(allowed)}.zip"
        self.run_op("settings", changes={"privateWindows": allowed})
        win = self.run_op("openPrivate", url=f"{self.base}/page?click=1&link=/files/{name}")
        try:
            if allowed:
                self.check("a private window's download is handed over where allowed",
                           wait_for(lambda: self.queued("/files/" + name), 40))
            else:
                # Headless Chromium ends an incognito download by itself; what
                # counts is that the bridge left it in the browser's list.
                kept = wait_for(lambda: [d for d in self.run_op("downloads")
                                         if name in d["url"] and d["state"] != "in_progress"] or self.whole(name), 60)
                self.check("a private window's download stays with the browser by default",
                           kept and not self.queued(name),
                           (self.browser.files(), [d for d in self.run_op("downloads") if name in d["url"]]))
            in_session = wait_for(lambda: name in json.dumps(self.run_op("storage", area="session")), 10)
            local = json.dumps(self.run_op("storage", area="local"))
            self.check(f"nothing of it in storage.local ({'handed over' if allowed else 'left'})", name not in local,
                       local[:400])
            self.check("its entry in the list lives in storage.session only", in_session)
        finally:
            self.run_op("closeWindow", windowId=win["windowId"])

    def test_15_a_queue_manager_whose_pipe_cannot_be_reached_leaves_the_whole_file_in_the_browser(self):
        # The queue manager's window is there, its pipe is not: the
        # queue-add program cannot hand the link on, the host says so, and
        # the extension gives the download back.
        tarnwick = Run.tarnwick
        tarnwick.stop_queue_manager()
        try:
            self.check("a queue manager without its pipe runs", tarnwick.start_queue_manager("--pipe", "NotTheQueuePipe"))
            self.expect_left_to_the_browser("unreachable", "with the queue manager's pipe out of reach",
                                            "the list says the queue manager did not take it",
                                            lambda h: h["outcome"] == "left to the browser"
                                            and "queue manager did not take" in h["why"])
        finally:
            tarnwick.stop_queue_manager()
            tarnwick.start_queue_manager()

    def test_16_a_downloads_own_request_not_another_tabs_fetch_of_its_address(self):
        # The download's request carries sid=USER; another tab of the site
        # fetches the same address without credentials (and, in Firefox, with
        # a user agent of its own) after that request and before the download
        # is reported.
        state = Run.state
        state.own_request.clear()
        state.other_fetch.clear()
        with self.page(f"{self.base}/omitter"), self.page(f"{self.base}/ownpage"):
            self.check("the download reaches the queue manager", wait_for(lambda: self.queued("/slow/own.zip"), 40))
            self.check("the other tab's fetch went out between the download's request and its report",
                       state.other_fetch.is_set())
            sent = state.cookie_headers.get("/slow/own.zip", "")
            folder = Run.tarnwick.cookie_folder
            content = open(os.path.join(folder, "127.0.0.1.dat"), "rb").read() if os.path.exists(os.path.join(folder, "127.0.0.1.dat")) else b""
            self.check("the cookie file holds the download's own request's cookies",
                       "sid=USER" in sent and content == sent.encode() + b"\r\n", f"{content!r} != {sent!r}")
            tag = "FF" if Run.args.browser == "firefox" else "CR"
            agent = Run.tarnwick.agent(tag)
            self.check("the stored user agent is the browser's", self.user_agent in agent and "PageAgent" not in agent,
                       agent.strip()[-200:])

    def test_17_a_page_that_would_fill_storage_with_frames_leaves_the_next_download_in_one_place(self):
        before = json.dumps(self.run_op("storage", area="session"))
        with self.page(f"{self.base}/fill?frames=350&length=32768"):
            wait_for(lambda: self.queued("/files/afterfill.zip") or self.whole("afterfill.zip"), 90, step=0.5)
            self.check("the download after 350 frames of 32 KiB addresses ends in exactly one place, handed over",
                       stays(lambda: bool(self.queued("/files/afterfill.zip")) and not self.whole("afterfill.zip"), 2)
                       and not unfinished(Run.driver, "/files/afterfill.zip"),
                       (self.browser.files(), unfinished(Run.driver, "/files/afterfill"), self.queued("afterfill")))
        after = self.run_op("storage", area="session")
        self.check("the frames' requests wrote nothing to storage.session",
                   len(json.dumps(after)) < len(before) + 64 * 1024, len(json.dumps(after)) - len(before))

    def test_17b_48_pdf_frames_at_long_addresses_leave_the_next_caught_click_handed_over_once(self):
        self._pdf_frames_case("afterpdfs.zip", stop=None)

    def test_17c_48_pdf_frames_then_the_background_stopped_leave_the_next_caught_click_handed_over_once(self):
        if Run.args.browser != "chromium":
            self.skipTest("only Chromium stops its background between events (its service worker)")
        self._pdf_frames_case("afterpdfs-stopped.zip", stop=lambda: self.browser.stop_worker())

    def _pdf_frames_case(self, name, stop):
        """A page shows 48 PDFs in frames at 224 KiB addresses; where the
        extension stored anything of them, one more frame takes what room is
        left in storage.session (as a page that fills it would); the
        background stops (`stop`, where given); then a click on a caught
        file: handed over once, no file left in the browser, and nothing of
        the frames written."""
        before = json.dumps(self.run_op("storage", area="session"))
        with self.page(f"{self.base}/pdfs?frames=48&length={224 * 1024}"):
            stored = self.run_op("storage", area="session")
            records = [v for k, v in stored.items() if k.startswith("sent.") and "/pdf/" in str(v.get("url", ""))]
            if records:
                used = self.run_op("bytesInUse", area="session")["bytes"]
                each = (used - sum(len(r["url"]) for r in records)) // len(records)
                room = SESSION_QUOTA_BYTES - used - each - 100
                if room > 0:
                    with self.page(f"{self.base}/pdfs?frames=1&from=48&length={room}"):
                        pass
            if stop:
                self.check("the background stopped", stop().get("gone"))
            with self.page(f"{self.base}/page?click=1&link=/files/{name}"):
                wait_for(lambda: self.queued(f"/files/{name}") or self.whole(name), 60, step=0.5)
                self.check("the download after 48 PDF frames ends in exactly one place, handed over once",
                           stays(lambda: len(self.queued(f"/files/{name}")) == 1 and not self.whole(name), 2)
                           and not unfinished(Run.driver, f"/files/{name}"),
                           (self.browser.files(), unfinished(Run.driver, f"/files/{name}"), self.queued(name),
                            self.history()[:2]))
        after = self.run_op("storage", area="session")
        self.check("the frames' requests wrote nothing to storage.session",
                   len(json.dumps(after)) < len(before) + 64 * 1024 and not any("/pdf/" in json.dumps(v) for v in after.values()),
                   len(json.dumps(after)) - len(before))

    def test_18_a_page_of_3000_playlists_lists_at_most_100_and_the_next_download_is_handed_over_once(self):
        Run.state.playlists = 0
        with self.page(f"{self.base}/playlists?n=3000") as tab:
            self.check("the page fetched its 3,000 playlists", wait_for(lambda: Run.state.playlists >= 3000, 120, step=0.5),
                       Run.state.playlists)
            self.check("the following click is handed over", wait_for(lambda: self.queued("/files/afterplaylists.zip"), 60))
            # The last two rounds of 50 (each round's answers come in any order).
            # The background notes the answers one at a time, each as an item
            # of its own: the list may still be catching up with the page.
            newest = {f"{self.base}/pl/{i}/index.m3u8" for i in range(2900, 3000)}
            started = time.time()
            listed = wait_for(lambda: {m["url"] for m in self.run_op("media", tabId=tab["tabId"])["media"]} == newest, 60,
                              step=0.5)
            media = self.run_op("media", tabId=tab["tabId"])["media"]
            self.check("the tab's list keeps the newest 100", listed, (len(media), media[:1], media[-1:]))
            print(f"the list held the newest 100 {time.time() - started:.1f} s after the click was handed over",
                  file=sys.stderr)
            shown = self.run_op("popup", tabId=tab["tabId"], media=True)
            self.check("the popup lists at most 100", shown and 0 < shown["media"] <= 100, shown)
            self.check("and it is handed over once", stays(lambda: len(self.queued("/files/afterplaylists.zip")) == 1, 2)
                       and not self.whole("afterplaylists.zip"), self.queued("afterplaylists"))

    def test_19_the_background_stopped_while_a_host_runs_then_left_to_tarnwick_is_handed_over_once(self):
        if Run.args.browser != "chromium":
            # Firefox exempts an event page with a native message pending from
            # its idle timeout, and its devtools' "terminate" keeps it alive as
            # well: such a background is never stopped while a host runs.
            self.skipTest("Firefox never stops its event page while a native message is pending")
        self._stopped_background_case(lambda: self.browser.stop_worker())

    def _stopped_background_case(self, stop):
        """A queue manager that reads its message 7 s late keeps the host
        waiting; the background stops meanwhile, and its host's answer is
        lost; the restarted background asks, and "Leave it to Tarnwick" on
        the options page removes the download: the link arrives once, and
        nothing is left in the browser."""
        tarnwick = Run.tarnwick
        tarnwick.stop_queue_manager()
        try:
            self.check("a slow queue manager runs", tarnwick.start_queue_manager("--read-delay", "7000"))
            since = request_log_size()
            with self.page(f"{self.base}/page?click=1&link=/files/stopped.zip"):
                self.check("the download is held", wait_for(
                    lambda: [d for d in self.run_op("downloads") if "stopped.zip" in d["url"] and (d["paused"] or d["state"] == "interrupted")], 20))
                # The background stops once the link is in the queue manager's
                # pipe (a host the browser ends before that never sent it, and
                # the user's answer could not make it arrive).
                self.check("the queue-add program wrote the link to the pipe",
                           wait_for(lambda: written_to_pipe("/files/stopped.zip", since), 30))
                stop()
                asked = wait_for(lambda: [w for w in self.run_op("waiting")["waiting"] if "stopped.zip" in w["url"] and w.get("asked")], 30)
                self.check("the restarted background asks about the held download", asked, self.run_op("waiting"))
                chosen = self.run_op("chooseOnOptions", choice="tarnwick")
                self.check("the options page offered the choice", chosen["chosen"] == 1, chosen)
                self.check("the link arrives once", wait_for(lambda: self.queued("/files/stopped.zip"), 30)
                           and stays(lambda: len(self.queued("/files/stopped.zip")) == 1, 3), self.queued("stopped.zip"))
                self.check("and nothing of it is left in the browser",
                           wait_for(lambda: not [d for d in self.run_op("downloads") if "stopped.zip" in d["url"]], 20)
                           and not [f for f in self.browser.files() if f.startswith("stopped")],
                           (self.browser.files(), [d for d in self.run_op("downloads") if "stopped.zip" in d["url"]]))
        finally:
            tarnwick.stop_queue_manager()
            tarnwick.start_queue_manager()

    def test_19b_a_held_download_answered_in_the_popup_ends_where_the_answer_said(self):
        if Run.args.browser != "chromium":
            # See test_19: no background of Firefox's stops while its host
            # runs, so no held download waits for the user's answer there.
            self.skipTest("Firefox never stops its event page while a native message is pending")
        # A queue manager that reads the message 7 s late and then drops it:
        # the link never reaches it. The background stops while the host
        # waits, the restarted one asks, and the popup's "Download in the
        # browser", pressed as a user presses it, gives the download back.
        tarnwick = Run.tarnwick
        tarnwick.stop_queue_manager()
        try:
            self.check("a queue manager that drops the message runs",
                       tarnwick.start_queue_manager("--read-delay", "7000", "--drop-after-packets", "1"))
            with self.page(f"{self.base}/page?click=1&link=/files/answered.zip") as tab:
                self.check("the download is held", wait_for(
                    lambda: [d for d in self.run_op("downloads") if "answered.zip" in d["url"]
                             and (d["paused"] or d["state"] == "interrupted")], 20))
                self.browser.stop_worker()
                self.check("the restarted background asks about it", wait_for(
                    lambda: [w for w in self.run_op("waiting")["waiting"] if "answered.zip" in w["url"] and w.get("asked")], 30))
                with self.extension_page(f"src/pages/popup.html?tab={tab['tabId']}", tab["tabId"]) as popup:
                    shown = self.run_op("popupOver", url=popup["url"])
                    self.check("the popup lists the download with both answers",
                               [w["answers"] for w in shown["waiting"] if "answered.zip" in w["text"]] == [["browser", "tarnwick"]],
                               shown["waiting"])
                    audited = self.browser.audit(popup["url"], self.screenshot_path("popup-waiting", "en"), width=360)
                    self.check_for_every_user("the popup with a download waiting for an answer", audited)
                    self.browser.press(popup["url"], [{"key": "Enter"}], selector="#waiting button[data-choice=browser]")
                    self.check("the answer ends the wait", wait_for(
                        lambda: not self.run_op("popupOver", url=popup["url"])["waiting"], 15),
                        self.run_op("popupOver", url=popup["url"]))
                self.check("the download ends in the browser, whole, and not with the queue manager",
                           wait_for(lambda: self.whole("answered.zip"), 60)
                           and stays(lambda: not self.queued("/files/answered.zip"), 8),
                           (self.browser.files(), self.queued("answered.zip")))
        finally:
            tarnwick.stop_queue_manager()
            tarnwick.start_queue_manager()

    # ---- the features ------------------------------------------------------------

    def test_20_a_never_site_rule_keeps_the_sites_downloads_and_the_popup_shows_it(self):
        # A site's "never" rule (as the popup stores it) keeps its downloads
        # with the browser; the popup shows the current tab's site and rule.
        self.run_op("settings", changes={"siteRules": {"localhost": "never"}})
        try:
            before = len(messages(self.log))
            with self.page(f"http://localhost:{Run.port}/page?click=1&link=/files/never.zip") as tab:
                self.check("a site whose rule is never keeps its downloads with the browser",
                           wait_for(lambda: self.whole("never.zip"), 60) and len(messages(self.log)) == before,
                           self.browser.files())
                shown = self.run_op("popup", tabId=tab["tabId"])
                self.check("the popup shows the tab's site with its rule, in the browser's language",
                           shown and shown["site"] == "localhost" and shown["rule"] == "never"
                           and shown["label"] == "Catch downloads" and shown["dir"] == "ltr" and shown["catching"] is True,
                           shown)
        finally:
            self.run_op("settings", changes={"siteRules": {}})

    def test_21_a_page_playing_an_hls_stream_shows_one_media_entry_sent_with_its_cookies(self):
        with self.page(f"{self.base}/page?title=cookie%20page"):
            pass
        with self.page(f"{self.base}/hls") as tab:
            media = wait_for(lambda: self.run_op("media", tabId=tab["tabId"])["media"]
                             if "/hls/720/seg-3.ts" in Run.state.cookie_headers else None, 30) or []
            self.check("a page playing an HLS stream shows one media entry: its master playlist",
                       [m["url"] for m in media] == [f"{self.base}/hls/master.m3u8"] and media[0]["kind"] == "hls", media)
            self.run_op("sendMedia", tabId=tab["tabId"], url=media[0]["url"])
            self.check("sending it hands the playlist's URL to the queue manager",
                       wait_for(lambda: self.queued("/hls/master.m3u8"), 40), [m[:80] for m in messages(self.log)[-3:]])
            sent = Run.state.cookie_headers.get("/hls/master.m3u8", "")
            content = open(os.path.join(Run.tarnwick.cookie_folder, "127.0.0.1.dat"), "rb").read()
            self.check("with the cookies the browser sent for the playlist",
                       "hls=h1" in sent and content == sent.encode() + b"\r\n", f"{content!r} != {sent!r}")

    def test_22_the_picker_lists_2000_links_renders_those_in_view_and_sends_the_chosen(self):
        base = self.base
        with self.page(f"{base}/many") as tab:
            chosen = [f"{base}/files/many{i}.zip" for i in (7, 1234, 1999)]
            picked = self.run_op("picker", tabId=tab["tabId"], choose=chosen, timeout=90)
            try:
                self.check("the picker lists the page's 2,000 links, rendering only those in view",
                           "2000" in picked["listed"] and 0 < picked["rendered"] < 100, picked)
                self.check("the picker counts the three chosen", picked["chosen"].startswith("3 ") and "2000" in picked["chosen"],
                           picked)
                self.check("the picker sends the three chosen, and only them",
                           wait_for(lambda: all(self.queued(u[len(base):]) for u in chosen), 90)
                           and not self.queued("/files/many8.zip") and not self.queued("/files/many1.zip"),
                           [m[:80] for m in messages(self.log)[-5:]])
            finally:
                self.run_op("close", tabId=picked["pickerTab"])

    def bypass_keys(self):
        """The keys that keep a download in the browser in this browser, set
        where they are not the default: Firefox gives Alt+click no navigation
        of its own (it saves the link only with browser.altClickSave), so
        there the bypass is set to another key, as the options page advises.
        The case puts the default back (reset_keys)."""
        if Run.args.browser == "firefox":
            self.run_op("settings", changes={"keys": {"bypass": "ctrl+shift", "force": "alt+shift"}})
            return ["Control", "Shift"]
        return ["Alt"]

    def reset_keys(self):
        self.run_op("settings", changes={"keys": {"bypass": "alt", "force": "alt+shift"}})

    def close_tabs_of(self, fragment, but=None):
        """Every tab on an address with `fragment` (a click with Shift or Ctrl
        held may open the link in a tab or window of its own), but `but`."""
        for t in self.run_op("tabs"):
            if fragment in t["url"] and t["tabId"] != but:
                self.run_op("close", tabId=t["tabId"])

    def kept_by_keys(self, page, selector, name, keys, what):
        """A click on `selector` of `page`, a link to /files/NAME the filters
        take, with the bypass `keys` held: the file stays whole in the browser
        and nothing reaches the queue manager."""
        with self.page(page) as tab:
            self.browser.trusted_click(tab["url"], selector, keys)
            self.close_tabs_of(f"/files/{name}", but=tab["tabId"])
            self.check(f"a {'+'.join(keys)}-click on {what} leaves the file with the browser",
                       wait_for(lambda: self.whole(name), 60) and not self.queued(f"/files/{name}"),
                       (self.browser.files(), self.history()[:1]))

    def forced_by_keys(self, page, selector, name, what):
        """A click on `selector` of `page`, a link to /files/NAME the filters
        skip, with Alt+Shift held: it is handed over, and not downloaded."""
        with self.page(page) as tab:
            self.browser.trusted_click(tab["url"], selector, ["Alt", "Shift"])
            self.check(f"an Alt+Shift-click on {what} hands it over",
                       wait_for(lambda: self.queued(f"/files/{name}"), 60) and not self.whole(name),
                       (self.browser.files(), self.history()[:1]))
            wait_for(lambda: not unfinished(Run.driver, f"/files/{name}"), 20)
            self.close_tabs_of(f"/files/{name}")

    def test_23_keys_held_at_a_trusted_click_decide_that_download(self):
        # Alt keeps a link the filters take with the browser, Alt+Shift hands
        # over one they skip (Ctrl+Shift keeps it in Firefox, see bypass_keys).
        bypass = self.bypass_keys()
        try:
            self.kept_by_keys(f"{self.base}/page?link=/files/altclick.zip&title=Keys", "#dl", "altclick.zip", bypass,
                              "a caught link")
            self.forced_by_keys(f"{self.base}/page?link=/files/forced.txt&title=Keys", "#dl", "forced.txt",
                                "a link the filters skip")
        finally:
            self.reset_keys()

    def test_25_a_default_alt_click_on_a_caught_link_downloads_it_in_the_browser(self):
        # Chromium saves an Alt-clicked link itself; Firefox does not, and the
        # extension starts the browser's download of it.
        with self.page(f"{self.base}/page?link=/files/defaultalt.zip&title=Keys") as tab:
            self.browser.trusted_click(tab["url"], "#dl", ["Alt"])
            self.check("a default Alt-click on a caught link downloads it in the browser",
                       wait_for(lambda: self.whole("defaultalt.zip"), 60) and not self.queued("/files/defaultalt.zip"),
                       (self.browser.files(), self.history()[:1]))
            self.check("once", stays(lambda: len([f for f in self.browser.files() if f.startswith("defaultalt")]) == 1, 2),
                       self.browser.files())

    def test_26_a_bypass_click_on_a_link_whose_server_answers_after_3_s_gives_one_download(self):
        # Chromium saves an Alt-clicked link itself, once the server answers;
        # Firefox saves none, and the extension starts the browser's
        # download of it: either way one download, in the browser.
        path = "/slowfiles/bypassslow.zip"
        with self.page(f"{self.base}/page?link={path}&title=Keys") as tab:
            self.browser.trusted_click(tab["url"], "#dl", ["Alt"])
            self.check("the whole file is in the browser's folder", wait_for(lambda: self.whole("bypassslow.zip"), 60),
                       (self.browser.files(), self.history()[:1]))
            self.check("once, from one request, and nothing of it in Tarnwick",
                       stays(lambda: [f for f in self.browser.files() if f.startswith("bypassslow")] == ["bypassslow.zip"], 3)
                       and Run.state.requests.get(path) == 1 and not self.queued(path),
                       (self.browser.files(), Run.state.requests.get(path)))

    def test_27_a_host_that_cannot_know_leaves_the_download_held_and_asks(self):
        # A host that answers "unknown" (the queue manager may or may not
        # have read the link): the download stays held, the options page
        # lists it with both answers, and "download in the browser" leaves
        # the whole file in the browser's folder.
        unknown = os.path.join(Run.work, "host-unknown.py")
        with open(unknown, "w") as f:
            f.write("#!/usr/bin/env python3\nimport struct, sys\n"
                    "n = struct.unpack('<I', sys.stdin.buffer.read(4))[0]\nsys.stdin.buffer.read(n)\n"
                    "reply = b'{\"text\": \"OK\", \"handover\": \"unknown\"}'\n"
                    "sys.stdout.buffer.write(struct.pack('<I', len(reply)) + reply)\nsys.stdout.buffer.flush()\n")
        os.chmod(unknown, 0o755)
        self.browser.write_host_manifest(unknown)
        try:
            with self.page(f"{self.base}/page?click=1&link=/files/unknown.zip"):
                asked = wait_for(lambda: [w for w in self.run_op("waiting")["waiting"]
                                          if "unknown.zip" in w["url"] and w.get("asked")], 30)
                self.check("the download stays held and is listed with both answers",
                           asked and asked[0].get("choices") == ["browser", "tarnwick"]
                           and not self.whole("unknown.zip"), (self.run_op("waiting"), self.browser.files()))
                chosen = self.run_op("chooseOnOptions", choice="browser")
                self.check("the options page offered both answers", chosen["chosen"] == 1, chosen)
                self.check("\"download in the browser\" leaves the whole file in the browser's folder",
                           wait_for(lambda: self.whole("unknown.zip"), 60) and not self.queued("/files/unknown.zip"),
                           (self.browser.files(), [d for d in self.run_op("downloads") if "unknown.zip" in d["url"]]))
        finally:
            self.browser.write_host_manifest(Run.tarnwick.host_script)

    def test_28_a_download_held_when_the_browser_ends_is_asked_about_when_it_starts_again(self):
        # A host that never answers keeps the download held; the browser
        # ends and starts again on its profile. The held record of a normal
        # window outlives the browser: the user is asked about the download
        # (whatever the browser made of it meanwhile), and "download in the
        # browser" leaves the whole file in its folder.
        silent = os.path.join(Run.work, "host-silent.py")
        with open(silent, "w") as f:
            f.write("#!/usr/bin/env python3\nimport time\ntime.sleep(120)\n")
        os.chmod(silent, 0o755)
        self.browser.write_host_manifest(silent)
        try:
            self.run_op("open", url=f"{self.base}/page?click=1&link=/files/restarted.zip")
            self.check("the download is held", wait_for(lambda: [w for w in self.run_op("waiting")["waiting"]
                                                                if "restarted.zip" in w["url"]], 30), self.run_op("waiting"))
            before = [d for d in self.run_op("downloads") if "restarted.zip" in d["url"]]
            self.browser.stop()
            end_processes(silent)
            self.browser.write_host_manifest(Run.tarnwick.host_script)
            number = Run.state.next_browser()
            self.browser.start(number)
            try:
                Run.driver("hello", timeout=30)
            except RuntimeError:
                # Firefox started again on its profile may open its start
                # page before the extension is loaded: the driver is opened
                # afterwards, over WebDriver BiDi.
                self.browser.open_page(f"{self.browser.origin}/test/driver.html?server=http://127.0.0.1:{Run.port}/b/{number}")
                Run.driver("hello", timeout=60)
            after = [d for d in self.run_op("downloads") if "restarted.zip" in d["url"]]
            print(f"held download before the browser ended: {before}; once it started again: {after}", file=sys.stderr)
            asked = wait_for(lambda: [w for w in self.run_op("waiting")["waiting"] if "restarted.zip" in w["url"] and w.get("asked")],
                             30)
            if asked:
                self.run_op("chooseOnOptions", choice="browser")
            self.check("asked about, or already the browser's: the whole file ends in the browser's folder",
                       wait_for(lambda: self.whole("restarted.zip"), 60) and not self.queued("/files/restarted.zip"),
                       (asked, after, self.browser.files(), self.run_op("downloads")))
        finally:
            self.browser.write_host_manifest(Run.tarnwick.host_script)
    def test_29_the_keys_count_for_a_link_inside_a_shadow_root_and_for_an_svg_link(self):
        # The page's own links however they are made: inside a shadow root
        # (the click's target is the shadow host to the page) and an SVG link.
        bypass = self.bypass_keys()
        try:
            for selector, what, stem in (("#host >>> a", "a link inside a shadow root", "shadow"),
                                         ("svg a", "an SVG link", "svg")):
                self.kept_by_keys(f"{self.base}/keys?link=/files/{stem}kept.zip", selector, f"{stem}kept.zip", bypass,
                                  f"{what} the filters take")
                self.forced_by_keys(f"{self.base}/keys?link=/files/{stem}forced.txt", selector, f"{stem}forced.txt",
                                    f"{what} the filters skip")
        finally:
            self.reset_keys()

    def test_24_the_context_menu_hands_on_web_links_only(self):
        before = len(messages(self.log))
        with self.page(f"{self.base}/page?title=Menu%20page") as tab:
            for bad in ("javascript:alert(1)", "file:///etc/passwd", "data:text/plain,x", "about:blank"):
                self.run_op("menu", tabId=tab["tabId"], menuItemId="linkToQueue", linkUrl=bad)
            self.check("the context menu hands no javascript:, file:, data: or browser address on",
                       stays(lambda: len(messages(self.log)) == before, 2), messages(self.log)[before:])
            notice = self.run_op("storage", area="session").get("lastNotice") or {}
            self.check("and says it takes web links only", "web links" in notice.get("title", ""), notice)

    # ---- the pages, used as a person uses them --------------------------------------

    def test_30_a_site_rule_set_in_the_popup_with_one_click_holds_for_the_next_download(self):
        here = f"http://localhost:{Run.port}"
        try:
            with self.page(f"{here}/page?title=Rule") as tab:
                with self.extension_page(f"src/pages/popup.html?tab={tab['tabId']}", tab["tabId"]) as popup:
                    self.browser.trusted_click(popup["url"], "input[name=siteRule][value=never]", [])
                    self.check("one click on \"never catch\" saves the site's rule",
                               wait_for(lambda: self.synced().get("siteRule.localhost") == "never", 10), self.synced())
            self.expect_kept_by_the_browser("popupnever", here, "the site's next download stays with the browser")
            with self.page(f"{here}/page?title=Rule") as tab:
                with self.extension_page(f"src/pages/popup.html?tab={tab['tabId']}", tab["tabId"]) as popup:
                    self.check("the popup shows the rule", self.run_op("popupOver", url=popup["url"])["rule"] == "never")
                    # By keyboard: the arrow keys move along the choices, each
                    # saved as it is chosen, up to "as the filters say".
                    self.browser.press(popup["url"], [{"key": "ArrowUp"}, {"key": "ArrowUp"}],
                                       selector="input[name=siteRule]:checked")
                    self.check("the arrow keys set the rule back to the filters",
                               wait_for(lambda: "siteRule.localhost" not in self.synced(), 10)
                               and self.run_op("popupOver", url=popup["url"])["rule"] == "", self.synced())
            self.expect_handed_over("popupfilters", here, "the site's next download is handed over again")
        finally:
            self.run_op("settings", changes={"siteRules": {}})

    def test_31_a_site_rule_added_and_removed_on_the_options_page_holds_for_the_next_download(self):
        here = f"http://localhost:{Run.port}"
        try:
            with self.extension_page("src/pages/options.html") as options:
                # What names no site is not saved, and the field says why.
                self.browser.press(options["url"], [{"type": "co.uk"}, {"key": "Enter"}], selector="#newSite")
                said = wait_for(lambda: self.field_says(options, "co.uk"), 10)
                self.check("a bad site is refused at the field", said and said["#newSite"]["invalid"]
                           and not any(k.startswith("siteRule.") for k in self.synced()),
                           self.texts(options, "#siteRuleMessage", "#newSite"))
                # A storage for settings that is full: the field says so.
                filled = self.run_op("fillSync", fill=512)
                try:
                    self.browser.press(options["url"], [{"down": ["Control"]}, {"key": "a"}, {"up": ["Control"]},
                                                        {"type": "example.org"}, {"key": "Enter"}], selector="#newSite")
                    said = wait_for(lambda: self.field_says(options, "is full"), 10)
                    self.check("a rule the full storage refuses is said at the field",
                               said and said["#newSite"]["invalid"] and "siteRule.example.org" not in self.synced(),
                               (filled, self.texts(options, "#siteRuleMessage", "#newSite")))
                finally:
                    self.run_op("fillSync", fill=0)
                # Added by keyboard alone: the site typed, "never catch" (the
                # first choice), Enter.
                self.browser.press(options["url"], [{"down": ["Control"]}, {"key": "a"}, {"up": ["Control"]},
                                                    {"type": "localhost"}, {"key": "Enter"}], selector="#newSite")
                self.check("the rule is saved and listed", wait_for(
                    lambda: self.synced().get("siteRule.localhost") == "never"
                    and self.texts(options, "#siteRules li")["#siteRules li"]["texts"], 10),
                    (self.synced(), self.texts(options, "#siteRules li", "#siteRuleMessage")))
            self.expect_kept_by_the_browser("optionsnever", here, "the site's next download stays with the browser")
            with self.extension_page("src/pages/options.html") as options:
                self.browser.press(options["url"], [{"key": "Enter"}], selector="#siteRules li[data-site=localhost] button")
                self.check("its remove button removes the rule", wait_for(
                    lambda: "siteRule.localhost" not in self.synced()
                    and not self.texts(options, "#siteRules li")["#siteRules li"]["texts"], 10), self.synced())
            self.expect_handed_over("optionsremoved", here, "the site's next download is handed over again")
        finally:
            self.run_op("settings", changes={"siteRules": {}})

    def field_says(self, options, words):
        """The site rules' field of the options page, where its message says `words`."""
        shown = self.texts(options, "#siteRuleMessage", "#newSite")
        return shown if any(words in t for t in shown["#siteRuleMessage"]["texts"]) else None

    def test_32_keys_are_set_by_pressing_them(self):
        try:
            with self.extension_page("src/pages/options.html") as options:
                self.browser.trusted_click(options["url"], "#keysForceOff", [])
                self.check("\"Turn off\" sets no keys", wait_for(lambda: self.synced().get("keys", {}).get("force") == "off", 10),
                           self.synced())
                # Enter on the control, then Alt and Shift held together and let go.
                press_alt_shift = [{"key": "Enter"}, {"down": ["Alt", "Shift"]}, {"up": ["Shift", "Alt"]}]
                self.browser.press(options["url"], press_alt_shift, selector="#keysBypass")
                self.check("pressing Alt+Shift sets the keep-in-browser keys", wait_for(
                    lambda: self.synced().get("keys") == {"bypass": "alt+shift", "force": "off"}, 10), self.synced())
                shown = self.texts(options, "#keysBypass")["#keysBypass"]["texts"]
                self.check("the control shows them", shown == ["Alt+Shift"], shown)
                # The same keys for the other choice are refused at its control.
                self.browser.press(options["url"], press_alt_shift, selector="#keysForce")
                said = wait_for(lambda: self.texts(options, "#keysForceMessage")["#keysForceMessage"]["texts"], 10)
                self.check("keys the other choice has are refused, and the control says so",
                           said and "Alt+Shift" in said[0] and self.synced().get("keys", {}).get("force") == "off", said)
            with self.page(f"{self.base}/page?link=/files/pressedkeys.zip&title=Keys") as tab:
                self.browser.trusted_click(tab["url"], "#dl", ["Alt", "Shift"])
                self.check("an Alt+Shift-click on a caught link then leaves the file with the browser",
                           wait_for(lambda: self.whole("pressedkeys.zip"), 60) and not self.queued("/files/pressedkeys.zip"),
                           (self.browser.files(), self.history()[:1]))
                for t in self.run_op("tabs"):
                    if "/files/pressedkeys.zip" in t["url"] and t["tabId"] != tab["tabId"]:
                        self.run_op("close", tabId=t["tabId"])
        finally:
            self.run_op("settings", changes={"keys": {"bypass": "alt", "force": "alt+shift"}})

    def test_33_a_link_that_did_not_reach_tarnwick_is_downloaded_in_the_browser_from_the_popup(self):
        os.remove(self.browser.manifest_path)
        try:
            with self.page(f"{self.base}/page?title=Retry") as tab:
                why = self.run_op("sendLink", tabId=tab["tabId"], url=f"{self.base}/files/retry.zip?token=t0k3n", text="retry")["why"]
                self.check("with no host the link does not reach Tarnwick", why, why)
        finally:
            self.browser.write_host_manifest(Run.tarnwick.host_script)
        self.check("its whole address is kept in storage.session only",
                   "t0k3n" not in json.dumps(self.run_op("storage", area="local"))
                   and "t0k3n" in json.dumps(self.run_op("storage", area="session")))
        with self.page(f"{self.base}/page?title=Retry") as tab:
            with self.extension_page(f"src/pages/popup.html?tab={tab['tabId']}", tab["tabId"]) as popup:
                shown = self.run_op("popupOver", url=popup["url"])
                offered = [r for r in shown["recent"] if "retry.zip" in r["text"] and r["retry"]]
                self.check("the popup says the bridge is not registered and offers the link to the browser",
                           "not registered" in shown["bridge"] and offered, shown)
                # With the host back, the browser's download of it is not
                # handed over: it is the extension's own.
                self.browser.press(popup["url"], [{"key": "Enter"}], selector=f"button[data-retry='{offered[0]['retry']}']")
                self.check("the browser downloads the whole file, once, and nothing reaches the queue manager",
                           wait_for(lambda: self.whole("retry.zip"), 60)
                           and stays(lambda: not self.queued("/files/retry.zip")
                                     and [f for f in self.browser.files() if f.startswith("retry")] == ["retry.zip"], 2),
                           (self.browser.files(), self.queued("retry.zip")))
                shown = self.run_op("popupOver", url=popup["url"])
                self.check("and the popup no longer offers it", not [r for r in shown["recent"] if r["retry"]], shown["recent"])
    def test_34_a_queue_manager_that_reads_late_gets_the_link_once_and_one_that_never_reads_is_asked_about(self):
        # The stand-in queue manager serves each connection as the link's
        # address asks (--modes): "/qm-late-5000/" reads the message 5 s
        # after accepting it; "/qm-hold-unread/" leaves it unread until a file
        # tells it to read or drop it. The first ends in Tarnwick alone; the
        # second is not known to have reached Tarnwick, so the download stays
        # held and the user is asked.
        Run.tarnwick.stop_queue_manager()
        self.check("the queue manager starts again, serving each link as it asks",
                   Run.tarnwick.start_queue_manager("--modes"))
        late, never = "/files/qm-late-5000/readlate.zip", "/files/qm-hold-unread/neverread.zip"
        try:
            with self.page(f"{self.base}/page?click=1&link={late}"):
                self.check("a queue manager that reads 5 s late gets the link exactly once, and the browser keeps no file",
                           wait_for(lambda: self.queued(late), 40)
                           and stays(lambda: len(self.queued(late)) == 1 and not self.whole("readlate.zip"), 3),
                           (self.queued(late), self.browser.files(), self.history()[:1]))
            with self.page(f"{self.base}/page?click=1&link={never}"):
                asked = wait_for(lambda: [w for w in self.run_op("waiting")["waiting"]
                                          if "neverread.zip" in w["url"] and w.get("asked")], 60)
                self.check("a queue manager that never reads: the download stays held and is listed with both answers",
                           asked and asked[0].get("choices") == ["browser", "tarnwick"] and not self.whole("neverread.zip"),
                           (self.run_op("waiting"), self.browser.files()))
                chosen = self.run_op("chooseOnOptions", choice="browser")
                self.check("the options page offered both answers", chosen["chosen"] == 1, chosen)
                self.check("\"keep it in the browser\" leaves the whole file in the browser's folder",
                           wait_for(lambda: self.whole("neverread.zip"), 60),
                           (self.browser.files(), [d for d in self.run_op("downloads") if "neverread.zip" in d["url"]]))
        finally:
            # The message left unread goes unread: it never reaches Tarnwick.
            open(os.path.join(Run.tarnwick.log, "hold-unread.drop"), "w").close()
            Run.tarnwick.stop_queue_manager()
            Run.tarnwick.start_queue_manager()
        self.check("the link the user kept in the browser never reached Tarnwick", not self.queued(never), self.queued(never))



# Where each browser reads an administrator's policies on this system.
CHROMIUM_POLICY = "/etc/chromium/policies/managed/qav-bridge-test.json"
FIREFOX_POLICY = "/usr/lib/firefox-esr/distribution/policies.json"


class PolicyFile:
    """Writes a policy file for the test and puts back what was there."""

    def __init__(self, path, content):
        self.path = path
        self.before = open(path, "rb").read() if os.path.exists(path) else None
        self.made_dirs = []
        d = os.path.dirname(path)
        while not os.path.isdir(d):
            self.made_dirs.insert(0, d)
            d = os.path.dirname(d)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(content, f)

    def restore(self):
        if self.before is None:
            if os.path.exists(self.path):
                os.remove(self.path)
            for d in reversed(self.made_dirs):
                if os.path.isdir(d) and not os.listdir(d):
                    os.rmdir(d)
        else:
            with open(self.path, "wb") as f:
                f.write(self.before)




class ManagedCase(BrowserCase):
    """A browser of its own whose administrator set `managed` for the
    extension (Chromium's policy folder, Firefox's policies.json), put back
    as it was found afterwards."""
    managed = {}
    folder = "managed"
    policy = None

    @classmethod
    def setUpClass(cls):
        if Run.args.browser == "chromium":
            cls.policy = PolicyFile(CHROMIUM_POLICY, {"3rdparty": {"extensions": {IDS["chromium"]["id"]: cls.managed}}})
        else:
            cls.policy = PolicyFile(FIREFOX_POLICY,
                                    {"policies": {"3rdparty": {"Extensions": {IDS["firefox"]["id"]: cls.managed}}}})
        try:
            cls.start_browser(os.path.join(Run.work, cls.folder))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if cls.policy:
                cls.policy.restore()
                if (open(cls.policy.path, "rb").read() if os.path.exists(cls.policy.path) else None) != cls.policy.before:
                    raise AssertionError(f"{cls.policy.path} is not as the test found it")


class AnOrganisationsSettings(ManagedCase):
    """A browser whose administrator set "sites never caught"."""
    managed = {"excludedSites": ["localhost"], "catching": False}

    def test_the_options_page_shows_the_organisations_site_read_only(self):
        field = self.run_op("optionsField", id="excludedSites")
        self.check("the options page shows the organisation's site, read-only, as set by the organisation",
                   field and field["value"] == "localhost" and field["disabled"] and "organisation" in field["note"], field)

    def test_catching_off_by_the_organisation_holds_against_the_force_keys_and_the_popup_says_so(self):
        with self.page(f"{self.base}/page?link=/files/managedforce.zip&title=Keys") as tab:
            self.browser.trusted_click(tab["url"], "#dl", ["Alt", "Shift"])
            self.check("an Alt+Shift-click leaves the file with the browser",
                       wait_for(lambda: self.whole("managedforce.zip"), 60) and not self.queued("/files/managedforce.zip"),
                       (self.browser.files(), self.history()[:1]))
            for t in self.run_op("tabs"):
                if "/files/managedforce.zip" in t["url"] and t["tabId"] != tab["tabId"]:
                    self.run_op("close", tabId=t["tabId"])
            shown = self.run_op("popup", tabId=tab["tabId"])
            self.check("the popup shows catching as set by the organisation",
                       shown and shown["catching"] is False and shown["catchingDisabled"] and shown["catchingManaged"], shown)

    def test_the_pages_show_what_the_organisation_set_locked_and_pass_the_checks(self):
        with self.page(f"http://localhost:{Run.port}/page?title=Managed") as tab:
            with self.extension_page(f"src/pages/popup.html?tab={tab['tabId']}", tab["tabId"]) as popup:
                shown = self.run_op("popupOver", url=popup["url"])
                said = self.texts(popup, "#siteLocked")["#siteLocked"]["texts"]
                self.check("the popup shows the site never caught, locked, as the organisation set it",
                           shown["rule"] == "never" and shown["ruleLocked"] and said and "organisation" in said[0], (shown, said))
                self.check_for_every_user("the popup with what the organisation set", self.browser.audit(
                    popup["url"], self.screenshot_path("popup-managed", "en"), width=360))
        with self.extension_page("src/pages/options.html") as options:
            self.check_for_every_user("the options page with what the organisation set", self.browser.audit(
                options["url"], self.screenshot_path("options-managed", "en")))

    def test_a_download_from_a_site_the_organisation_excluded_stays_with_the_browser(self):
        before = len(messages(Run.tarnwick.log))
        with self.page(f"http://localhost:{Run.port}/page?click=1&link=/files/managed.zip"):
            self.check("the download stays with the browser", wait_for(lambda: self.whole("managed.zip"), 60),
                       self.browser.files())
        self.check("nothing of it reached the queue manager", len(messages(Run.tarnwick.log)) == before,
                   messages(Run.tarnwick.log)[before:])


class AnOrganisationsFileTypesAndSize(ManagedCase):
    """A browser whose administrator set the file types caught (.iso only)
    and the smallest download caught (100 MiB): neither the force keys nor
    a site's "always" rule take a 2 MiB .zip, nor a 2 MiB .iso."""
    managed = {"fileTypes": ["iso"], "minSizeMiB": 100}
    folder = "managed-types"

    def stays_with_the_browser(self, name, how):
        self.check(f"{how}: {name} stays with the browser",
                   wait_for(lambda: self.whole(name), 60) and stays(lambda: not self.queued(f"/files/{name}"), 1),
                   (self.browser.files(), self.history()[:1]))
        for t in self.run_op("tabs"):
            if f"/files/{name}" in t["url"]:
                self.run_op("close", tabId=t["tabId"])

    def test_the_force_keys_do_not_override_them(self):
        for name in ("orgforce.zip", "orgforce.iso"):
            with self.page(f"{self.base}/page?link=/files/{name}&title=Keys") as tab:
                self.browser.trusted_click(tab["url"], "#dl", ["Alt", "Shift"])
                self.stays_with_the_browser(name, "an Alt+Shift-click")

    def test_a_sites_always_rule_does_not_override_them(self):
        self.run_op("settings", changes={"siteRules": {"localhost": "always"}})
        try:
            for name in ("orgalways.zip", "orgalways.iso"):
                with self.page(f"http://localhost:{Run.port}/page?click=1&link=/files/{name}"):
                    self.stays_with_the_browser(name, "a site whose rule is always")
        finally:
            self.run_op("settings", changes={"siteRules": {}})


class ThePagesForEveryUser(BrowserCase):
    """The popup, the options page and the link picker in English, German and
    Arabic (right to left), each in a browser of that language: in light and
    dark, axe-core finds no violation, nothing is cut off, the Tab key reaches
    every control in order with its focus ring, and a screenshot of each is
    kept (build/screenshots). The popup shows what it has to: the bridge that
    cannot be reached, a tab's media, a link to download in the browser."""

    def pages_in(self, lang, browser_lang):
        self.start_browser(os.path.join(Run.work, f"lang-{lang}"), lang=browser_lang)
        try:
            self.popup_speaks(lang)
            with self.page(f"{self.base}/hls") as media_tab, self.page(f"{self.base}/page?title=Links") as links_tab:
                self.check("the page's media is listed", wait_for(
                    lambda: self.run_op("media", tabId=media_tab["tabId"])["media"], 30))
                # A site rule, and a link sent while no host is registered: the
                # popup says the bridge cannot be reached, and offers the link
                # to the browser.
                self.run_op("settings", changes={"siteRules": {"example.org": "never"}})
                os.remove(self.browser.manifest_path)
                self.run_op("sendLink", tabId=media_tab["tabId"], url=f"{self.base}/files/audit.zip", text="audit")
                self.audit_page(f"src/pages/popup.html?tab={media_tab['tabId']}", "popup", lang, width=360)
                self.audit_page("src/pages/options.html", "options", lang)
                self.audit_page(f"src/pages/picker.html?tab={links_tab['tabId']}", "picker", lang)
        finally:
            # A Firefox with a language pack restarts itself on its profile:
            # its whole tree goes, and nothing of it may be left.
            type(self).tearDownClass()

    def popup_speaks(self, lang):
        shown = self.run_op("popupPage")
        want = json.load(open(os.path.join(ROOT, "extension", "_locales", lang, "messages.json")))["popupCatching"]["message"]
        self.check(f"the popup speaks {lang} in a {lang} browser", shown["label"] == want, shown)
        self.check(f"the popup's direction in {lang}", shown["dir"] == ("rtl" if lang == "ar" else "ltr"), shown)
        self.check(f"the popup shows catching on ({lang})", shown["catching"] is True, shown)
        os.makedirs(Run.args.screenshots, exist_ok=True)
        png = os.path.join(Run.args.screenshots, f"popup-{Run.args.browser}-{lang}.png")
        self.browser.screenshot(shown["url"], png)
        self.check(f"a screenshot of the {lang} popup is kept ({png})",
                   os.path.exists(png) and open(png, "rb").read(8) == b"\x89PNG\r\n\x1a\n")
        self.run_op("close", tabId=shown["tabId"])

    def audit_page(self, path, name, lang, width=None):
        page = self.run_op("showPage", path=path)
        try:
            if name == "popup":
                shown = self.run_op("popupOver", url=page["url"])
                self.check(f"the {lang} popup shows the bridge cannot be reached, the media and a link to download",
                           shown["bridge"] and shown["media"] == 1 and any(r["retry"] for r in shown["recent"]), shown)
            audited = self.browser.audit(page["url"], self.screenshot_path(name, lang), width=width)
            self.check_for_every_user(f"the {name} in {lang}", audited)
        finally:
            self.run_op("close", tabId=page["tabId"])

    def test_english(self):
        self.pages_in("en", "en-US")

    def test_german(self):
        self.pages_in("de", "de")

    def test_arabic(self):
        self.pages_in("ar", "ar")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="folder of the built Windows programs")
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--report", help="append the measured figures to this file (JSON lines)")
    parser.add_argument("--runs", type=int, default=1, help="timed clicks and direct frames, for the benchmark")
    parser.add_argument("--loads", type=int, default=15, help="loads of each benchmark page in each browser")
    parser.add_argument("--screenshots", default=os.path.join(ROOT, "build", "screenshots"),
                        help="where the popup's screenshots are kept")
    parser.add_argument("cases", nargs="*", help="only these cases (unittest names, e.g. TheExtension.test_15)")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    exe = "chromium" if args.browser == "chromium" else "firefox-esr"
    if not shutil.which(exe):
        print(f"{exe} is not installed", file=sys.stderr)
        return 1
    Run.args = args
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    if args.cases:
        suite = unittest.TestSuite()
        for name in args.cases:
            cls_name, _, prefix = name.partition(".")
            cls = getattr(module, cls_name)
            for test in loader.getTestCaseNames(cls):
                if test.startswith(prefix):
                    suite.addTest(cls(test))
    else:
        suite = loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    if Run.figures:
        print("figures: " + json.dumps(Run.figures))
        if args.report:
            with open(args.report, "a") as f:
                f.write(json.dumps({"browser": args.browser, **Run.figures}) + "\n")
    failed = len(result.failures) + len(result.errors)
    print(f"{args.browser}: {result.testsRun} cases, {failed} failed")
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
