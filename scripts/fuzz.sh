#!/usr/bin/env bash
# Builds the libFuzzer targets (clang preset `fuzz`) and runs them for a fixed total time shared
# among them, as many side by side as there are processors.
# Usage: scripts/fuzz.sh [total fuzzing seconds, default 260]
#        scripts/fuzz.sh --build-only   (configures and builds the targets, runs none)
#
# The total is processor time over all targets: each target gets total / (number of targets)
# seconds, at least 10. So the stage costs the same whatever the number of targets, and a new
# target takes its share from the others instead of lengthening CI. The targets are those that
# fuzz/CMakeLists.txt declares (the build writes their list to build/fuzz/fuzz_targets.txt).
#
# fuzz/corpus/<target>/ holds the committed seeds. Inputs the fuzzer finds
# interesting during a run go to a scratch directory and are dropped; an input
# that crashes, leaks, hangs or runs out of memory is written into
# fuzz/corpus/<target>/ so it becomes a seed once the fault is mended and it is
# committed. Any such finding makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
total=${1:-260}

echo "=== fuzz: configure and build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets -j "$(nproc)"
if $build_only; then
  exit 0
fi

mapfile -t targets < <(grep -v '^$' build/fuzz/fuzz_targets.txt)
if [ ${#targets[@]} -eq 0 ]; then
  echo "=== fuzz: no targets listed in build/fuzz/fuzz_targets.txt"
  exit 1
fi
seconds=$((total / ${#targets[@]}))
if [ "$seconds" -lt 10 ]; then
  seconds=10
fi
echo "=== fuzz: ${#targets[@]} targets, ${seconds}s each (${total}s in all)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run_target <target>: one fuzzing run; its output goes to the scratch log, its status is the
# fuzzer's.
run_target() {
  local target=$1
  local seeds=fuzz/corpus/$target
  mkdir -p "$seeds" "$scratch/$target"
  build/fuzz/bin/"$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$seeds/" \
    "$scratch/$target" "$seeds" >"$scratch/$target.log" 2>&1
}

# Each fuzzer runs on one thread, so as many run side by side as there are processors; every
# target still gets its full share. The reports follow in the list's order.
parallel=$(nproc)
declare -A pids
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "=== fuzz: $target for ${seconds}s"
  run_target "$target" &
  pids[$target]=$!
  running=$((running + 1))
done

failed=()
for target in "${targets[@]}"; do
  if wait "${pids[$target]}"; then
    echo "=== fuzz: $target"
    grep -E '^stat::number_of_executed_units|^Done' "$scratch/$target.log" || true
  else
    tail -n 60 "$scratch/$target.log"
    echo "=== fuzz: $target FAILED; the input is kept in fuzz/corpus/$target/"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "=== fuzz: failures in ${failed[*]}"
  exit 1
fi
echo "=== fuzz: all targets clean"
