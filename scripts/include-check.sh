#!/usr/bin/env bash
# Fails when a source of hwlib/ includes a header of a higher layer. The table (lowest first;
# folders of one rank may include each other) is the one at the top of docs/architecture.md.
# Usage: include-check.sh [hwlib folder]
set -euo pipefail
root=${1:-"$(dirname "$0")/../hwlib"}
root=${root%/}

declare -A rank=(
  [include]=0 [core]=0
  [hardware]=1
  [devicelist]=2
  [instruments]=3 [drivers]=3 [usb]=3 [network]=3 [combined]=3
  [api]=4
)

bad=0
files() { find "$root" -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0; }
while IFS= read -r -d '' file; do
  rel=${file#"$root"/}
  own=${rel%%/*}
  if [[ -z ${rank[$own]+x} ]]; then
    echo "$rel: folder '$own' is not in the layer table" >&2
    bad=1
  fi
done < <(files)
# One grep over every file (a process per file made the check slow): "<file>:<line>:<text>".
quoted='"([^"]*)"'
while IFS= read -r match; do
  file=${match%%:*}
  rest=${match#*:}
  line=${rest%%:*}
  rel=${file#"$root"/}
  own=${rel%%/*}
  [[ -n ${rank[$own]+x} && ${rest#*:} =~ $quoted ]] || continue
  header=${BASH_REMATCH[1]}
  top=${header%%/*}
  [[ $header == */* && -n ${rank[$top]+x} ]] || continue
  if ((rank[$top] > rank[$own])); then
    echo "$rel:$line: includes \"$header\" ($top/ lies above $own/)" >&2
    bad=1
  fi
done < <(files | xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)

if ((bad)); then
  echo "include check: includes run up the layer table" >&2
  exit 1
fi
echo "include check: clean"
