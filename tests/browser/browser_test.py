#!/usr/bin/env python3
"""A real browser drives the host: headless Chromium loads the test extension,
which sends native messages to the built qavchromemsghost.exe (run under Wine
through a small script named in the host manifest of the test's own profile).
The host starts the built queue-add program, which hands the link to the
stand-in queue manager. Checks the browser's reply, the pipe message, the
cookie file and the user agent for each case. Exits non-zero on a failure."""
import argparse
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from qavtest import StandInInstallation, check, failures  # noqa: E402

HOST_NAME = "com.tarnwick.qav_test"
EXTENSION_ID = "accijpgkgbbnepognidikcokpnkpaphe"
HERE = os.path.dirname(os.path.abspath(__file__))
def cases():
    big = "".join(chr(ord("a") + i % 26) for i in range(1 << 20))
    tag = str(os.getpid())
    return [
        {"name": "latin", "url": f"https://www.bridge{tag}.com/file.zip",
         "title": "Caf\u00e9 cr\u00e8me \u00e0 la fran\u00e7aise", "cookies": "sid=1; lang=fr; SID=2",
         "cookie_file": f"bridge{tag}.com.dat", "cookie_line": "sid=2; lang=fr"},
        {"name": "cyrillic", "url": f"https://files.bridge{tag}.org/report.pdf",
         "title": "\u041e\u0442\u0447\u0451\u0442 \u0437\u0430 \u043a\u0432\u0430\u0440\u0442\u0430\u043b",
         "cookies": "token=abc", "cookie_file": f"bridge{tag}.org.dat", "cookie_line": "token=abc"},
        {"name": "japanese", "url": f"https://dl.bridge{tag}.net/a.iso",
         "title": "\u65e5\u672c\u8a9e\u306e\u30bf\u30a4\u30c8\u30eb", "cookies": "k=v",
         "cookie_file": f"bridge{tag}.net.dat", "cookie_line": "k=v"},
        {"name": "one mebibyte", "url": f"https://big.bridge{tag}.co.uk/big.bin",
         "title": big, "cookies": "big=1", "cookie_file": f"bridge{tag}.co.uk.dat", "cookie_line": "big=1"},
    ]


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def _send(self, body, kind):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path.startswith("/cases.json"):
                self._send(json.dumps(state["browser_cases"]), "application/json")
            else:
                self._send("<!doctype html><title>bridge test</title><p>bridge test page</p>", "text/html")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.path == "/result":
                state["results"].append(json.loads(body))
            elif self.path == "/done":
                state["done"].set()
            self._send("{}", "application/json")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="folder of the built Windows programs")
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium is not installed", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="qav-browser-")
    profile = os.path.join(work, "profile")
    os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
    tarnwick = StandInInstallation(work, args.bin, (
        ("standin_v3_0.exe", "qav.exe"), ("qavqueueaddurl.exe", "qavqueueaddurl.exe"),
        ("pipeserver.exe", "QAVQueueManager.exe")))
    log, cookie_folder = tarnwick.log, tarnwick.cookie_folder
    with open(os.path.join(profile, "NativeMessagingHosts", HOST_NAME + ".json"), "w") as f:
        json.dump({"name": HOST_NAME, "description": "Tarnwick bridge (test)", "path": tarnwick.host_script,
                   "type": "stdio", "allowed_origins": [f"chrome-extension://{EXTENSION_ID}/"]}, f)
    browser = None
    server = None
    all_cases = cases()
    try:
        check("stand-in queue manager started", tarnwick.ready())

        state = {"results": [], "done": threading.Event(), "browser_cases": [
            {"name": c["name"], "url": c["url"],
             "lines": ["pagetitle=" + c["title"], "cookies=FF", "agent=Mozilla/5.0 BridgeTest " + c["name"],
                       "cookielist=" + c["cookies"]]} for c in all_cases]}
        server = Server(("127.0.0.1", 0), make_handler(state))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]

        started = time.time()
        browser = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-features=DisableLoadExtensionCommandLineSwitch",
             f"--user-data-dir={profile}", f"--load-extension={os.path.join(HERE, 'extension')}",
             f"http://127.0.0.1:{port}/test.html"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "chromium.log"), "w"))
        finished = state["done"].wait(args.timeout)
        print(f"browser run: {time.time() - started:.1f} s for {len(all_cases)} requests", flush=True)
        check("the extension sent every request", finished and len(state["results"]) == len(all_cases),
              f"{len(state['results'])} results")

        results = {r["name"]: r for r in state["results"]}
        lines = []
        deadline = time.time() + 30
        while len(lines) < len(all_cases) and time.time() < deadline:
            if os.path.exists(os.path.join(log, "messages.log")):
                lines = open(os.path.join(log, "messages.log")).read().splitlines()
            time.sleep(0.1)
        received = {}
        for line in lines:
            conn, index, size, digest = line.split()
            received[digest] = int(size)
        for c in all_cases:
            r = results.get(c["name"], {})
            check(f"{c['name']}: browser got {{\"text\": \"OK\", \"handover\": \"started\"}}",
                  r.get("reply") == {"text": "OK", "handover": "started"}, repr(r)[:200])
            expected = ("ADDURL:" + c["url"] + "[<{(" + c["title"] + ")}>]").encode("utf-8")
            digest = hashlib.md5(expected).hexdigest()
            check(f"{c['name']}: queue manager received the ADDURL message ({len(expected)} bytes)",
                  received.get(digest) == len(expected), f"received {sorted(received.values())}")
            cookie_path = os.path.join(cookie_folder, c["cookie_file"])
            content = open(cookie_path, "rb").read() if os.path.exists(cookie_path) else None
            check(f"{c['name']}: cookie file {c['cookie_file']}", content == (c["cookie_line"] + "\r\n").encode(),
                  repr(content))
            if content is not None:
                os.remove(cookie_path)
        agent = tarnwick.agent("FF")
        check("user agent filed under QAVAgentFF", "Mozilla/5.0 BridgeTest" in agent, agent.strip()[-120:])
        check("no dialog was shown", not os.path.exists(tarnwick.desktop_record))
    finally:
        if browser:
            browser.terminate()
            try:
                browser.wait(15)
            except subprocess.TimeoutExpired:
                browser.kill()
        if server:
            server.shutdown()
        tarnwick.stop()
        if os.environ.get("QAV_KEEP"): print("kept", work)
        else: shutil.rmtree(work, ignore_errors=True)
    print(f"{len(all_cases) * 3 + 3 - len(failures)} checks passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
