#!/usr/bin/env bash
# Builds the program and starts the windowed tool (needs a display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target vellara vellara-batch
exec build/release/driver/vellara "$@"
