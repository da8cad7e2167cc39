#!/usr/bin/env bash
# Lays out every C++ source of the project as .clang-format says, or with
# --check only lists those that differ and fails if there are any.
#   scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--check" ]; then
  status=0
  for f in "${files[@]}"; do
    if ! clang-format --style=file "$f" | cmp -s - "$f"; then
      echo "not formatted: $f"
      status=1
    fi
  done
  [ "$status" -eq 0 ] && echo "format: ${#files[@]} files as .clang-format says"
  exit "$status"
fi
clang-format --style=file -i "${files[@]}"
