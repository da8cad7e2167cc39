#!/usr/bin/env bash
# Screenshots of the windowed program's windows, for checking them by eye:
# the parameter dialog (empty and filled), the open dialog, both progress
# windows with their bars under way, the surface check, the end-of-run
# prompt, the frame window and the whole screen at the end. Runs on a
# virtual X display with a small window manager (so the captions show) and
# writes PNG files into the folder given (default build/screenshots). The
# run takes a synthetic grid, or the grid named next, and the dialog's
# defaults, or the three field texts named after it:
#   scripts/screenshots.sh [FOLDER [GRID [SLOPE RATE WIDTH]]]
# VELLARA_BUILD_DIR names the build folder (default build/release).
set -euo pipefail
grid_and_fields=()
if [ $# -ge 2 ]; then grid_and_fields=("$(realpath -- "$2")" "${@:3}"); fi
cd "$(dirname "$0")/.."
out=${1:-build/screenshots}
build=${VELLARA_BUILD_DIR:-build/release}
scripts/install-deps.sh
if ! command -v twm >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends twm
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target vellara_screenshots
mkdir -p "$out"
twmrc=$(mktemp)
trap 'rm -f "$twmrc"' EXIT
cat >"$twmrc" <<'TWM'
RandomPlacement
UsePPosition "on"
DecorateTransients
NoGrabServer
TitleFont "fixed"
ResizeFont "fixed"
MenuFont "fixed"
IconFont "fixed"
IconManagerFont "fixed"
TWM
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x960x24 -dpi 96" bash -c '
  LC_ALL=C twm -f "$1" >/dev/null 2>&1 & wm=$!
  sleep 1
  status=0
  "$3"/tests/gui/vellara_screenshots "$2" "${@:4}" || status=$?
  kill "$wm" 2>/dev/null || true
  exit "$status"
' screenshots "$twmrc" "$out" "$build" "${grid_and_fields[@]}"
echo "screenshots in $out"
