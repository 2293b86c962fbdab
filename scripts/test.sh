#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR"
if ! ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"; then
  # Once more, alone, so what failed is printed last, where a log's tail shows it.
  ctest --test-dir "$BUILD_DIR" --rerun-failed --output-on-failure || true
  exit 1
fi
