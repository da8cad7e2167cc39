#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time,
# side by side. Every input that breaks a property, crashes, leaks or hangs
# is kept under fuzz/regressions/<harness>/, where the robustness tests
# replay it; commit it with the fix.
#
#   scripts/fuzz.sh SECONDS [header|run|command|raster ...]
#   scripts/fuzz.sh --build-only     (what scripts/test.sh runs: clang builds them)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS|--build-only [header|run|command|raster ...]}
shift
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(header run command raster)

build=build/fuzz
# Warnings stay warnings here: clang finds more than the gcc build that CI
# holds to -Werror.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLARA_WERROR=OFF \
  -DVELLARA_FUZZ=ON -DVELLARA_GUI=OFF -DVELLARA_TESTS=OFF -DVELLARA_BENCH=OFF \
  -DVELLARA_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target "${harnesses[@]/#/vellara_fuzz_}"
[ "$seconds" = "--build-only" ] && exit 0

grids=../shared/testdata/grids
for h in "${harnesses[@]}"; do
  mkdir -p "$build/corpus/$h" "fuzz/regressions/$h"
  touch "$build/$h.stamp"
done
# Header seeds: each real grid's file length (8 bytes, little-endian) and its
# first 512 bytes, the form the header harness takes.
if [[ " ${harnesses[*]} " == *" header "* ]] && [ -d "$grids" ]; then
  mkdir -p "$build/seeds/header"
  for f in "$grids"/*.grd "$grids"/reject/*.grd; do
    [ -f "$f" ] || continue
    { perl -e 'print pack("q<", $ARGV[0])' "$(stat -c %s "$f")"; head -c 512 "$f"; } \
      >"$build/seeds/header/$(basename "$f")"
  done
fi

# Raster seeds: the small real grids, every storage variant among them.
if [[ " ${harnesses[*]} " == *" raster "* ]] && [ -d "$grids" ]; then
  mkdir -p "$build/seeds/raster"
  for f in "$grids"/om_*.grd "$grids"/reject/om_*.grd "$grids"/reject/incomplete_grid.grd; do
    [ -f "$f" ] && cp "$f" "$build/seeds/raster/"
  done
fi

declare -A max_len=([header]=520 [run]=8192 [command]=96 [raster]=24576)
# A whole run costs milliseconds (valley filling is cubic in the profile
# length), so the run harness fuzzes in several processes.
declare -A fork=([header]=0 [run]=${FUZZ_JOBS:-4} [command]=0 [raster]=0)
pids=()
for h in "${harnesses[@]}"; do
  seeds=()
  [ -d "$build/seeds/$h" ] && seeds=("$build/seeds/$h")
  ASAN_OPTIONS=detect_leaks=0 "$build/fuzz/vellara_fuzz_$h" -max_total_time="$seconds" -timeout=20 \
    -max_len="${max_len[$h]}" -fork="${fork[$h]}" -ignore_crashes=1 -print_final_stats=1 -artifact_prefix="fuzz/regressions/$h/" \
    "$build/corpus/$h" "${seeds[@]}" >"$build/$h.log" 2>&1 &
  pids+=($!)
  echo "fuzzing $h for ${seconds}s (log: $build/$h.log)"
done
status=0
for k in "${!pids[@]}"; do
  h=${harnesses[$k]}
  if wait "${pids[$k]}"; then
    echo "$h: done; $(grep -E 'stat::number_of_executed_units|^#[0-9]+:' "$build/$h.log" | tail -1)"
  else
    status=1
    echo "$h: FINDING, see $build/$h.log and fuzz/regressions/$h/"
  fi
done
# Inputs kept during this run (in fork mode a finding does not stop the run).
for h in "${harnesses[@]}"; do
  found=$(find "fuzz/regressions/$h" -type f -newer "$build/$h.stamp")
  if [ -n "$found" ]; then
    status=1
    echo "$h: new findings:"; echo "$found"
  fi
done
exit $status
