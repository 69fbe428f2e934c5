#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (Windows tests under Wine, native tests).
source "$(dirname "$0")/scripts/common.sh"
prepare
make_release
build_native
status=0
log "Windows tests (under Wine)"
ctest --test-dir "$WIN_BUILD" --output-on-failure -j2 --timeout 300 2>&1 | tee "$ROOT/build/ctest-win.log" || status=1
log "native tests (AddressSanitizer, UndefinedBehaviorSanitizer, fuzzers; the extension with Node $(node --version))"
ctest --test-dir "$NATIVE_BUILD" --output-on-failure -j2 --timeout 300 2>&1 | tee "$ROOT/build/ctest-native.log" || status=1
count() { sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$1" | tail -1; }
read -r wf wt <<<"$(count "$ROOT/build/ctest-win.log")"; read -r nf nt <<<"$(count "$ROOT/build/ctest-native.log")"
wf=${wf:-1}; wt=${wt:-0}; nf=${nf:-1}; nt=${nt:-0}
failed=$((wf + nf)); passed=$((wt + nt - failed))
((failed == 0)) || status=1
echo "total: $passed passed, $failed failed"
exit $status
