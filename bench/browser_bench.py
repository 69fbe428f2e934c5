#!/usr/bin/env python3
"""The extension in real browsers, timed: from the click on a link to the
queue manager holding the message, beside the same chain started by writing
the browser's frame to the host directly; and the extension's own work per
link (the cookie lookup and the request). Runs tests/browser/extension_test.py
with timed runs for each browser and prints a Markdown table."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def stats(values):
    v = sorted(values)
    return v[len(v) // 2], v[0], v[-1]


def cell(values, unit="ms"):
    m, lo, hi = stats(values)
    return f"{m:.0f} {unit} ({lo:.0f}-{hi:.0f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    rows = []
    for browser in ("chromium", "firefox"):
        with tempfile.NamedTemporaryFile("r", suffix=".jsonl") as report:
            r = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "browser", "extension_test.py"),
                                "--bin", args.bin, "--browser", browser, "--runs", str(args.runs),
                                "--report", report.name], capture_output=True, text=True, timeout=1200)
            lines = [l for l in open(report.name).read().splitlines() if l.strip()]
            if r.returncode != 0 or not lines:
                failed = [line for line in r.stdout.splitlines() if line.startswith("FAILED")]
                print(f"{browser}: the run failed\n" + "\n".join(failed or [r.stdout[-2000:]]), file=sys.stderr)
                continue
            rows.append(json.loads(lines[-1]))
    print("| browser  | click -> queue manager holds it | frame to the host -> held | ratio | goal                  | met |")
    print("|----------|---------------------------------|---------------------------|-------|-----------------------|-----|")
    for f in rows:
        click, direct = f.get("click_to_held_ms", []), f.get("frame_to_held_ms", [])
        ratio = stats(click)[0] / stats(direct)[0] if click and direct else float("nan")
        print(f"| {f['browser']:<8} | {cell(click):<31} | {cell(direct):<25} | {ratio:5.2f} | <= 1.20 x direct chain | "
              f"{'yes' if ratio <= 1.2 else 'no':<3} |")
    print()
    print(f"Median of {args.runs - 1} clicks and {args.runs} direct frames each, min-max in brackets. The click is timed"
          " from the moment the test's loopback server receives the browser's request for the file (the download has"
          " started) to the moment the stand-in queue manager holds the message; the direct chain from writing the"
          " same request's frame to the host (under Wine, as the browser starts it) to the same moment. The host's"
          " own pause of 1000 ms comes after it has started the queue-add program and is in neither figure.")
    print()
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
