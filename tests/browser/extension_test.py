#!/usr/bin/env python3
"""The bridge's own extension in a real browser (headless Chromium or Firefox
ESR), driving the built host under Wine with the built queue-add program and
the stand-in queue manager.

The browser gets a fresh profile, HOME and download folder of the test's
own, and loads the built extension with a small driver page added (the
driver takes commands from this script's loopback server and runs them with
the extension's own modules). The host's manifest names a script that runs
the host under Wine. Cases: a page that sets cookies and clicks a link to a
2 MiB .zip; a hostile title; a blob: download; an excluded site; each
context-menu entry; and the host's manifest removed. Exits non-zero on a
failure; ends every process it started."""
import argparse
import concurrent.futures
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from qavtest import StandInInstallation, check, failures, messages, wait_for  # noqa: E402
IDS = json.load(open(os.path.join(ROOT, "extension", "contract.json")))
HOST_NAME = IDS["host"]
ZIP_SIZE = 2 * 1024 * 1024
# The title a page controls: a made-up request line, a quote and a '<'.
HOSTILE_TITLE = 'Report "Q3" <final> %0D%0Acookielist=evil'
# What the user sees of it once it went through the bridge: one title line.
HOSTILE_TITLE_SENT = "Report \u201dQ3\u201d \u2039final> %0d%0acookielist=evil"

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a browser that cancels a download resets its connection


class State:
    def __init__(self):
        self.commands = queue.Queue()
        self.results = {}
        self.result_ready = threading.Condition()
        self.seq = 0
        self.cookie_headers = {}  # path -> the Cookie header the browser sent
        self.clicks = {}  # path -> time the page asked for it


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def _send(self, body, kind, headers=()):
            data = body if isinstance(body, bytes) else body.encode()
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlparse(self.path)
            q = dict(urllib.parse.parse_qsl(url.query))
            if url.path == "/next":
                try:
                    command = state.commands.get(timeout=20)
                except queue.Empty:
                    command = {"op": "idle"}
                self._send(json.dumps(command), "application/json", [("Cache-Control", "no-store")])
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
            elif url.path.startswith("/files/"):
                state.cookie_headers[url.path] = self.headers.get("Cookie", "")
                state.clicks.setdefault(url.path, time.time())
                # Sent in slices over about two seconds, as a real download
                # arrives: the bridge must hold it before it is complete.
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
            else:
                self._send("<!doctype html><title>bridge test</title>", "text/html")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.path == "/result":
                r = json.loads(body)
                with state.result_ready:
                    state.results[r["seq"]] = r
                    state.result_ready.notify_all()
            self._send("{}", "application/json")

    return Handler


def run(state, op, timeout=60, **args):
    """Runs one command in the driver page and returns its value."""
    state.seq += 1
    seq = state.seq
    state.commands.put({"op": op, "seq": seq, **args})
    with state.result_ready:
        state.result_ready.wait_for(lambda: seq in state.results, timeout)
    r = state.results.pop(seq, None)
    if r is None:
        raise RuntimeError(f"driver gave no answer to {op} within {timeout} s")
    if not r["ok"]:
        raise RuntimeError(f"{op}: {r['error']}")
    return r["value"]


