#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite:
# plain (optimised), ASan+UBSan, the concurrency tests under TSan, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

run_suite() {
  local preset=$1
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
}

run_suite release
run_suite asan
run_suite tsan

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
