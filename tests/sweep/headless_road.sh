#!/usr/bin/env bash
# Runs quibrel-headless as scripts/run.sh --simulated-usb does (the environment, the drop-in
# libmorvak-usb.so first on the library path, comes from the test) and judges its run:
#
#   headless_road.sh <program> [--headless] <folder> ...
#       (quibrel-sim takes --headless before its folder, quibrel-headless nothing)
#   headless_road.sh <quibrel-headless> <folder> fails <pattern>
#       the run ends with a non-zero status and its output matches the pattern
#   headless_road.sh <quibrel-headless> <folder> sweeps <bode_csv_check> <network> <pattern> [<limits>...]
#       the run ends with 0, names the instrument (its output matches the pattern), prints the
#       paths of the CSV file and the picture, both exist, every point of the CSV file meets
#       the network (within bode_csv_check's limits, or the --gain-db / --phase-deg options given),
#       and nothing was written to standard error (a warning there reads as a fault)
set -uo pipefail
program=$1
shift
mode=()
if [ "$1" = --headless ]; then
  mode=(--headless)
  shift
fi
set -- "$program" "$@"
folder=$2 expect=$3
rm -rf "$folder"
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
output=$("$program" "${mode[@]}" "$folder" 2>"$errors")
status=$?
error_text=$(cat "$errors")
printf '%s\n%s\n(exit status %d)\n' "$output" "$error_text" "$status"
output=$(printf '%s\n%s' "$output" "$error_text")

fail() {
  echo "headless_road: $*" >&2
  exit 1
}

case "$expect" in
  fails)
    [ "$status" -ne 0 ] || fail "the run succeeded"
    grep -Eq -- "$4" <<<"$output" || fail "no line matches: $4"
    ;;
  sweeps)
    [ "$status" -eq 0 ] || fail "the run failed"
    [ -z "$error_text" ] || fail "the run wrote to standard error"
    grep -Eq -- "$6" <<<"$output" || fail "no line matches: $6"
    csv=$(sed -n 's/^CSV file: //p' <<<"$output")
    png=$(sed -n 's/^Picture:  //p' <<<"$output")
    [ -s "$csv" ] || fail "no CSV file: '$csv'"
    [ -s "$png" ] || fail "no picture: '$png'"
    [ "$(dirname "$csv")" = "$(cd "$folder" && pwd)" ] || fail "the CSV file is not in $folder"
    "$4" "${@:7}" "$csv" "$5" || fail "the CSV file does not meet $5"
    ;;
  *)
    fail "unknown expectation: $expect"
    ;;
esac
