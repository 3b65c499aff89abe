#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite:
# the format check, the clang thread-safety build, then plain (optimised), ASan+UBSan, the concurrency tests under TSan,
# and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/format-check.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# run_suite <preset> [build target]: configure, build (everything, or the one target) and test.
run_suite() {
  local preset=$1
  local target=${2:-all}
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target "$target"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
}

# Clang's thread-safety analysis over the library objects (compile only).
echo "=== tsa: clang -Wthread-safety build of the library"
cmake --preset tsa >/dev/null
cmake --build --preset tsa -j "$jobs"

run_suite release
run_suite asan
# Under TSan only the concurrency tests run, so only their programs are built.
run_suite tsan concurrency_tests

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
