"""What the browser tests and the soak share: a browser with a profile, HOME
and download folder of its own that loads the built extension with the
driver page added (the driver takes commands from the test's loopback
server and runs them with the extension's own modules and the browser's
API), the driver's side of that server, trusted input through
puppeteer-core (trusted.mjs), and the stand-in queue manager's records read
back."""
import collections
import contextlib
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from qavtest import end_processes, wait_for  # noqa: E402

IDS = json.load(open(os.path.join(ROOT, "extension", "contract.json")))
HOST_NAME = IDS["host"]
# How much of a browser's log an error shows.
LOG_TAIL_LINES = 40

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a browser that cancels a download resets its connection



class DriverState:
    """The driver's side of the test's server: the commands waiting for each
    browser started (its driver asks with its number: a driver of a browser
    that has ended may still be waiting for one, and must not take the next
    browser's), their results, and what the driver and its pages said."""

    def __init__(self):
        self.queues = {0: queue.Queue()}
        self.current = 0
        self.results = {}
        self.result_ready = threading.Condition()
        self.seq = 0
        self.seq_lock = threading.Lock()
        self.said = collections.deque(maxlen=40)  # newest last

    @property
    def commands(self):
        return self.queues[self.current]

    def next_browser(self, current=True):
        """A new command queue, for the browser about to start; its number.
        With `current`, the shared driver's commands go to it from now on;
        otherwise only a Driver of its own number reaches it."""
        number = max(self.queues) + 1
        self.queues[number] = queue.Queue()
        if current:
            self.current = number
        return number


class DriverRoutes(http.server.BaseHTTPRequestHandler):
    """A handler of the test's server that serves the driver (/b/<n>/next,
    /said, /result); `state` is the server's DriverState. A subclass serves
    the test's own pages and calls `driver_get`/`driver_post` first."""
    protocol_version = "HTTP/1.1"
    # A response's headers and body go out at once, never held back for the
    # browser's acknowledgement of the headers.
    disable_nagle_algorithm = True
    state = None

    def log_message(self, *a):
        pass

    def _send(self, body, kind, headers=(), status=200):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def driver_get(self, path):
        """Serves a driver's wait for its browser's next command
        (/b/<n>/next); whether `path` was that."""
        if not (path.startswith("/b/") and path.endswith("/next")):
            return False
        try:
            command = self.state.queues[int(path.split("/")[2])].get(timeout=20)
        except (queue.Empty, KeyError, ValueError):
            command = {"op": "idle"}
        self._send(json.dumps(command), "application/json", [("Cache-Control", "no-store")])
        return True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path.endswith("/said"):
            self.state.said.append(body.decode(errors="replace")[:500])
        elif self.path.endswith("/result"):
            r = json.loads(body)
            with self.state.result_ready:
                self.state.results[r["seq"]] = r
                self.state.result_ready.notify_all()
        self._send("{}", "application/json")


class Driver:
    """Runs commands in the driver page of the browser in use."""

    def __init__(self, state, number=None):
        """`number`: the browser it drives; by default the current one."""
        self.state = state
        self.number = number
        self.browser = None

    def __call__(self, op, timeout=60, **args):
        """Runs one command and returns its value. A driver that does not
        answer in time is reported with what the browser and its pages said."""
        state = self.state
        with state.seq_lock:  # commands may be sent from several threads
            state.seq += 1
            seq = state.seq
        commands = state.commands if self.number is None else state.queues[self.number]
        commands.put({"op": op, "seq": seq, **args})
        with state.result_ready:
            state.result_ready.wait_for(lambda: seq in state.results, timeout)
        r = state.results.pop(seq, None)
        if r is None:
            said = self.browser.said() if self.browser else "(no browser)"
            pages = "\n".join(state.said) or "(nothing)"
            raise RuntimeError(f"driver gave no answer to {op} within {timeout} s; the driver and its pages said:\n"
                               f"{pages}\nthe browser's log ends:\n{said}")
        if not r["ok"]:
            raise RuntimeError(f"{op}: {r['error']}")
        return r["value"]


def shared_memory_problem():
    """Why the browsers could not share memory between their processes here,
    or None. Firefox keeps its shared memory in /dev/shm, which a booted
    system mounts as a tmpfs of its own; Chromium is told to use /tmp."""
    if not os.path.isdir("/dev/shm") or not os.access("/dev/shm", os.W_OK):
        return "/dev/shm is missing or not writable"
    mounts = [line.split() for line in open("/proc/self/mounts").read().splitlines()]
    if not any(len(m) > 2 and m[1] == "/dev/shm" and m[2] == "tmpfs" for m in mounts):
        return "/dev/shm is not a tmpfs of its own (mount -t tmpfs tmpfs /dev/shm)"
    return None


