#!/usr/bin/env bash
# Writes dist/ from the Windows build (build/win): one zip with the three
# programs, README-Windows.txt and their SHA-256 sums; the per-user and the
# per-machine installer (.msi); the browser extension as a folder in a zip for
# Chromium's "Load unpacked" and as an unsigned .xpi for Firefox; each with
# its sum. Archives are written by CMake's own archive writer. Run by
# release.sh and test.sh once the Windows programs are built.
source "$(dirname "$0")/common.sh"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$WIN_BUILD/CMakeCache.txt")
dist="$ROOT/dist"
stage="$ROOT/build/release/tarnwick-bridge-$version"
ext="$ROOT/build/release/extension"
rm -rf "$stage" "$ext" "$dist" && mkdir -p "$stage" "$dist"
cp "$WIN_BUILD/bin/qavchromemsghost.exe" "$WIN_BUILD/bin/qavqueueaddurl.exe" "$WIN_BUILD/bin/qavsetup.exe" \
   "$ROOT/packaging/README-Windows.txt" "$stage/"
(cd "$stage" && sha256sum qavchromemsghost.exe qavqueueaddurl.exe qavsetup.exe README-Windows.txt > SHA256SUMS.txt)
(cd "$stage/.." && cmake -E tar cf "$dist/tarnwick-bridge-$version-win64.zip" --format=zip "tarnwick-bridge-$version")
node "$ROOT/extension/build.mjs" "$ext" "$version" >/dev/null
mv "$ext/chromium" "$ext/tarnwick-bridge-$version-chromium"
(cd "$ext" && cmake -E tar cf "$dist/tarnwick-bridge-$version-chromium.zip" --format=zip "tarnwick-bridge-$version-chromium")
(cd "$ext/firefox" && cmake -E tar cf "$dist/tarnwick-bridge-$version-firefox.xpi" --format=zip -- *)
"$ROOT/packaging/make-msi.sh" "$WIN_BUILD/bin" "$version" "$dist/tarnwick-bridge-$version-win64.msi"
"$ROOT/packaging/make-msi.sh" "$WIN_BUILD/bin" "$version" "$dist/tarnwick-bridge-$version-win64-machine.msi" machine
for f in "tarnwick-bridge-$version-win64.zip" "tarnwick-bridge-$version-win64.msi" \
         "tarnwick-bridge-$version-win64-machine.msi" \
         "tarnwick-bridge-$version-chromium.zip" "tarnwick-bridge-$version-firefox.xpi"; do
  (cd "$dist" && sha256sum "$f" > "$f.sha256")
done
log "release: $(cd "$dist" && ls | tr '\n' ' ')"
