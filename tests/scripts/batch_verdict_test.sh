#!/usr/bin/env bash
# The batch runner's verdict for a tree with one CTest test per program (batch_runner --verdict):
# it passes a program whose cases pass, also when a case failed only in the whole run (run alone,
# it passes, as its per-case test would), and when the whole run crashed but each case passes
# alone; it fails, naming the case, when a case fails alone, a parameterised one included.
# Usage: batch_verdict_test.sh <batch runner> <probe program>
set -euo pipefail
runner=$1
probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$probe" "$work/probe"

# verdict <expected status> <expected text or ""> [VAR=1...]
verdict() {
  local want=$1 text=$2 status=0
  shift 2
  env "$@" "$runner" --verdict "$work/probe" 0 1 60 >"$work/out" 2>&1 || status=$?
  if [ "$status" -ne "$want" ] || { [ -n "$text" ] && ! grep -q -- "$text" "$work/out"; }; then
    echo "verdict with ${*:-no fault}: status $status (want $want), text '$text' wanted; output:" >&2
    cat "$work/out" >&2
    exit 1
  fi
}

verdict 0 "0 cases ran alone"
verdict 1 "FAILED Probe.FailsWhenAsked" PROBE_FAIL=1
verdict 1 "FAILED Values/ProbeParam.FailsTheSecondWhenAsked/1" PROBE_FAIL_PARAM=1
verdict 0 "1 cases ran alone; 0 of them failed" PROBE_FLAKY=1
verdict 0 "Every case of this shard runs alone" PROBE_CRASH=1
# Two shards: each judges its own cases; together they cover the failing one.
status=0
for shard in 0 1; do
  env PROBE_FAIL=1 "$runner" --verdict "$work/probe" "$shard" 2 60 >"$work/shard$shard" 2>&1 || status=$((status + 1))
done
[ "$status" -eq 1 ] || { echo "two shards: $status failed (want 1)" >&2; cat "$work"/shard* >&2; exit 1; }
echo "batch verdicts: as the per-case tests would give them"
