#!/usr/bin/env bash
# Builds the libFuzzer targets (clang preset `fuzz`) and runs each for a short
# fixed time, as many side by side as there are processors.
# Usage: scripts/fuzz.sh [seconds per target, default 20]
#        scripts/fuzz.sh --build-only   (configures and builds the targets, runs none)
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
seconds=${1:-20}
targets=(fuzz_iffchunk fuzz_decompress fuzz_intelhex_text fuzz_intelhex_binary fuzz_inifile fuzz_verify_state
         fuzz_usbsim_env
         fuzz_rsa_decrypt fuzz_blowfish fuzz_eeprom_block fuzz_eeprom_image
         fuzz_event_pipe fuzz_fx2_replies fuzz_fx3_eeprom_header
         fuzz_nw_frame fuzz_dns_message fuzz_data_unpacker fuzz_nvsrv_control
         fuzz_nvsrv_description fuzz_nvsrv_data)

echo "=== fuzz: configure and build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" -j "$(nproc)"
if $build_only; then
  exit 0
fi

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
# target still gets its full time. The reports follow in the list's order.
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
