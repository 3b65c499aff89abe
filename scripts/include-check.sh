#!/usr/bin/env bash
# Fails when a source of hwlib/ includes a header of a folder of the same or a higher layer.
# Every folder has a rank of its own (lowest first, the table at the top of
# docs/architecture.md), so includes only run down and no two folders include each other; what
# a lower layer needs of a higher one is handed to it by the composition root (api/).
# Inside drivers/ the subfolders are ranked too: images/ lowest, then common/, then the families,
# none of which includes another, then the files at the top of drivers/ (the family list, the
# product table, the twin factory), then demo/ (its models imitate the families through the
# family list). The top files may include any subfolder; below demo/ none includes a top file,
# so a family never reaches every other family through the family list.
# The USB simulator (tools/usbsim/) is ranked the same way, by file (a header with its source) and
# by folder (kit/, boards/, fixtures/), in the second table below: the device model stands below
# its controllers and its bus, the boards above both, the grammar and the control above the
# boards.
# The instrument server (tools/nvsrv/) is ranked by file in the third table: its rules and wire
# pieces lowest, then the outbox, the instrument sessions, the server (peer.h and the peer_*
# files that make it), and the program.
# Usage: include-check.sh [hwlib folder] [usbsim folder] [nvsrv folder]
set -euo pipefail
root=${1:-"$(dirname "$0")/../hwlib"}
root=${root%/}
simRoot=${2:-"$(dirname "$0")/../tools/usbsim"}
simRoot=${simRoot%/}
srvRoot=${3:-"$(dirname "$0")/../tools/nvsrv"}
srvRoot=${srvRoot%/}

declare -A rank=(
  [include]=0
  [core]=1
  [hardware]=2
  [devicelist]=3
  [instruments]=4
  [usb]=5
  [drivers]=6
  [network]=7
  [combined]=8
  [api]=9
)

# drivers/ subfolders; every other subfolder is a family, one rank above common/.
declare -A driversRank=(
  [images]=0
  [common]=1
  [demo]=4
)
familyRank=2
topRank=3

# Sets subRank to the rank of a subfolder of drivers/ ("" the top files). Like the helpers below,
# it sets a variable instead of printing: a subshell per include made the check slow.
driversRankOf() {
  if [[ -z $1 ]]; then
    subRank=$topRank
  else
    subRank=${driversRank[$1]:-$familyRank}
  fi
}

