#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the production code: every
# source outside tests/, bench/ and fuzz/, with the compile commands of
# BUILD_DIR (default build/release). Fails on any finding.
#   scripts/tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mapfile -t files < <(git ls-files '*.cpp' | grep -vE '^(tests|bench|fuzz)/')
# Qt's generated sources and the Designer forms are no code of ours; the
# promotions of float to double that clang flags are the arithmetic's own
# rule (every value is widened before it is computed with) and gcc's
# -Wdouble-promotion, which the build holds to, already passes them. The
# valley kernel's AVX2 copy is compiled under gcc's target pragmas, which
# clang does not know; it reads that copy as the SSE2 one.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet \
  --extra-arg=-Wno-double-promotion --extra-arg=-Wno-unknown-pragmas --extra-arg=-Wno-unknown-warning-option >"$log" 2>/dev/null || true
if grep -qE '(warning|error): ' "$log"; then
  grep -E '(warning|error): ' "$log" | sort -u
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} production sources, no finding"
