#!/usr/bin/env python3
"""Writes the host's two manifests for the installer into a folder:
qavchromemsghost.json (Chromium browsers) and qavchromemsghost.firefox.json.
Their "path" is the host's file name, relative to the manifest's own folder
(both browsers read it so on Windows), and each allows the bridge's own
extension, whose IDs come from extension/ids.json."""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DESCRIPTION = "Tarnwick browser bridge: hands links to the Tarnwick download manager"


def manifests():
    ids = json.load(open(os.path.join(ROOT, "extension", "ids.json")))
    common = {"name": ids["host"], "description": DESCRIPTION, "path": ids["host"] + ".exe", "type": "stdio"}
    return {
        ids["host"] + ".json": {**common, "allowed_origins": [f"chrome-extension://{ids['chromium']['id']}/"]},
        ids["host"] + ".firefox.json": {**common, "allowed_extensions": [ids["firefox"]["id"]]},
    }


if __name__ == "__main__":
    for name, manifest in manifests().items():
        with open(os.path.join(sys.argv[1], name), "w", encoding="utf-8", newline="\n") as f:
            f.write(json.dumps(manifest, indent=2) + "\n")
