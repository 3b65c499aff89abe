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
while IFS= read -r -d '' file; do
  rel=${file#"$root"/}
  own=${rel%%/*}
  if [[ -z ${rank[$own]+x} ]]; then
    echo "$rel: folder '$own' is not in the layer table" >&2
    bad=1
    continue
  fi
  while IFS=: read -r line header; do
    top=${header%%/*}
    [[ $header == */* && -n ${rank[$top]+x} ]] || continue
    if ((rank[$top] > rank[$own])); then
      echo "$rel:$line: includes \"$header\" ($top/ lies above $own/)" >&2
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
done < <(find "$root" -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0)

if ((bad)); then
  echo "include check: includes run up the layer table" >&2
  exit 1
fi
echo "include check: clean"