class Browser:
    """One browser with a profile, HOME and download folder of its own."""

    def __init__(self, kind, work, port, extension_dir, lang=None):
        self.kind, self.work, self.port, self.lang = kind, work, port, lang
        self.home = os.path.join(work, "home")
        self.profile = os.path.join(work, "profile")
        self.downloads = os.path.join(work, "downloads")
        for d in (self.home, self.profile, self.downloads):
            os.makedirs(d, exist_ok=True)
        self.extension_dir = extension_dir
        self.process = None
        if kind == "chromium":
            self.manifest_path = os.path.join(self.profile, "NativeMessagingHosts", HOST_NAME + ".json")
            self.origin = f"chrome-extension://{IDS['chromium']['id']}"
        else:
            self.manifest_path = os.path.join(self.home, ".mozilla", "native-messaging-hosts", HOST_NAME + ".json")
            self.uuid = str(uuid.uuid4())
            self.origin = f"moz-extension://{self.uuid}"

    def write_host_manifest(self, host_script):
        os.makedirs(os.path.dirname(self.manifest_path), exist_ok=True)
        manifest = {"name": HOST_NAME, "description": "Tarnwick bridge (test)", "path": host_script, "type": "stdio"}
        if self.kind == "chromium":
            manifest["allowed_origins"] = [self.origin + "/"]
        else:
            manifest["allowed_extensions"] = [IDS["firefox"]["id"]]
        with open(self.manifest_path, "w") as f:
            json.dump(manifest, f)

    def start(self):
        driver = f"{self.origin}/test/driver.html?server=http://127.0.0.1:{self.port}"
        env = dict(os.environ, HOME=self.home)
        log = open(os.path.join(self.work, f"{self.kind}.log"), "w")
        if self.kind == "chromium":
            os.makedirs(os.path.join(self.profile, "Default"), exist_ok=True)
            with open(os.path.join(self.profile, "Default", "Preferences"), "w") as f:
                # Downloads without asking, several from one page too; the
                # extension allowed in incognito windows.
                json.dump({"download": {"default_directory": self.downloads, "prompt_for_download": False},
                           "profile": {"exit_type": "Normal",
                                       "default_content_setting_values": {"automatic_downloads": 1}},
                           "extensions": {"settings": {IDS["chromium"]["id"]: {"incognito": True}}}}, f)
            args = [shutil.which("chromium"), "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-features=DisableLoadExtensionCommandLineSwitch",
                    f"--user-data-dir={self.profile}", f"--load-extension={self.extension_dir}",
                    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"]
            if self.lang:
                args.insert(1, f"--lang={self.lang}")
        else:
            prefs = {
                "xpinstall.signatures.required": False,
                "extensions.autoDisableScopes": 0,
                "extensions.enabledScopes": 15,
                "extensions.webextensions.uuids": json.dumps({IDS["firefox"]["id"]: self.uuid}),
                "browser.download.dir": self.downloads,
                "browser.download.folderList": 2,
                "browser.download.useDownloadDir": True,
                "browser.download.always_ask_before_handling_new_types": False,
                "browser.download.start_downloads_in_tmp_dir": False,
                "browser.shell.checkDefaultBrowser": False,
                "browser.startup.homepage_override.mstone": "ignore",
                "datareporting.policy.dataSubmissionEnabled": False,
                "toolkit.telemetry.reportingpolicy.firstRun": False,
                "app.update.enabled": False,
                "browser.safebrowsing.downloads.enabled": False,
                "browser.safebrowsing.malware.enabled": False,
                "browser.safebrowsing.phishing.enabled": False,
                "network.captive-portal-service.enabled": False,
                "network.connectivity-service.enabled": False,
                "extensions.getAddons.cache.enabled": False,
                "extensions.update.enabled": False,
                "browser.aboutwelcome.enabled": False,
                "dom.disable_open_during_load": False,
            }
            if self.lang:
                prefs["intl.locale.requested"] = self.lang
            with open(os.path.join(self.profile, "user.js"), "w") as f:
                for k, v in prefs.items():
                    f.write(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n")
            # The add-on allowed in private windows, as the user allows it.
            with open(os.path.join(self.profile, "extension-preferences.json"), "w") as f:
                json.dump({IDS["firefox"]["id"]: {"permissions": ["internal:privateBrowsingAllowed"], "origins": []}}, f)
            ext = os.path.join(self.profile, "extensions")
            os.makedirs(ext, exist_ok=True)
            xpi = os.path.join(ext, IDS["firefox"]["id"] + ".xpi")
            shutil.make_archive(xpi[:-4], "zip", self.extension_dir)
            os.rename(xpi[:-4] + ".zip", xpi)
            # WebDriver BiDi on a port of the test's, for trusted input.
            self.bidi_port = free_port()
            args = [shutil.which("firefox-esr"), "--headless", "--no-remote", "--profile", self.profile,
                    "--remote-debugging-port", str(self.bidi_port), driver]
        self.process = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        if self.kind == "chromium":
            # A start address of the extension's own is refused while the
            # extension is still loading: the driver is opened afterwards,
            # through the browser's debugging endpoint.
            port_file = os.path.join(self.profile, "DevToolsActivePort")
            wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 60)
            port = open(port_file).read().split()[0]
            self.cdp_port = port
            time.sleep(1)
            request = urllib.request.Request(f"http://127.0.0.1:{port}/json/new?{driver}", method="PUT")
            urllib.request.urlopen(request, timeout=30).read()

    def endpoint(self):
        """Where puppeteer-core reaches this browser."""
        if self.kind == "chromium":
            return f"http://127.0.0.1:{self.cdp_port}"
        return f"ws://127.0.0.1:{self.bidi_port}/session"

    def _trusted(self, what, url, **job):
        """Runs trusted.mjs on the page at `url` of this browser."""
        job = {"browser": self.kind, "endpoint": self.endpoint(), "url": url, **job}
        r = subprocess.run(["node", os.path.join(HERE, "trusted.mjs"), json.dumps(job)], capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"{what}: {r.stderr.strip()[-400:]}")

    def screenshot(self, url, path):
        self._trusted("screenshot", url, screenshot=path)

    def trusted_click(self, url, selector, keys):
        """A click on `selector` in the page at `url` with `keys` held, as a user makes it."""
        self._trusted("trusted click", url, selector=selector, keys=keys)

    def stop(self):
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(15)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def files(self):
        return sorted(f for f in os.listdir(self.downloads))


def build_extension(kind, work):
    out = os.path.join(work, "ext")
    subprocess.run(["node", os.path.join(ROOT, "extension", "build.mjs"), out], check=True, capture_output=True)
    tree = os.path.join(out, kind)
    shutil.copytree(os.path.join(HERE, "driver"), os.path.join(tree, "test"))
    # The copy records the step times of each download's decision.
    shutil.copy(os.path.join(HERE, "driver", "trace.js"), os.path.join(tree, "src", "background", "trace.js"))
    return tree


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


def held_at(log, fragment):
    """When the queue manager held the first message that holds `fragment`
    (seconds since the epoch), or None."""
    times_path, messages_path = os.path.join(log, "times.log"), os.path.join(log, "messages.log")
    if not os.path.exists(times_path) or not os.path.exists(messages_path):
        return None
    times = {tuple(l.split()[:2]): int(l.split()[2]) for l in open(times_path).read().splitlines() if len(l.split()) == 3}
    for line in open(messages_path).read().splitlines():
        conn, index = line.split()[:2]
        body = os.path.join(log, f"msg-{conn}-{index}.bin")
        if os.path.exists(body) and fragment in open(body, "rb").read().decode("utf-8", "replace") and (conn, index) in times:
            return times[(conn, index)] / 1e7 - 11644473600  # FILETIME to Unix time
    return None


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else None


def standin_args(log, program):
    out = []
    for name in sorted(os.listdir(log)):
        if name.lower().startswith(program.lower() + ".") and name.endswith(".args"):
            out.append(open(os.path.join(log, name), encoding="utf-8").read().splitlines())
    return out


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def whole_in_folder(browser, name):
    path = os.path.join(browser.downloads, name)
    return os.path.exists(path) and os.path.getsize(path) == ZIP_SIZE


def unfinished(state, fragment):
    """The browser's downloads of `fragment` that are neither complete nor gone."""
    return [d for d in run(state, "downloads") if fragment in d["url"] and d["state"] == "in_progress"]


def hand_over_cases(state, browser, tarnwick, base, port, work):
    """Every download ends in exactly one place, with the cookies the browser
    sent: a host that hands nothing on, a host that starts late, six
    downloads at once, a cross-site link without referrer, a private window."""
    log = tarnwick.log

    def queued(fragment):
        return [m for m in messages(log) if fragment in m]

    # (a) The queue-add program missing from the installation: the host
    # says it handed nothing on, and the browser downloads the file itself.
    queueadd = os.path.join(tarnwick.install, "qavqueueaddurl.exe")
    os.rename(queueadd, queueadd + ".away")
    try:
        tab = run(state, "open", url=f"{base}/page?click=1&link=/files/noqueueadd.zip")
        check("(a) with no queue-add program the browser downloads the whole file itself",
              wait_for(lambda: whole_in_folder(browser, "noqueueadd.zip"), 60),
              (browser.files(), [d for d in run(state, "downloads") if "noqueueadd" in d["url"]]))
        check("(a) nothing of it reached the queue manager", not queued("/files/noqueueadd.zip"))
        h = run(state, "history")["history"]
        check("(a) the list says Tarnwick is not installed",
              h and h[0]["address"].endswith("noqueueadd.zip") and "not installed" in h[0]["why"], h[:1])
        run(state, "close", tabId=tab["tabId"])
    finally:
        os.rename(queueadd + ".away", queueadd)

    # (b) A host that starts 13 s late: the download stays held meanwhile,
    # the badge says so, and the file ends in one place only.
    late = os.path.join(work, "host-late.sh")
    with open(late, "w") as f:
        f.write(f"#!/bin/sh\nsleep 13\nexec '{tarnwick.host_script}' \"$@\"\n")
    os.chmod(late, 0o755)
    browser.write_host_manifest(late)
    try:
        tab = run(state, "open", url=f"{base}/page?click=1&link=/files/late.zip")
        badge = wait_for(lambda: run(state, "badge")["text"] == "…", 12, step=0.5)
        check("(b) after a few seconds the badge shows a hand-over waiting", badge, run(state, "badge"))
        waiting = run(state, "waiting")["waiting"]
        check("(b) the options page lists it as waiting", any("late.zip" in w["url"] for w in waiting), waiting)
        check("(b) the late host's link reaches the queue manager", wait_for(lambda: queued("/files/late.zip"), 60))
        check("(b) and the browser gives nothing back: no file, no download left",
              wait_for(lambda: not unfinished(state, "/files/late.zip"), 20) and not whole_in_folder(browser, "late.zip")
              and not [f for f in browser.files() if f.startswith("late")], browser.files())
        run(state, "close", tabId=tab["tabId"])
    finally:
        browser.write_host_manifest(tarnwick.host_script)

    # (c) Six links with a "download" attribute clicked at once.
    tab = run(state, "open", url=f"{base}/six")
    names = [f"six{i}.zip" for i in range(1, 7)]
    wait_for(lambda: all(queued("/files/" + n) or whole_in_folder(browser, n) for n in names), 90, step=0.5)
    time.sleep(2)
    places = {n: (bool(queued("/files/" + n)), whole_in_folder(browser, n)) for n in names}
    check("(c) each of six downloads at once ends in exactly one place",
          all(q != f for q, f in places.values()), places)
    check("(c) and the browser holds no unfinished download", not unfinished(state, "/files/six"),
          unfinished(state, "/files/six"))
    run(state, "close", tabId=tab["tabId"])

    # (d) A cross-site link with rel=noreferrer to a host whose cookies
    # include a SameSite=Strict and a Secure one.
    other = f"http://localhost:{port}"
    tab = run(state, "open", url=f"{other}/setcookies")
    run(state, "close", tabId=tab["tabId"])
    tab = run(state, "open", url=f"{base}/page?click=1&rel=noreferrer&link=" + urllib.parse.quote(f"{other}/files/cross.zip"))
    check("(d) the cross-site link reaches the queue manager", wait_for(lambda: queued("/files/cross.zip"), 40))
    sent = state.cookie_headers.get("/files/cross.zip", "")
    check("(d) the browser sent that host no SameSite=Strict cookie", "strict=" not in sent and "plain=p1" in sent, sent)
    cookie_files = [f for f in os.listdir(tarnwick.cookie_folder) if f.lower().startswith("localhost")]
    content = open(os.path.join(tarnwick.cookie_folder, cookie_files[0]), "rb").read() if cookie_files else b""
    check("(d) the cookie file holds exactly the cookies the browser sent with the request",
          content == sent.encode() + b"\r\n", f"{content!r} != {sent!r}")
    run(state, "close", tabId=tab["tabId"])

    # (e) A private window's download leaves nothing in storage.local,
    # whether the bridge takes it or leaves it to the browser.
    for allowed in (False, True):
        name = f"private{int(allowed)}.zip"
        run(state, "settings", changes={"privateWindows": allowed})
        win = run(state, "openPrivate", url=f"{base}/page?click=1&link=/files/{name}")
        if allowed:
            check("(e) a private window's download is handed over where allowed",
                  wait_for(lambda: queued("/files/" + name), 40))
        else:
            # Headless Chromium ends an incognito download by itself; what
            # counts is that the bridge left it in the browser's list.
            kept = wait_for(lambda: [d for d in run(state, "downloads") if name in d["url"] and d["state"] != "in_progress"]
                            or whole_in_folder(browser, name), 60)
            check("(e) a private window's download stays with the browser by default", kept and not queued(name),
                  (browser.files(), [d for d in run(state, "downloads") if name in d["url"]]))
        time.sleep(1)
        local = json.dumps(run(state, "storage", area="local"))
        session = json.dumps(run(state, "storage", area="session"))
        check(f"(e) nothing of it in storage.local ({'handed over' if allowed else 'left'})", name not in local, local[:400])
        check("(e) its entry in the list lives in storage.session only", name in session, session[:400])
        run(state, "closeWindow", windowId=win["windowId"])
    run(state, "settings", changes={"privateWindows": False})

    # A site's "never" rule (as the popup stores it) keeps its downloads with
    # the browser; the popup shows the current tab's site with its rule.
    run(state, "settings", changes={"siteRules": {"localhost": "never"}})
    before = len(messages(log))
    tab = run(state, "open", url=f"http://localhost:{port}/page?click=1&link=/files/never.zip")
    check("a site whose rule is never keeps its downloads with the browser",
          wait_for(lambda: whole_in_folder(browser, "never.zip"), 60) and len(messages(log)) == before, browser.files())
    shown = run(state, "popup", tabId=tab["tabId"])
    check("the popup shows the tab's site with its rule, in the browser's language",
          shown and shown["site"] == "localhost" and shown["rule"] == "never" and shown["label"] == "Catch downloads"
          and shown["dir"] == "ltr" and shown["catching"] is True, shown)
    run(state, "close", tabId=tab["tabId"])
    run(state, "settings", changes={"siteRules": {}})

    # A page that plays an HLS stream shows one media entry, its master
    # playlist; sending it hands the playlist's URL to the queue manager
    # with the cookies the browser sent for it.
    tab = run(state, "open", url=f"{base}/page?title=cookie%20page")
    run(state, "close", tabId=tab["tabId"])
    tab = run(state, "open", url=f"{base}/hls")
    media = wait_for(lambda: run(state, "media", tabId=tab["tabId"])["media"]
                     if "/hls/720/seg-3.ts" in state.cookie_headers else None, 30) or []
    check("a page playing an HLS stream shows one media entry: its master playlist",
          [m["url"] for m in media] == [f"{base}/hls/master.m3u8"] and media[0]["kind"] == "hls", media)
    if media:
        run(state, "sendMedia", tabId=tab["tabId"], url=media[0]["url"])
        check("sending it hands the playlist's URL to the queue manager",
              wait_for(lambda: queued("/hls/master.m3u8"), 40), [m[:80] for m in messages(log)[-3:]])
        sent = state.cookie_headers.get("/hls/master.m3u8", "")
        content = open(os.path.join(tarnwick.cookie_folder, "127.0.0.1.dat"), "rb").read()
        check("with the cookies the browser sent for the playlist", "hls=h1" in sent and content == sent.encode() + b"\r\n",
              f"{content!r} != {sent!r}")
    run(state, "close", tabId=tab["tabId"])

    # The link picker on a page of 2,000 links lists them all, renders only
    # the rows in view, and sends the three chosen.
    tab = run(state, "open", url=f"{base}/many")
    chosen = [f"{base}/files/many{i}.zip" for i in (7, 1234, 1999)]
    picked = run(state, "picker", tabId=tab["tabId"], choose=chosen, timeout=90)
    check("the picker lists the page's 2,000 links, rendering only those in view",
          "2000" in picked["listed"] and 0 < picked["rendered"] < 100, picked)
    check("the picker counts the three chosen", picked["chosen"].startswith("3 ") and "2000" in picked["chosen"], picked)
    check("the picker sends the three chosen, and only them",
          wait_for(lambda: all(queued(u[len(base):]) for u in chosen), 90)
          and not queued("/files/many8.zip") and not queued("/files/many1.zip"), [m[:80] for m in messages(log)[-5:]])
    run(state, "close", tabId=picked["pickerTab"])
    run(state, "close", tabId=tab["tabId"])

    # Keys held at a trusted click decide that download: Alt keeps a link the
    # filters take with the browser, Alt+Shift hands over one they skip.
    # Firefox gives Alt+click no navigation of its own (it saves the link
    # only with browser.altClickSave): there the bypass is set to another
    # key, as the options page advises.
    bypass = ["Alt"]
    if browser.kind == "firefox":
        run(state, "settings", changes={"keys": {"bypass": "ctrl+shift", "force": "alt+shift"}})
        bypass = ["Control", "Shift"]
    tab = run(state, "open", url=f"{base}/page?link=/files/altclick.zip&title=Keys")
    browser.trusted_click(tab["url"], "#dl", bypass)
    for t in run(state, "tabs"):
        if "/files/altclick.zip" in t["url"] and t["tabId"] != tab["tabId"]:
            run(state, "close", tabId=t["tabId"])
    check(f"a {'+'.join(bypass)}-click on a caught link leaves the file with the browser",
          wait_for(lambda: whole_in_folder(browser, "altclick.zip"), 60) and not queued("/files/altclick.zip"),
          (browser.files(), run(state, "history")["history"][:1]))
    run(state, "close", tabId=tab["tabId"])
    tab = run(state, "open", url=f"{base}/page?link=/files/forced.txt&title=Keys")
    browser.trusted_click(tab["url"], "#dl", ["Alt", "Shift"])
    check("an Alt+Shift-click on a link the filters skip hands it over",
          wait_for(lambda: queued("/files/forced.txt"), 60) and not whole_in_folder(browser, "forced.txt"),
          (browser.files(), run(state, "history")["history"][:1]))
    wait_for(lambda: not unfinished(state, "/files/forced.txt"), 20)
    # Shift+click may open the link in a window of its own: every tab of the
    # case goes.
    for t in run(state, "tabs"):
        if t["tabId"] == tab["tabId"] or "/files/forced.txt" in t["url"]:
            run(state, "close", tabId=t["tabId"])

    run(state, "settings", changes={"keys": {"bypass": "alt", "force": "alt+shift"}})

    # The context menu hands on web links only; others get a notice.
    before = len(messages(log))
    tab = run(state, "open", url=f"{base}/page?title=Menu%20page")
    for bad in ("javascript:alert(1)", "file:///etc/passwd", "data:text/plain,x", "about:blank"):
        run(state, "menu", tabId=tab["tabId"], menuItemId="linkToQueue", linkUrl=bad)
    time.sleep(2)
    check("the context menu hands no javascript:, file:, data: or browser address on",
          len(messages(log)) == before, messages(log)[before:])
    notice = json.loads(json.dumps(run(state, "storage", area="session"))).get("lastNotice") or {}
    check("and says it takes web links only", "web links" in notice.get("title", ""), notice)
    run(state, "close", tabId=tab["tabId"])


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


def managed_case(state, kind, work, port, tarnwick):
    """A browser whose administrator set "sites never caught": that site's
    download stays with the browser, and the options page shows the value
    as set by the organisation. Returns the browser (the caller stops it)."""
    managed = {"excludedSites": ["localhost"]}
    if kind == "chromium":
        policy = PolicyFile(CHROMIUM_POLICY, {"3rdparty": {"extensions": {IDS["chromium"]["id"]: managed}}})
    else:
        policy = PolicyFile(FIREFOX_POLICY, {"policies": {"3rdparty": {"Extensions": {IDS["firefox"]["id"]: managed}}}})
    home = os.path.join(work, "managed")
    os.makedirs(home)
    browser = Browser(kind, home, port, build_extension(kind, home))
    browser.write_host_manifest(tarnwick.host_script)
    try:
        browser.start()
        run(state, "hello", timeout=90)
        field = run(state, "optionsField", id="excludedSites")
        check("managed: the options page shows the organisation's site, read-only, as set by the organisation",
              field and field["value"] == "localhost" and field["disabled"] and "organisation" in field["note"], field)
        before = len(messages(tarnwick.log))
        tab = run(state, "open", url=f"http://localhost:{port}/page?click=1&link=/files/managed.zip")
        check("managed: a download from a site the organisation excluded stays with the browser",
              wait_for(lambda: whole_in_folder(browser, "managed.zip"), 60), browser.files())
        check("managed: nothing of it reached the queue manager", len(messages(tarnwick.log)) == before,
              messages(tarnwick.log)[before:])
        run(state, "close", tabId=tab["tabId"])
    except BaseException:
        browser.stop()
        raise
    finally:
        policy.restore()
    check("managed: the policy files are as the test found them",
          (open(policy.path, "rb").read() if os.path.exists(policy.path) else None) == policy.before)
    return browser


def language_case(state, kind, work, port, tarnwick, keep):
    """The popup in German and in Arabic (right to left), in a browser whose
    language it is, with a screenshot of each kept in `keep`. Returns the
    last browser (the caller stops it)."""
    browser = None
    for lang, locale in (("de", "de"), ("ar", "ar")):
        if browser:
            browser.stop()
        home = os.path.join(work, f"lang-{lang}")
        os.makedirs(home)
        browser = Browser(kind, home, port, build_extension(kind, home), lang=lang)
        browser.write_host_manifest(tarnwick.host_script)
        browser.start()
        run(state, "hello", timeout=90)
        shown = run(state, "popupPage")
        want = json.load(open(os.path.join(ROOT, "extension", "_locales", locale, "messages.json")))["popupCatching"]["message"]
        check(f"the popup speaks {lang} in a {lang} browser", shown["label"] == want, shown)
        check(f"the popup's direction in {lang}", shown["dir"] == ("rtl" if lang == "ar" else "ltr"), shown)
        check(f"the popup shows catching on ({lang})", shown["catching"] is True, shown)
        os.makedirs(keep, exist_ok=True)
        png = os.path.join(keep, f"popup-{kind}-{lang}.png")
        browser.screenshot(shown["url"], png)
        check(f"a screenshot of the {lang} popup is kept ({png})",
              os.path.exists(png) and open(png, "rb").read(8) == b"\x89PNG\r\n\x1a\n")
        run(state, "close", tabId=shown["tabId"])
    return browser


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="folder of the built Windows programs")
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--report", help="append the measured figures to this file (JSON lines)")
    parser.add_argument("--runs", type=int, default=1, help="timed clicks and direct frames, for the benchmark")
    parser.add_argument("--screenshots", default=os.path.join(ROOT, "build", "screenshots"),
                        help="where the popup's screenshots are kept")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    exe = "chromium" if args.browser == "chromium" else "firefox-esr"
    if not shutil.which(exe):
        print(f"{exe} is not installed", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix=f"qav-ext-{args.browser}-")
    tarnwick = StandInInstallation(work, args.bin, (
        ("standin_v3_0.exe", "qav.exe"), ("standin_v3_0.exe", "qavlinkexplorer.exe"),
        ("qavqueueaddurl.exe", "qavqueueaddurl.exe"), ("pipeserver.exe", "QAVQueueManager.exe")), standin_log=True)
    log, cookie_folder, host_script = tarnwick.log, tarnwick.cookie_folder, tarnwick.host_script
    state = State()
    server = Server(("127.0.0.1", 0), make_handler(state))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    base = f"http://127.0.0.1:{port}"
    browser = Browser(args.browser, work, port, build_extension(args.browser, work))
    browser.write_host_manifest(host_script)
    figures = {}
    try:
        check("stand-in queue manager started", tarnwick.ready())
        browser.start()
        hello = run(state, "hello", timeout=90)
        user_agent = hello["userAgent"]
        check("the extension runs in the browser", bool(user_agent), hello)

        # 1. A page sets cookies and clicks a link to a 2 MiB .zip.
        title = "Bridge test page"
        tab = run(state, "open", url=f"{base}/page?click=1&title=" + urllib.parse.quote(title))
        url = f"{base}/files/big.zip"
        got = wait_for(lambda: [m for m in messages(log) if "/files/big.zip" in m], 40)
        check("the queue manager received the link and the page title over the pipe",
              got and got[0] == f"ADDURL:{url}[<{{({title})}}>]", got)
        clicks = []
        if state.clicks.get("/files/big.zip") and held_at(log, "/files/big.zip"):
            clicks.append(held_at(log, "/files/big.zip") - state.clicks["/files/big.zip"])
        sent_header = state.cookie_headers.get("/files/big.zip", "")
        cookie_path = os.path.join(cookie_folder, "127.0.0.1.dat")
        content = open(cookie_path, "rb").read() if os.path.exists(cookie_path) else b""
        # The cookie file holds what the browser itself sent for the file,
        # in its order (the desktop's normalising keeps names and values).
        expected = sent_header.encode() + b"\r\n"
        check("the browser itself sent the site's, the files' and the strict cookie, not the images'",
              sorted(c.split("=")[0] for c in sent_header.split("; ")) == ["files", "script", "sid", "strict"],
              sent_header)
        check("the cookie file holds exactly the cookies the browser would send", content == expected,
              f"{content!r} != {expected!r}")
        tag = "FF" if args.browser == "firefox" else "CR"
        agent = tarnwick.agent(tag)
        check(f"QAVAgent{tag} holds the browser's user agent", user_agent in agent, agent.strip()[-200:])
        time.sleep(1)
        check("the browser's download folder stays empty", browser.files() == [], browser.files())
        items = run(state, "downloads")
        check("the handed-over download is erased from the browser's list",
              not [d for d in items if "/files/big.zip" in d["url"]], items)
        run(state, "close", tabId=tab["tabId"])

        # 2. A title with a made-up request line, a quote and a '<'.
        tab = run(state, "open", url=f"{base}/page?click=1&link=/files/hostile.zip&title=" +
                  urllib.parse.quote(HOSTILE_TITLE))
        got = wait_for(lambda: [m for m in messages(log) if "/files/hostile.zip" in m], 40)
        check("a hostile title arrives as one title line, as the user saw it",
              got and got[0] == f"ADDURL:{base}/files/hostile.zip[<{{({HOSTILE_TITLE_SENT})}}>]", got)
        check("no cookie list was made up", not os.path.exists(os.path.join(cookie_folder, "evil.dat")))
        run(state, "close", tabId=tab["tabId"])

        # 3. A blob: download stays with the browser.
        before = len(messages(log))
        tab = run(state, "open", url=f"{base}/blob")
        check("a blob: download stays with the browser",
              wait_for(lambda: "made-here.zip" in browser.files(), 30), browser.files())
        run(state, "close", tabId=tab["tabId"])

        # 4. A site never caught stays with the browser.
        run(state, "settings", changes={"excludedSites": ["localhost"]})
        tab = run(state, "open", url=f"http://localhost:{port}/page?click=1&link=/files/excluded.zip")
        check("a download from a site never caught stays with the browser",
              wait_for(lambda: "excluded.zip" in browser.files(), 30), browser.files())
        check("nothing of either reached the queue manager", len(messages(log)) == before, messages(log)[before:])
        run(state, "settings", changes={"excludedSites": []})
        run(state, "close", tabId=tab["tabId"])

        # 5. The context menu's handlers, with a page the user is on.
        tab = run(state, "open", url=f"{base}/page?title=Menu%20page")
        run(state, "menu", tabId=tab["tabId"], menuItemId="linkToQueue", linkUrl=f"{base}/files/menu.zip",
            linkText="Menu link")
        got = wait_for(lambda: [m for m in messages(log) if "/files/menu.zip" in m], 30)
        want = f"ADDURL:{base}/files/menu.zip[<{{(Menu link)}}>]"
        check("\"Download with Tarnwick\" queues the link with its text", got and got[0] == want, got)
        run(state, "menu", tabId=tab["tabId"], menuItemId="linkNow", linkUrl=f"{base}/files/now.zip")
        main_runs = wait_for(lambda: standin_args(log, "qav.exe"), 30)
        params = [open(os.path.join(log, n), "rb").read() for n in sorted(os.listdir(log))
                  if n.startswith("qav.exe.") and n.endswith(".param")]
        check("\"Download with Tarnwick now\" starts the main program with a parameter file",
              main_runs and params and params[-1].startswith(b"QAV Parameter File\r\n" + f"{base}/files/now.zip".encode()),
              (main_runs, params[-1][:200] if params else None))
        run(state, "menu", tabId=tab["tabId"], menuItemId="page")
        wait_for(lambda: standin_args(log, "qavlinkexplorer.exe"), 30)
        params = [open(os.path.join(log, n), "rb").read() for n in sorted(os.listdir(log))
                  if n.startswith("qavlinkexplorer.exe.") and n.endswith(".param")]
        check("\"Explore this page's links\" hands the page to the link explorer",
              params and params[-1].startswith(b"QAV Parameter File\r\n" + f"{base}/page?title=Menu%20page".encode()),
              params[-1][:200] if params else None)
        outcome = run(state, "selectAndSend", tabId=tab["tabId"], timeout=120)
        wanted = {f"{base}/files/s{i}.zip" for i in range(1, 6)}
        got = wait_for(lambda: {m[len("ADDURL:"):].split("[<{(")[0] for m in messages(log)} >= wanted, 60)
        check("\"Download the selected links\" queues each selected link", got and outcome["sent"] == 5, outcome)
        run(state, "close", tabId=tab["tabId"])

        # Timed runs for the benchmark: the click to the queue manager
        # holding the message, and the same chain started by writing the
        # frame to the host directly, as the browser would.
        for i in range(1, args.runs):
            path = f"/files/timed-{i}.zip"
            tab = run(state, "open", url=f"{base}/page?click=1&link={path}&title=Timed")
            if wait_for(lambda: held_at(log, path), 40) and path in state.clicks:
                clicks.append(held_at(log, path) - state.clicks[path])
            run(state, "close", tabId=tab["tabId"])
        if clicks:
            figures["click_to_held_ms"] = [round(c * 1000) for c in clicks]
            figures["steps_ms"] = click_steps(run(state, "traces")["traces"], state.clicks, log)
        direct = []
        for i in range(args.runs):
            path = f"/files/direct-{i}.zip"
            text = ("QAVQueue Parameter File%0D%0A" + base + path + "%0D%0Apagetitle=Timed%0D%0Acookies=" + tag +
                    "%0D%0Aagent=" + user_agent + "%0D%0Acookielist=" + sent_header).encode()
            message = b'{"text":"' + text + b'"}'
            started = time.time()
            subprocess.run([host_script], input=len(message).to_bytes(4, "little") + message, capture_output=True,
                           timeout=60)
            if wait_for(lambda: held_at(log, path), 30):
                direct.append(held_at(log, path) - started)
        if direct:
            figures["frame_to_held_ms"] = [round(d * 1000) for d in direct]

        # 100 links of a selection, from the command to the queue manager
        # holding the last, beside 100 direct chains run 4 at a time (the
        # extension starts at most 4 hosts at once).
        if args.runs > 1:
            tab = run(state, "open", url=f"{base}/hundred")
            paths = [f"/files/sel{i}.zip" for i in range(100)]
            started = time.time()
            outcome = run(state, "selectAndSend", tabId=tab["tabId"], agree=True, timeout=600)
            if outcome.get("sent") == 100 and wait_for(lambda: all(held_at(log, p) for p in paths), 120):
                figures["selection_100_ms"] = round((max(held_at(log, p) for p in paths) - started) * 1000)
            run(state, "close", tabId=tab["tabId"])

            def direct_one(path):
                text = ("QAVQueue Parameter File%0D%0A" + base + path + "%0D%0Apagetitle=a hundred links%0D%0Acookies=" +
                        tag + "%0D%0Aagent=" + user_agent + "%0D%0Acookielist=").encode()
                message = b'{"text":"' + text + b'"}'
                subprocess.run([host_script], input=len(message).to_bytes(4, "little") + message, capture_output=True,
                               timeout=120)

            paths = [f"/files/direct-sel{i}.zip" for i in range(100)]
            started = time.time()
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                list(pool.map(direct_one, paths))
            if wait_for(lambda: all(held_at(log, p) for p in paths), 120):
                figures["direct_100_ms"] = round((max(held_at(log, p) for p in paths) - started) * 1000)

        # The extension's own work per link: cookie lookup and request.
        m = run(state, "measure", url=f"{base}/files/big.zip", pageUrl=f"{base}/page", runs=50)
        figures["extension_work_median_ms"] = round(m["median"], 2)
        figures["extension_work_max_ms"] = round(m["max"], 2)
        check("the measured request is well formed", m["request"].startswith("QAVQueue Parameter File%0D%0A"), m)

        # 6. With the host's manifest removed, the browser keeps the download
        # and says why.
        os.remove(browser.manifest_path)
        tab = run(state, "open", url=f"{base}/page?click=1&link=/files/nobridge.zip")
        whole = os.path.join(browser.downloads, "nobridge.zip")
        check("without the bridge the browser downloads the whole file itself",
              wait_for(lambda: os.path.exists(whole) and os.path.getsize(whole) == ZIP_SIZE
                       and not [f for f in browser.files() if f.endswith(".part")], 40),
              (browser.files(), [d for d in run(state, "downloads") if "nobridge" in d["url"]]))
        n = run(state, "notifications")
        # Headless Firefox has no alert service: a notification is closed as
        # soon as it is made, so there it counts once the browser made it.
        check("a notification says the bridge is missing",
              "qav-bridge-problem" in n["ids"] or (args.browser == "firefox" and n["made"] == "qav-bridge-problem"), n)
        badge = run(state, "badge")
        check("the badge shows the problem", badge["text"] == "!", badge)
        h = run(state, "history")["history"]
        check("the options page's list says how each link ended, keeping host and file name only",
              h and h[0]["outcome"] == "left to the browser" and h[0]["address"].endswith("/…/nobridge.zip")
              and any(e["outcome"] == "handed over" and e["address"].endswith(".zip") for e in h), h[:3])
        check("the list keeps no cookies", "abc123" not in json.dumps(h))
        check("no dialog was shown by the host", not os.path.exists(tarnwick.desktop_record))
        browser.write_host_manifest(host_script)
        hand_over_cases(state, browser, tarnwick, base, port, work)
        browser.stop()
        browser = managed_case(state, args.browser, work, port, tarnwick)
        browser.stop()
        browser = language_case(state, args.browser, work, port, tarnwick, args.screenshots)
    except Exception as e:  # a driver that stopped answering, or a browser that did not start
        check("the run completed", False, repr(e))
    finally:
        try:
            state.commands.put({"op": "quit", "seq": 0})
        except Exception:
            pass
        browser.stop()
        server.shutdown()
        tarnwick.stop()
        if os.environ.get("QAV_KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if figures:
        print("figures: " + json.dumps(figures))
        if args.report:
            with open(args.report, "a") as f:
                f.write(json.dumps({"browser": args.browser, **figures}) + "\n")
    print(f"{args.browser}: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
