# Shared by demo.sh, test.sh and bench.sh: packages, the project's Wine prefix, the builds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="$ROOT/.wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes the Windows locale, and with it the ANSI code page, from LC_ALL:
# C.UTF-8 gives en-US with code page 1252 and UTF-8 file names on the Linux
# side, for every Wine program of ours (tools/wine-run too).
wine() { env LC_ALL=C.UTF-8 wine "$@"; }
wineboot() { env LC_ALL=C.UTF-8 wineboot "$@"; }
WIN_BUILD="$ROOT/build/win"
NATIVE_BUILD="$ROOT/build/native"
PACKAGES=(cmake g++ make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine
          googletest clang libclang-rt-14-dev chromium firefox-esr nodejs python3 nlohmann-json3-dev
          wixl msitools firefox-esr-l10n-de firefox-esr-l10n-ar)

log() { printf '== %s\n' "$*"; }

# The extension's npm packages (extension/package.json, pinned by its lock
# file): the Public Suffix List library the build bundles, and the dev tools.
# Debian's nodejs comes without npm; Debian's npm package brings it. Install
# scripts are not run: none of these packages needs one on this Node.
install_node_packages() {
  if ! command -v npm >/dev/null; then
    local sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
    log "installing npm"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
  fi
  log "extension packages (npm ci) with Node $(node --version)"
  (cd "$ROOT/extension" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >"$ROOT/build/npm-ci.log" 2>&1) \
    || { cat "$ROOT/build/npm-ci.log"; return 1; }
}

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    local sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Creates the prefix once (null graphics driver, so hidden windows work) and
# keeps one Wine server up for the whole run. The server's helpers hold on to
# the output of whoever starts it, so it is started with its output in a file.
start_wine() {
  if [ ! -f "$WINEPREFIX/.qav-ready" ]; then
    log "creating Wine prefix $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    wineboot -i >"$ROOT/build/wineboot.log" 2>&1 || true
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$ROOT/build/wineboot.log" 2>&1
    wineserver -w
    touch "$WINEPREFIX/.qav-ready"
  fi
  wineserver -p >"$ROOT/build/wineserver.log" 2>&1 </dev/null || true  # already up: fine
  wine cmd /c exit 0 >>"$ROOT/build/wineserver.log" 2>&1 </dev/null || true
  trap stop_wine EXIT
}

stop_wine() { wineserver -k 2>/dev/null || true; }

# The two builds are CMake presets (CMakePresets.json): "win", the Windows
# programs cross-compiled into build/win, and "native", the pure rules, their
# fuzzers and the extension's tests into build/native.
build_preset() {
  local preset="$1"
  (cd "$ROOT" && cmake --preset "$preset") >"$ROOT/build/cmake-$preset.log" 2>&1 \
    || { cat "$ROOT/build/cmake-$preset.log"; return 1; }
  (cd "$ROOT" && cmake --build --preset "$preset" -j"$(nproc)") >"$ROOT/build/build-$preset.log" 2>&1 \
    || { tail -60 "$ROOT/build/build-$preset.log"; return 1; }
}

build_windows() {
  log "building Windows programs"
  build_preset win
}

build_native() {
  log "building native tests (sanitizers, fuzzers)"
  build_preset native
}

prepare() {
  mkdir -p "$ROOT/build"
  install_packages
  install_node_packages
  build_windows
  start_wine
}