class Browser:
    """One browser with a profile, HOME and download folder of its own."""

    def __init__(self, kind, work, port, extension_dir, lang=None):
        """`extension_dir`: the extension it loads (under the bridge's IDs),
        or None for a browser without one."""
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

    def start(self, number=0, driver=True):
        """With `driver`, the extension's copy has the driver page, which
        takes its commands from /b/<number>/ of the test's server."""
        driver = f"{self.origin}/test/driver.html?server=http://127.0.0.1:{self.port}/b/{number}" if driver else None
        env = dict(os.environ, HOME=self.home)
        self.log_path = os.path.join(self.work, f"{self.kind}.log")
        log = open(self.log_path, "w")
        if self.kind == "chromium":
            os.makedirs(os.path.join(self.profile, "Default"), exist_ok=True)
            with open(os.path.join(self.profile, "Default", "Preferences"), "w") as f:
                # Downloads without asking, several from one page too; the
                # extension allowed in incognito windows.
                json.dump({"download": {"default_directory": self.downloads, "prompt_for_download": False},
                           "profile": {"exit_type": "Normal",
                                       "default_content_setting_values": {"automatic_downloads": 1}},
                           "extensions": {"settings": {IDS["chromium"]["id"]: {"incognito": True}}}}, f)
            # Its log goes to the test's log file; shared memory in /tmp rather
            # than /dev/shm; the driver page's timers run at their pace while
            # the pages it opens are in front of it.
            args = [shutil.which("chromium"), "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-features=DisableLoadExtensionCommandLineSwitch",
                    "--enable-logging=stderr", "--log-level=0", "--disable-dev-shm-usage",
                    "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                    f"--user-data-dir={self.profile}",
                    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank"]
            if self.extension_dir:
                args.insert(-3, f"--load-extension={self.extension_dir}")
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
                # A browser ended by a signal starts again with the pages it
                # is given, not a page offering to restore its session.
                "browser.sessionstore.resume_from_crash": False,
                "dom.disable_open_during_load": False,
                # The console messages of its pages, the extension's included,
                # go to its output, which the test keeps.
                "devtools.console.stdout.chrome": True,
                "devtools.console.stdout.content": True,
                "browser.dom.window.dump.enabled": True,
            }
            if self.lang:
                prefs["intl.locale.requested"] = self.lang
            with open(os.path.join(self.profile, "user.js"), "w") as f:
                for k, v in prefs.items():
                    f.write(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n")
            # The add-on allowed in private windows, as the user allows it.
            with open(os.path.join(self.profile, "extension-preferences.json"), "w") as f:
                json.dump({IDS["firefox"]["id"]: {"permissions": ["internal:privateBrowsingAllowed"], "origins": []}}, f)
            xpi = os.path.join(self.profile, "extensions", IDS["firefox"]["id"] + ".xpi")
            # Started again on its profile, the add-on is left as it is: a new
            # file would be an update, which closes its pages as they open.
            if self.extension_dir and not os.path.exists(xpi):
                os.makedirs(os.path.dirname(xpi), exist_ok=True)
                shutil.make_archive(xpi[:-4], "zip", self.extension_dir)
                os.rename(xpi[:-4] + ".zip", xpi)
            # WebDriver BiDi on a port of the test's, for trusted input.
            self.bidi_port = free_port()
            # System access lets the test set the theme Firefox gives pages
            # (audit.mjs), as no WebDriver BiDi command does.
            env["MOZ_REMOTE_ALLOW_SYSTEM_ACCESS"] = "1"
            args = [shutil.which("firefox-esr"), "--headless", "--no-remote", "--profile", self.profile,
                    "--remote-debugging-port", str(self.bidi_port), "--remote-allow-system-access",
                    driver or "about:blank"]
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        if os.path.exists(port_file):
            os.remove(port_file)  # the port of a run before, on the same profile
        self.process = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        if self.kind == "chromium":
            # A start address of the extension's own is refused while the
            # extension is still loading: the driver is opened afterwards,
            # through the browser's debugging endpoint.
            wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 60)
            port = open(port_file).read().split()[0]
            self.cdp_port = port
            if driver:
                time.sleep(1)
                request = urllib.request.Request(f"http://127.0.0.1:{port}/json/new?{driver}", method="PUT")
                urllib.request.urlopen(request, timeout=30).read()
        else:
            wait_for(lambda: port_open(self.bidi_port), 60)

    def endpoint(self):
        """Where puppeteer-core reaches this browser."""
        if self.kind == "chromium":
            return f"http://127.0.0.1:{self.cdp_port}"
        return f"ws://127.0.0.1:{self.bidi_port}/session"

    def _trusted(self, what, url, timeout=60, **job):
        """Runs trusted.mjs on the page at `url` of this browser."""
        job = {"browser": self.kind, "endpoint": self.endpoint(), "url": url, **job}
        try:
            r = subprocess.run(["node", os.path.join(HERE, "trusted.mjs"), json.dumps(job)], capture_output=True,
                               text=True, timeout=timeout)
        except subprocess.TimeoutExpired as late:
            # The remote protocol gave no answer in time (a busy machine): a
            # failure like any other of the job, which the caller may retry.
            said = (late.stderr or b"")
            said = (said.decode(errors="replace") if isinstance(said, bytes) else said).strip().splitlines()
            raise RuntimeError(f"{what}: no answer from the browser's remote protocol within {timeout} s"
                               + (f" (its last stage: {said[-1][:200]})" if said else " (not connected)")) from None
        if r.returncode != 0:
            lines = r.stderr.strip().splitlines()
            stages = [l for l in lines if l.startswith("trusted: +")]
            error = "\n".join(l for l in lines if not l.startswith("trusted: +"))
            raise RuntimeError(f"{what}: {error[:1200]}" + (f" (its last stage: {stages[-1][:200]})" if stages else ""))
        return json.loads(r.stdout.strip().splitlines()[-1]) if r.stdout.strip() else None

    def open_page(self, url):
        """A new tab on `url`, loaded (its load event has fired), through the
        browser's debugging endpoint."""
        return self._trusted("open", url, open=True)

    def close_page(self, url):
        self._trusted("close", url, close=True)

    def load_page(self, url):
        """Loads `url` in a new tab, closes it, and returns its load time
        (navigation start to load event, milliseconds), as the page timed it."""
        return self._trusted("load", url, load=True)["ms"]

    def loader(self):
        """One connection that loads and times many pages (see Loader)."""
        return Loader(self)

    def screenshot(self, url, path):
        self._trusted("screenshot", url, screenshot=path)

    def audit(self, url, screenshot, width=None, themes=("light", "dark"), keyboard=True):
        """The page at `url` checked for every user (audit.mjs) in each theme,
        with a screenshot of each (`screenshot`-<theme>.png)."""
        return self._trusted("audit", url, timeout=180, audit={
            "themes": list(themes), "width": width, "axeUrl": self.origin + "/test/axe.min.js",
            "screenshot": screenshot, "keyboard": keyboard})

    def press(self, url, steps, selector=None):
        """Keys pressed in the page at `url` as a person presses them, after the
        focus is put on `selector` where given: each step types text
        ({"type": ...}), presses a key ({"key": ...}), or holds keys down and
        lets them go ({"down": [...], "up": [...]})."""
        return self._trusted("press", url, press=steps, selector=selector)

    def stop_worker(self):
        """Chromium: the extension's service worker ended, as the browser ends
        an idle one."""
        return self._trusted("stop worker", "", stopWorker=self.origin + "/")

    def trusted_click(self, url, selector, keys):
        """A click on `selector` in the page at `url` with `keys` held, as a user makes it."""
        self._trusted("trusted click", url, selector=selector, keys=keys)

    def stop(self):
        """Ends the browser's whole tree: its process group, and every process
        that runs with its profile or HOME (a Firefox that restarted itself for
        a language pack is its own session leader, no longer the process the
        test started)."""
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(15)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        end_processes(self.profile, self.home)

    def said(self):
        """The tail of what the browser and its pages said (its log), without
        what Chromium says of the D-Bus it finds no session of."""
        try:
            lines = [l for l in open(self.log_path, errors="replace").read().splitlines() if "dbus" not in l.lower()]
        except (AttributeError, OSError):
            return "(no browser log)"
        return "\n".join(lines[-LOG_TAIL_LINES:]) or "(the browser's log is empty)"

    def files(self):
        return sorted(f for f in os.listdir(self.downloads))


