#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (Windows tests under Wine, native tests).
source "$(dirname "$0")/scripts/common.sh"
prepare
build_native
"$ROOT/scripts/make-release.sh"
status=0
log "Windows tests (under Wine)"
rm -f "$ROOT/build/ctest-win.xml" "$ROOT/build/ctest-native.xml"
(cd "$ROOT" && ctest --preset win --output-junit "$ROOT/build/ctest-win.xml") || status=1
log "native tests (AddressSanitizer, UndefinedBehaviorSanitizer, fuzzers; the extension with Node $(node --version))"
(cd "$ROOT" && ctest --preset native --output-junit "$ROOT/build/ctest-native.xml") || status=1
# The totals from ctest's own reports; a run that wrote none counts as failed.
python3 - "$ROOT/build/ctest-win.xml" "$ROOT/build/ctest-native.xml" <<'PY' || status=1
import sys, xml.etree.ElementTree as ET
passed = failed = skipped = 0
for path in sys.argv[1:]:
    try:
        suite = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"no test report {path}: {e}")
        failed += 1
        continue
    for case in suite.iter("testcase"):
        status = case.get("status", "run")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
print(f"total: {passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
sys.exit(1 if failed else 0)
PY
exit $status