# Sets sub to the subfolder of drivers/ a path names ("" for a file at the top of drivers/).
driversSub() {
  local inner=${1#drivers/}
  if [[ $inner == */* ]]; then sub=${inner%%/*}; else sub=""; fi
}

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
  if [[ $top != "$own" ]] && ((rank[$top] >= rank[$own])); then
    echo "$rel:$line: includes \"$header\" ($top/ does not lie below $own/)" >&2
    bad=1
  elif [[ $top == drivers && $own == drivers ]]; then
    driversSub "$rel"
    from=$sub
    driversSub "$header"
    to=$sub
    [[ -n $from && $from != "$to" ]] || continue
    driversRankOf "$to"
    toRank=$subRank
    driversRankOf "$from"
    if ((toRank >= subRank)); then
      echo "$rel:$line: includes \"$header\" (drivers/${to:+$to/} does not lie below drivers/$from/)" >&2
      bad=1
    fi
  fi
done < <(files | xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)

# tools/usbsim/: a unit is a folder (kit, boards, fixtures) or a file at the top with its header.
declare -A simRank=(
  [simclock]=0 [transcript]=0 [parts]=0 [imagetag]=0 [errorline]=0 [morvak_usbsim]=0 [fixtures]=0
  [kit]=1 [faultspec]=1 [devicebus]=1 [bustiming]=1 [decoders]=1
  [siminputs]=2
  [simdevice]=3
  [fx2]=4 [fx3]=4
  [boards]=5 [simbus]=5
  [boards/]=6 [simgrammar]=6 [simbackend]=6
  [simcontrol]=7
  [simenv]=8
)

# Sets unit to that of a path under tools/usbsim/: "boards/" for the folder, "boards" for
# boards.h/.cpp (no subshell: the check runs it for every include).
simUnit() {
  if [[ $1 == */* ]]; then
    unit=${1%%/*}
    if [[ $unit == boards ]]; then unit=boards/; fi
  else
    unit=${1%.*}
  fi
}

simFiles() {
  find "$simRoot" -type f \( -name '*.h' -o -name '*.cpp' \) -not -name 'CMakeLists.txt' -print0
}
if [[ -d $simRoot ]]; then
  while IFS= read -r -d '' file; do
    rel=${file#"$simRoot"/}
    simUnit "$rel"
    if [[ -z ${simRank[$unit]+x} ]]; then
      echo "tools/usbsim/$rel: '$unit' is not in the simulator's layer table" >&2
      bad=1
    fi
  done < <(simFiles)
  while IFS= read -r match; do
    file=${match%%:*}
    rest=${match#*:}
    line=${rest%%:*}
    rel=${file#"$simRoot"/}
    [[ ${rest#*:} =~ $quoted ]] || continue
    header=${BASH_REMATCH[1]}
    # A bare name is the including file's neighbour where one exists, else a file at the top.
    dir=${rel%/*}
    if [[ $header != */* && $rel == */* && -f $simRoot/$dir/$header ]]; then
      target=$dir/$header
    elif [[ -f $simRoot/$header ]]; then
      target=$header
    else
      continue # not the simulator's (platform, library)
    fi
    simUnit "$rel"
    from=$unit
    simUnit "$target"
    to=$unit
    [[ $from != "$to" && -n ${simRank[$from]+x} && -n ${simRank[$to]+x} ]] || continue
    if ((simRank[$to] >= simRank[$from])); then
      echo "tools/usbsim/$rel:$line: includes \"$header\" ($to does not lie below $from)" >&2
      bad=1
    fi
  done < <(simFiles | xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)
fi

# tools/nvsrv/: a unit is a file with its header; a file not in the table whose name adds a
# suffix to a unit's (peer_accept.cpp) is that unit's.
declare -A srvRank=(
  [wire]=0 [threads]=0 [admission]=0 [io_allowlist]=0
  [wire_generator]=1 [wire_oscilloscope]=1 [entries]=1
  [outbox]=2
  [instrument_session]=3 [budget]=3
  [oscilloscope_session]=4 [generator_session]=4
  [peer]=5
  [main]=6
)

# Sets unit to that of a file of tools/nvsrv/ ("" when it has none).
srvUnit() {
  unit=${1%.*}
  while [[ -z ${srvRank[$unit]+x} && $unit == *_* ]]; do unit=${unit%_*}; done
  [[ -n ${srvRank[$unit]+x} ]] || unit=""
}

srvFiles() { find "$srvRoot" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \) -print0; }
if [[ -d $srvRoot ]]; then
  while IFS= read -r -d '' file; do
    rel=${file#"$srvRoot"/}
    srvUnit "$rel"
    if [[ -z $unit ]]; then
      echo "tools/nvsrv/$rel: '${rel%.*}' is not in the server's layer table" >&2
      bad=1
    fi
  done < <(srvFiles)
  while IFS= read -r match; do
    file=${match%%:*}
    rest=${match#*:}
    line=${rest%%:*}
    rel=${file#"$srvRoot"/}
    [[ ${rest#*:} =~ $quoted ]] || continue
    header=${BASH_REMATCH[1]}
    [[ $header != */* && -f $srvRoot/$header ]] || continue # not the server's (library, peer)
    srvUnit "$rel"
    from=$unit
    srvUnit "$header"
    to=$unit
    [[ -n $from && -n $to && $from != "$to" ]] || continue
    if ((srvRank[$to] >= srvRank[$from])); then
      echo "tools/nvsrv/$rel:$line: includes \"$header\" ($to does not lie below $from)" >&2
      bad=1
    fi
  done < <(srvFiles | xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)
fi

if ((bad)); then
  echo "include check: includes run up the layer table" >&2
  exit 1
fi
echo "include check: clean"
