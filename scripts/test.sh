#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR"
if ! ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"; then
  first_run="$BUILD_DIR/Testing/Temporary/FirstRun.log"
  cp "$BUILD_DIR/Testing/Temporary/LastTest.log" "$first_run" || true
  # Once more, alone, so what failed is printed last, where a log's tail shows it.
  ctest --test-dir "$BUILD_DIR" --rerun-failed --output-on-failure || true
  # The run alone may pass, so where each failed in the first run goes
  # last too: a log's tail may be all that is kept of it.
  echo "Where the tests failed in the first run (all of it in $first_run):"
  bash scripts/failures.sh "$first_run" || true
  exit 1
fi
