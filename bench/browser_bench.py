#!/usr/bin/env python3
"""The extension in real browsers, timed: from the click on a link to the
queue manager holding the message, beside the same click with the thinnest
extension that does the required work (bench/thin-extension, in a browser of
its own, clicks alternating) and the same chain started by writing the
browser's frame to the host directly; the cost of browsing with the
extension (pages loaded with it and without any, alternating); and the
extension's own work per link (the cookie lookup and the request). Runs
tests/browser/extension_test.py with timed runs for each browser and prints
Markdown tables."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from browsing_stats import paired

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def stats(values):
    v = sorted(values)
    return v[len(v) // 2], v[0], v[-1]


def cell(values, unit="ms", digits=0):
    m, lo, hi = stats(values)
    return f"{m:.{digits}f} {unit} ({lo:.{digits}f}-{hi:.{digits}f})"


def quartiles(values):
    v = sorted(values)
    return v[len(v) // 4], v[(3 * len(v)) // 4]


# Goals: a click no slower than 1.1 x the thinnest extension's; a page with
# the extension no slower than 1.05 x without it.
CLICK_GOAL = 1.10
BROWSING_GOAL = 1.05
# Loads of each browsing page in each browser: the rounds' paired ratios
# spread by about a tenth either way on this machine (their quartiles), so
# the median of 31 is known to within about 3 %.
BROWSING_LOADS = 31
# The browser tests' cases the figures come from: the first click, which
# tells the user agent and Cookie header the direct chains send, and the
# timed cases.
TIMED_CASES = ["TheExtension.test_00", "TheExtension.test_01", "TheExtension.test_06", "TheExtension.test_07"]


# The browsing goals, by browser and how the server answers: which browser
# ours is held to. In Chromium, over loopback, the thinnest extension: any
# extension that reads the Cookie header a request was sent with
# (extraHeaders) makes every request's headers cross to the browser's UI
# thread twice, whatever its listener's filter.
def browsing_limit(browser, answers):
    return "thinnest" if browser == "chromium" and answers == "loopback" else "without"


ANSWERS = {"loopback": "at once", "near": "after 20 ms"}
PAGES = {"busy": "300 sub-resources", "frames": "50 frames"}


def pairs_cell(p):
    return f"{p['median']:.3f} ({p['q1']:.2f}-{p['q3']:.2f}; {p['min']:.2f}-{p['max']:.2f})"


def browsing_table(rows):
    """The cost of browsing: each page, answered at once and after 20 ms, in
    each browser, ours beside the browser without any extension and the one
    with the thinnest extension, load by load."""
    print("| browser  | answers     | page              | ours                   | without any            | thinnest               "
          "| ours / without: pairs' median (quartiles; range) | thinnest / without | ours / thinnest: pairs' median (quartiles; range) "
          "| listeners' time a load | load average | goal                | met |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
    loads = 0
    for f in rows:
        for answers, label in ANSWERS.items():
            for page, page_label in PAGES.items():
                b = ((f.get("browsing") or {}).get(answers) or {}).get(page)
                limit = browsing_limit(f["browser"], answers)
                goal = f"<= {BROWSING_GOAL:.2f} x {limit}"
                if not b or not b.get("with_ms") or not b.get("without_ms") or not b.get("thinnest_ms"):
                    print(f"| {f['browser']} | {label} | {page_label} | - | - | - | - | - | - | - | - | {goal} | no |")
                    continue
                ours, without, thin = b["with_ms"], b["without_ms"], b["thinnest_ms"]
                loads = len(ours)
                to_without, thin_to_without, to_thin = paired(ours, without), paired(thin, without), paired(ours, thin)
                ratio = (to_thin if limit == "thinnest" else to_without)["median"]
                listeners = cell(b["listener_ms"], digits=1) if b.get("listener_ms") else "-"
                load = "-".join(f"{x:.1f}" for x in b.get("load", []))
                print(f"| {f['browser']} | {label} | {page_label} | {cell(ours)} | {cell(without)} | {cell(thin)} | "
                      f"{pairs_cell(to_without)} | {thin_to_without['median']:.3f} | {pairs_cell(to_thin)} | {listeners} | "
                      f"{load} | {goal} | {'yes' if ratio <= BROWSING_GOAL else 'no'} |")
    print()
    print(f"{loads} timed loads of each page in each of three fresh browsers of the same kind (median, min-max in"
          " brackets): one with the extension, one without any extension and one with the thinnest extension that"
          " does the required work (bench/thin-extension: one onSendHeaders listener), in turn load by load, the"
          " order turning by one each round, after three warm-up rounds; each load waits half a second first. A load:"
          " a new tab on the page, timed by the page's own navigation timing from its start to its load event, then"
          " closed; one connection to each browser takes all its loads. The pages and their sub-resources come from"
          " the test's loopback server, never from a cache, answered at once or each after 20 ms (a near server)."
          " \"300 sub-resources\": 20 frames, 200 images, 70 scripts and 10 fetches; \"50 frames\": 50 frames."
          " Ratios: the median of the ratios of each round's pair of loads, with their quartiles and range; the goal"
          " holds that median to the limit named. Listeners' time: what the extension spent in the listeners every"
          " request passes through (onSendHeaders, onHeadersReceived) during one load, their synchronous part, as"
          " the browser tests' copy of the extension records it; none of them writes to storage for an ordinary"
          " request (extension/test/browsing.test.mjs). Load average: the machine's one-minute load average before"
          " and after the row's loads.")
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--runs", type=int, default=22, help="timed clicks are one fewer")
    parser.add_argument("--loads", type=int, default=BROWSING_LOADS, help="timed loads of each browsing page")
    args = parser.parse_args()
    rows = []
    for browser in ("chromium", "firefox"):
        with tempfile.NamedTemporaryFile("r", suffix=".jsonl") as report:
            r = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "browser", "extension_test.py"),
                                "--bin", args.bin, "--browser", browser, "--runs", str(args.runs),
                                "--loads", str(args.loads), "--report", report.name, *TIMED_CASES], capture_output=True, text=True, timeout=3600)
            lines = [l for l in open(report.name).read().splitlines() if l.strip()]
            if r.returncode != 0 or not lines:
                failed = [line for line in r.stdout.splitlines() if line.startswith("FAILED")]
                print(f"{browser}: the run failed\n" + "\n".join(failed or [r.stdout[-2000:]]), file=sys.stderr)
                continue
            rows.append(json.loads(lines[-1]))
    print("| browser  | click -> held (ours)  | click -> held (thinnest) | ratio | pairs' ratios: quartiles (min-max) | frame to the host -> held | goal               | met |")
    print("|----------|-----------------------|--------------------------|-------|------------------------------------|---------------------------|--------------------|-----|")
    for f in rows:
        click, thin, direct = f.get("click_to_held_ms", []), f.get("thin_click_to_held_ms", []), f.get("frame_to_held_ms", [])
        if not click or not thin:
            print(f"| {f['browser']:<8} | {'-':<21} | {'-':<24} |     - | {'-':<34} | {'-':<25} | <= {CLICK_GOAL:.2f} x thinnest | no  |")
            continue
        ratio = stats(click)[0] / stats(thin)[0]
        pairs = [a / b for a, b in zip(click, thin) if b]
        q1, q3 = quartiles(pairs)
        spread = f"{q1:.2f}-{q3:.2f} ({min(pairs):.2f}-{max(pairs):.2f})"
        print(f"| {f['browser']:<8} | {cell(click):<21} | {cell(thin):<24} | {ratio:5.2f} | {spread:<34} | "
              f"{cell(direct) if direct else '-':<25} | <= {CLICK_GOAL:.2f} x thinnest | {'yes' if ratio <= CLICK_GOAL else 'no':<3} |")
    print()
    clicks = len(rows[0].get("click_to_held_ms", [])) if rows else 0
    print(f"{clicks} clicks each (median, min-max in brackets), alternating between this browser with the extension and"
          " a browser of its own with the thinnest extension that does the same required work"
          " (bench/thin-extension: the download held as soon as it is reported, the Cookie and User-Agent headers"
          " the browser sent with its request, waited for where the download is reported first, the page's title,"
          " one native message with the same request to the same host, the download cancelled and erased on a"
          " handed-over reply; no settings, filters or records), the first click of each alternating. A click is"
          " timed from the moment the test's loopback server receives the browser's request for the file (the"
          " download has started) to the moment the stand-in queue manager holds the message. Ratio: of the"
          " medians; the pairs' ratios (each click of ours over the thinnest extension's click beside it) show"
          " the spread. The direct chain writes the same request's frame to the host (under Wine, as the browser"
          " starts it). The host's own pause of 1000 ms comes after it has started the queue-add program and is in"
          " none of the figures.")
    print()
    browsing_table(rows)
    names = [name for name in (rows[0].get("steps_ms") or {})] if rows else []
    if names:
        print("| click's steps (ms, median) | " + " | ".join(names) + " |")
        print("|---|" + "---:|" * len(names))
        for f in rows:
            steps = f.get("steps_ms") or {}
            print(f"| {f['browser']} | " + " | ".join(f"{stats(steps[n])[0]:.1f}" if steps.get(n) else "-" for n in names) + " |")
        print()
        print("Each step from the one before, from the extension's own marks (the browser tests' copy records them):"
              " the browser's request for the file to the download reported to the extension; its settings and the"
              " form POSTs read; the download held, with its record for a restarted background; the request made"
              " (the Cookie and User-Agent headers the browser sent, the page's title); the host asked for"
              " (sendNativeMessage called); the browser starting the host, the host and the queue-add program, to"
              " the queue manager holding the message. The extension's own share is the four middle steps.")
        print()
    print("| browser  | 100 selected links -> queue manager holds the last | 100 direct chains, 4 at a time | ratio | goal                   | met |")
    print("|----------|----------------------------------------------------|--------------------------------|-------|------------------------|-----|")
    for f in rows:
        sel, direct = f.get("selection_100_ms"), f.get("direct_100_ms")
        ratio = sel / direct if sel and direct else float("nan")
        print(f"| {f['browser']:<8} | {(str(sel) + ' ms') if sel else '-':<50} | {(str(direct) + ' ms') if direct else '-':<30} | "
              f"{ratio:5.2f} | <= 1.20 x direct chains | {'yes' if ratio <= 1.2 else 'no':<3} |")
    print()
    print("One run each: \"Download the selected links\" on a page of 100 links, from the command to the queue manager"
          " holding the last; beside it the same 100 requests' frames written to 100 hosts, at most 4 at a time (the"
          " extension starts at most 4 hosts at once). Each host stands its required 1000 ms after starting the"
          " queue-add program, in both figures.")
    print()
    print("| browser  | extension's work per link: median (max) | goal    | met |")
    print("|----------|-----------------------------------------|---------|-----|")
    for f in rows:
        work, most = f["extension_work_median_ms"], f["extension_work_max_ms"]
        print(f"| {f['browser']:<8} | {work:.1f} ms ({most:.1f} ms){'':<22} | < 20 ms | {'yes' if most < 20 else 'no':<3} |")
    print()
    print("The extension's work: the cookie lookup and the request for one link, timed 50 times in the browser.")
    return 0 if len(rows) == 2 else 1


if __name__ == "__main__":
    sys.exit(main())
