#!/usr/bin/env python3
"""What each part of the extension costs a page, measured part by part:
fresh browsers of the same kind, each with one form of the extension, and
one without any extension, load the same pages in turn
(tests/browser/extension_test.py's browse: strict alternation load by load,
the order turning each round, warm-up rounds first). Prints a Markdown
table: each form's load time, and the median of its loads' ratios to the
same round's load of the reference form and of the browser without any
extension, with their quartiles and range.

Two sets of forms:
  keys       the content script that notes the keys held at a click
             (extension/src/content/click-keys.js) in each place and time it
             could run, and taking the extension's API as it starts or at its
             first note, against the extension without it (which is also what
             a script registered only where the user has keys switched on
             costs a user who switched them off);
  listeners  the thinnest extension (bench/thin-extension: onSendHeaders for
             a download's types, extraHeaders in Chromium) with each of the
             extension's other webRequest listeners added as it registers
             them, listening and doing nothing, against the thinnest alone;
             and the extension itself.

    python3 bench/browsing_parts.py --browser chromium --set keys [--loads 21] [--answers loopback]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import extension_test as et  # noqa: E402
from browsing_stats import paired  # noqa: E402

WITHOUT = "without any extension"

# The content script's forms: (every frame, when, the extension's API taken
# as the script starts rather than at its first note), or None for none.
SCRIPT_FORMS = {
    "no content script": None,
    "every frame, document_start, API at the start": (True, "document_start", True),
    "every frame, document_start": (True, "document_start", False),
    "top frame, document_start, API at the start": (False, "document_start", True),
    "top frame, document_start": (False, "document_start", False),
    "top frame, document_idle": (False, "document_idle", False),
}
# What a script that takes the API as it starts runs first.
API_AT_START = "void (globalThis.browser ?? globalThis.chrome).runtime;\n"

WEB = '["http://*/*", "https://*/*"]'
# Listeners added to the thinnest extension, as the extension registers them
# (extension/src/background/main.js), each doing nothing.
LISTENERS = {
    "thinnest": "",
    "+ onSendHeaders of media and fetches": (
        "api.webRequest.onSendHeaders.addListener(() => {}, { urls: " + WEB + ', types: ["media", "xmlhttprequest"] },'
        ' TAG === "FF" ? ["requestHeaders"] : ["requestHeaders", "extraHeaders"]);'),
    "+ onHeadersReceived": (
        "api.webRequest.onHeadersReceived.addListener(() => {}, { urls: " + WEB + ", types: "
        '["main_frame", "sub_frame", "media", "xmlhttprequest", "other", "object"] }, ["responseHeaders"]);'),
    "+ tabs.onUpdated": "api.tabs.onUpdated.addListener(() => {});",
}


def built_extension(work):
    """The extension as built (extension/build.mjs): {browser: its folder}."""
    out = os.path.join(work, "built")
    subprocess.run(["node", os.path.join(ROOT, "extension", "build.mjs"), out], check=True, capture_output=True)
    return {kind: os.path.join(out, kind) for kind in ("chromium", "firefox")}


def with_script_form(tree, form, out):
    """A copy of the extension at `tree` whose manifest injects its content
    script in `form`."""
    shutil.copytree(tree, out)
    path = os.path.join(out, "manifest.json")
    manifest = json.load(open(path))
    if form is None:
        manifest.pop("content_scripts", None)
    else:
        all_frames, run_at, api_at_start = form
        for script in manifest["content_scripts"]:
            script["all_frames"], script["run_at"] = all_frames, run_at
            for name in script["js"] if api_at_start else []:
                path = os.path.join(out, name)
                text = open(path).read()
                with open(path, "w") as f:
                    f.write(API_AT_START + text)
    with open(path, "w") as f:
        json.dump(manifest, f)
    return out


def thin_with(kind, code, out):
    """The thinnest extension with `code` added to its background."""
    tree = et.build_thin_extension(kind, out)
    with open(os.path.join(tree, "background.js"), "a") as f:
        f.write("\n" + code + "\n")
    return tree


def forms(kind, which, work):
    """{name: extension folder or None}, the first the reference."""
    if which == "keys":
        tree = built_extension(work)[kind]
        return {name: with_script_form(tree, form, os.path.join(work, f"ext-{i}"))
                for i, (name, form) in enumerate(SCRIPT_FORMS.items())}
    out = {name: thin_with(kind, code, os.path.join(work, f"thin-{i}")) for i, (name, code) in enumerate(LISTENERS.items())}
    out["the extension"] = built_extension(work)[kind]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=["chromium", "firefox"], required=True)
    parser.add_argument("--set", choices=["keys", "listeners"], required=True)
    parser.add_argument("--loads", type=int, default=21, help="timed loads of each page in each browser")
    parser.add_argument("--answers", choices=list(et.BROWSING_ANSWERS), default="loopback")
    parser.add_argument("--pause", type=float, default=0.5, help="seconds before each load")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix=f"qav-parts-{args.browser}-")
    server = et.Server(("127.0.0.1", 0), et.make_handler(et.State()))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    base = f"http://127.0.0.1:{port}"
    extensions = forms(args.browser, args.set, work)
    reference = next(iter(extensions))
    extensions[WITHOUT] = None
    browsers = {name: et.Browser(args.browser, os.path.join(work, f"browser-{i}"), port, tree)
                for i, (name, tree) in enumerate(extensions.items())}
    loaders = {}
    rows = []
    try:
        for browser in browsers.values():
            browser.start(driver=False)
        loaders = {name: browser.loader() for name, browser in browsers.items()}
        names = list(loaders)
        delay = et.BROWSING_ANSWERS[args.answers]
        for page in et.BROWSING_PAGES:
            before = os.getloadavg()[0]
            times = et.browse(loaders, lambda who, i: f"{base}/{page}?run={names.index(who)}-{i}&delay={delay}",
                              args.loads, pause=args.pause)
            rows.append((page, times, before, os.getloadavg()[0]))
    finally:
        for loader in loaders.values():
            loader.close()
        for browser in browsers.values():
            browser.stop()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    labels = {"busy": "300 sub-resources", "frames": "50 frames"}
    print(f"| {args.browser}, {args.answers} | page | load: median (min-max) | to {reference}: median of pairs"
          f" (quartiles; min-max) | to {WITHOUT}: median of pairs (quartiles) | load average |")
    print("|---|---|---|---|---|---|")
    for page, times, before, after in rows:
        for name in browsers:
            ms = sorted(times[name])
            to_ref, to_without = paired(times[name], times[reference]), paired(times[name], times[WITHOUT])
            print(f"| {name} | {labels[page]} | {ms[len(ms) // 2]:.0f} ms ({ms[0]:.0f}-{ms[-1]:.0f}) | "
                  f"{to_ref['median']:.3f} ({to_ref['q1']:.2f}-{to_ref['q3']:.2f}; {to_ref['min']:.2f}-{to_ref['max']:.2f}) | "
                  f"{to_without['median']:.3f} ({to_without['q1']:.2f}-{to_without['q3']:.2f}) | {before:.1f} / {after:.1f} |")
    print()
    print(f"{args.loads} timed loads of each page in each of {len(browsers)} fresh {args.browser} browsers, in turn"
          " load by load, after 3 warm-up rounds; a ratio of pairs is a load over the other browser's load of the same"
          " round. Load average: the machine's one-minute load average before and after the page's loads.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
