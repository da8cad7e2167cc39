#!/usr/bin/env bash
# Builds the programs with what installing them needs (their man pages),
# then starts the windowed program (needs a display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target installable
exec build/release/driver/vellara "$@"
