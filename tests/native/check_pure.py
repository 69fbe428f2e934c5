#!/usr/bin/env python3
"""Fails when a file of the pure rules library (rules/) includes a header of
the Win32 layer or above it: it may include only the standard library,
nlohmann/json, its own headers (rules/...) and the contract header the build
writes (contract/Contract.h).

usage: check_pure.py RULES_DIR"""
import os
import re
import sys

ALLOWED_OWN = ("rules/", "contract/Contract.h")
ALLOWED_SYSTEM = re.compile(r"^(nlohmann/json\.hpp|[a-z_]+)$")  # <string>, <vector>, ... have no dot or slash


def main():
    rules_dir = sys.argv[1]
    problems = []
    checked = 0
    for folder, _, files in os.walk(rules_dir):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            checked += 1
            for number, line in enumerate(open(path, encoding="utf-8"), 1):
                m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
                if not m:
                    continue
                kind, header = m.groups()
                ok = header.startswith(ALLOWED_OWN) if kind == '"' else bool(ALLOWED_SYSTEM.match(header))
                if not ok:
                    problems.append(f"{os.path.relpath(path, rules_dir)}:{number}: includes {kind}{header}")
    print(f"{checked} files of the rules library checked")
    for p in problems:
        print("FAIL " + p)
    return 1 if problems or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
