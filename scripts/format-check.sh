#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what .clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.h' '*.c' '*.cpp' | xargs -0 clang-format --dry-run --Werror
echo "format check: clean"
