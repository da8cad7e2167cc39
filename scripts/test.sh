#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: an optimised build,
# then a build under AddressSanitizer and UndefinedBehaviorSanitizer. GUI tests
# run headless (offscreen platform), so no display is needed; those labelled
# x11 bring their own: each runs under xvfb-run -a on a virtual display, starts
# twm there and drives the windowed program with xdotool (one at a time, as
# they time how fast the program ends).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLARA_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"
# The code's layout and its static analysis (the rules and their reasons are
# in .clang-format and .clang-tidy).
scripts/format.sh --check
scripts/tidy.sh build/release
# The fuzzers are built by clang, which reads some of the code differently.
scripts/fuzz.sh --build-only
# Without Qt: the command-line programs alone, which must not need a display
# server's libraries.
cmake -S . -B build/headless -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLARA_WERROR=ON -DVELLARA_GUI=OFF \
  -DVELLARA_TESTS=OFF -DVELLARA_BENCH=OFF
cmake --build build/headless -j "$jobs" --target vellara-batch vellara-lines
if ldd build/headless/batch/vellara-batch build/headless/lines/vellara-lines | grep -iE 'libQt|libX11|libxcb|libGL|libEGL|wayland'; then
  echo "the headless command-line programs link a display server's libraries" >&2
  exit 1
fi
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLARA_WERROR=ON \
  -DVELLARA_SANITIZE=address,undefined -DVELLARA_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
