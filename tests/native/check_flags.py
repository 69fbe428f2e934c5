#!/usr/bin/env python3
"""Fails when a file of ours in the native build was compiled without the
checks the native tests stand on: AddressSanitizer, UndefinedBehaviorSanitizer
and warnings as errors for every one, and, where clang builds the fuzz
targets, the fuzzer's coverage for the rules library.

usage: check_flags.py compile_commands.json SOURCE_DIR COMPILER_ID RULES_SOURCES
(RULES_SOURCES: the rules library's sources, separated by ';')"""
import json
import os
import shlex
import sys

REQUIRED = ("-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-Wall", "-Wextra", "-Werror")


def main():
    commands_path, source_dir, compiler, rules = sys.argv[1:5]
    source_dir = os.path.realpath(source_dir)
    rules = {os.path.realpath(os.path.join(source_dir, r)) for r in rules.split(";") if r}
    entries = json.load(open(commands_path))
    ours = [e for e in entries
            if os.path.realpath(e["file"]).startswith(source_dir + os.sep)
            and "/googletest/" not in e["file"] and not e["file"].startswith("/usr/")]
    problems = []
    seen_rules = set()
    for e in ours:
        args = e.get("arguments") or shlex.split(e["command"])
        path = os.path.realpath(e["file"])
        missing = [f for f in REQUIRED if f not in args]
        if path in rules:
            seen_rules.add(path)
            if compiler == "Clang" and "-fsanitize=fuzzer-no-link" not in args:
                missing.append("-fsanitize=fuzzer-no-link")
        if missing:
            problems.append(f"{os.path.relpath(path, source_dir)}: without {' '.join(missing)}")
    for r in sorted(rules - seen_rules):
        problems.append(f"{os.path.relpath(r, source_dir)}: not in the build at all")
    print(f"{len(ours)} files of ours checked, {len(seen_rules)} of them the rules library's")
    for p in problems:
        print("FAILED " + p)
    return 1 if problems or not ours else 0


if __name__ == "__main__":
    sys.exit(main())
