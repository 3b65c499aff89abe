#!/usr/bin/env bash
# Runs the network example against the instrument server program: the server starts on loopback
# with an ephemeral port and a demo instrument, the example measures on it by its address, the
# server ends on SIGTERM. Usage: run_remote_example.sh MORVAK_NVSRV REMOTE_SCOPE
set -euo pipefail
server=$1
example=$2
work=$(mktemp -d)
peer=
cleanup() {
  if [[ -n $peer ]] && kill -0 "$peer" 2>/dev/null; then kill -KILL "$peer"; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/lines"
"$server" --port 0 --demo 22 >"$work/lines" &
peer=$!
exec 3<"$work/lines"
read -r -t 10 first <&3 || { echo "no line from the server"; exit 1; }
[[ $first =~ ^listening\ on\ (127\.0\.0\.1:[0-9]+)$ ]] || { echo "unexpected: $first"; exit 1; }
url=${BASH_REMATCH[1]}

status=0
"$example" "$url" >"$work/out" 2>&1 || status=$?
cat "$work/out"
[[ $status -eq 0 ]] || { echo "example exited with $status"; exit 1; }
grep -q "on $url, channel 1, 1000 samples" "$work/out" || { echo "no measurement line"; exit 1; }
[[ $(grep -c '^  sample [0-4]: [+-][0-9]\.[0-9]\{4\} V$' "$work/out") -eq 5 ]] || { echo "no volts"; exit 1; }

kill -TERM "$peer"
wait "$peer" || { echo "server exited with $?"; exit 1; }
peer=
echo "remote example: passed"