class Loader:
    """Loads pages in new tabs of one browser and times them as load_page
    does, over one connection kept for all of them (trusted.mjs's serve
    mode): no process started and no connection made before each load, whose
    work would fall into the next load's time on this machine's two cores.
    Firefox takes one WebDriver BiDi session at a time: while a loader is
    open, no other trusted job reaches that browser."""

    def __init__(self, browser):
        job = {"browser": browser.kind, "endpoint": browser.endpoint(), "serve": True}
        self.process = subprocess.Popen(["node", os.path.join(HERE, "trusted.mjs"), json.dumps(job)], text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.process.stdout] + [self.lines.put(None)],
                         daemon=True).start()

    def load(self, url, timeout=90):
        """The load time of `url` in milliseconds (navigation start to load event)."""
        self.process.stdin.write(url + "\n")
        self.process.stdin.flush()
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            line = None
        result = json.loads(line) if line else {"error": f"no answer within {timeout} s"}
        if "ms" not in result:
            raise RuntimeError(f"load {url}: {result.get('error')} {self.process.stderr.read() if line is None else ''}")
        return result["ms"]

    def close(self):
        with contextlib.suppress(OSError):
            self.process.stdin.close()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def build_extension(kind, work):
    out = os.path.join(work, "ext")
    subprocess.run(["node", os.path.join(ROOT, "extension", "build.mjs"), out], check=True, capture_output=True)
    tree = os.path.join(out, kind)
    shutil.copytree(os.path.join(HERE, "driver"), os.path.join(tree, "test"))
    # axe-core, which the checks of the pages load into them (never shipped).
    shutil.copy(os.path.join(ROOT, "extension", "node_modules", "axe-core", "axe.min.js"), os.path.join(tree, "test"))
    # The copy records the step times of each download's decision.
    shutil.copy(os.path.join(HERE, "driver", "trace.js"), os.path.join(tree, "src", "background", "trace.js"))
    return tree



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



def port_open(port):
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

