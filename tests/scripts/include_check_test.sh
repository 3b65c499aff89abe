#!/usr/bin/env bash
# scripts/include-check.sh passes the library as it is, and fails on a copy with one include
# planted that runs up the layer table (core/ reaching into api/), naming the file and line;
# an include down the table or within a folder passes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
check=$repo/scripts/include-check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$check" "$repo/hwlib" >/dev/null || { echo "the library itself fails the check" >&2; exit 1; }

mkdir -p "$work/hwlib/core/runtime" "$work/hwlib/api" "$work/hwlib/instruments"
printf '#include "core/runtime/status.h"\n' >"$work/hwlib/api/frame.cpp"
printf '#include "core/runtime/status.h"\n#include "hardware/hardware.h"\n' >"$work/hwlib/instruments/front.cpp"
printf '#pragma once\n#include "core/runtime/object.h"\n' >"$work/hwlib/core/runtime/status.h"
bash "$check" "$work/hwlib" >/dev/null || { echo "downward includes were refused" >&2; exit 1; }

printf '#pragma once\n#include "core/runtime/object.h"\n#include "api/librarycontext.h"\n' \
  >"$work/hwlib/core/runtime/status.h"
if out=$(bash "$check" "$work/hwlib" 2>&1); then
  echo "an upward include passed the check" >&2
  exit 1
fi
grep -q 'core/runtime/status.h:3: includes "api/librarycontext.h"' <<<"$out" ||
  { echo "the failure does not name the planted include: $out" >&2; exit 1; }
echo "include check test: passed"
