#!/usr/bin/env bash
# scripts/include-check.sh passes the library as it is and a copy whose includes run down the
# layer table, and fails on a copy with one include planted that runs up or sideways, naming the
# file and line: core/ reaching into api/, and the edges the layer order forbids between the
# folders closest to each other (usb/ into drivers/, drivers/ into network/ and combined/), and
# inside drivers/ common/ reaching into a family, a family into another, images/ into common/,
# and a family or common/ reaching the family list (which reaches every family); demo/ may. In the
# USB simulator: the device model reaching the grammar, a controller or its bus, the kit reaching
# the device, a board reaching the grammar beside it, and a file the simulator's table lacks. In
# the instrument server: an instrument session reaching the server, the outbox reaching a
# session, the admission rules reaching the server's parts, a part of the server reaching the
# program, and a file the server's table lacks.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
check=$repo/scripts/include-check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$check" "$repo/hwlib" >/dev/null || { echo "the library itself fails the check" >&2; exit 1; }

lib=$work/hwlib
mkdir -p "$lib/core/runtime" "$lib/api" "$lib/instruments" "$lib/usb" "$lib/drivers/qj6" \
  "$lib/drivers/common" "$lib/drivers/images" "$lib/drivers/qj2" "$lib/drivers/demo"
printf '#include "core/runtime/status.h"\n#include "combined/oscilloscopecombiner.h"\n' >"$lib/api/frame.cpp"
printf '#include "core/runtime/status.h"\n#include "hardware/hardware.h"\n' >"$lib/instruments/front.cpp"
printf '#pragma once\n#include "core/runtime/object.h"\n' >"$lib/core/runtime/status.h"
printf '#pragma once\n#include "devicelist/devicelistitem.h"\n' >"$lib/usb/deviceinfo.h"
printf '#include "usb/deviceinfo.h"\n#include "instruments/generator.h"\n#include "drivers/common/rounding.h"\n#include "drivers/qj6/family_qj6.h"\n' >"$lib/drivers/qj6/product_qj6.cpp"
printf '#include "drivers/images/embeddedimages.h"\n#include "drivers/images/imagetable.h"\n' >"$lib/drivers/common/rounding.cpp"
printf '#pragma once\n#include "drivers/images/imagetable.h"\n' >"$lib/drivers/images/embeddedimages.h"
printf '#include "drivers/common/rounding.h"\n' >"$lib/drivers/qj2/product_qj2.cpp"
printf '#include "drivers/families.h"\n#include "drivers/qj2/verify_qj2.h"\n#include "drivers/qj6/verify_qj6.h"\n' >"$lib/drivers/verify_factory.cpp"
printf '#include "drivers/families.h"\n#include "drivers/common/rounding.h"\n' >"$lib/drivers/demo/models_demo.cpp"
bash "$check" "$lib" >/dev/null || { echo "downward includes were refused" >&2; exit 1; }

# file, the include planted as its last line, the line number the failure must name
while read -r file header line; do
  saved=$(cat "$lib/$file")
  printf '#include "%s"\n' "$header" >>"$lib/$file"
  if out=$(bash "$check" "$lib" 2>&1); then
    echo "$file including $header passed the check" >&2
    exit 1
  fi
  grep -q "$file:$line: includes \"$header\"" <<<"$out" ||
    { echo "the failure does not name the planted include: $out" >&2; exit 1; }
  printf '%s\n' "$saved" >"$lib/$file"
done <<'CASES'
core/runtime/status.h api/librarycontext.h 3
usb/deviceinfo.h drivers/producttable.h 3
drivers/qj6/product_qj6.cpp network/server_nvsrv.h 5
drivers/qj6/product_qj6.cpp combined/oscilloscopecombiner.h 5
drivers/common/rounding.cpp drivers/qj6/verify_qj6.h 3
drivers/qj2/product_qj2.cpp drivers/qj6/product_qj6.h 2
drivers/images/embeddedimages.h drivers/common/rounding.h 3
drivers/qj6/product_qj6.cpp drivers/families.h 5
drivers/common/rounding.cpp drivers/families.h 3
drivers/images/embeddedimages.h drivers/producttable.h 3
CASES
bash "$check" "$lib" >/dev/null || { echo "the copy was not restored between cases" >&2; exit 1; }

sim=$work/usbsim
mkdir -p "$sim/kit" "$sim/boards"
for header in simgrammar.h fx2.h simbus.h devicebus.h kit/signal.h; do
  printf '#pragma once\n' >"$sim/$header"
done
printf '#pragma once\n#include "kit/signal.h"\n' >"$sim/siminputs.h"
printf '#pragma once\n#include "devicebus.h"\n#include "siminputs.h"\n' >"$sim/simdevice.h"
printf '#include "simdevice.h"\n' >"$sim/simdevice.cpp"
printf '#pragma once\n#include "signal.h"\n' >"$sim/kit/acquisition.h"
printf '#include "fx2.h"\n#include "kit/acquisition.h"\n' >"$sim/boards/qj9.cpp"
bash "$check" "$lib" "$sim" >/dev/null || { echo "downward simulator includes were refused" >&2; exit 1; }

while read -r file header line; do
  saved=$(cat "$sim/$file")
  printf '#include "%s"\n' "$header" >>"$sim/$file"
  if out=$(bash "$check" "$lib" "$sim" 2>&1); then
    echo "$file including $header passed the check" >&2
    exit 1
  fi
  grep -q "usbsim/$file:$line: includes \"$header\"" <<<"$out" ||
    { echo "the failure does not name the planted include: $out" >&2; exit 1; }
  printf '%s\n' "$saved" >"$sim/$file"
done <<'CASES'
simdevice.h simgrammar.h 4
simdevice.cpp fx2.h 2
simdevice.cpp simbus.h 2
kit/signal.h simdevice.h 2
boards/qj9.cpp simgrammar.h 3
CASES
printf '#pragma once\n' >"$sim/simnew.h"
out=$(bash "$check" "$lib" "$sim" 2>&1) && { echo "a file outside the simulator's table passed" >&2; exit 1; }
grep -q "usbsim/simnew.h: 'simnew' is not in the simulator's layer table" <<<"$out" ||
  { echo "the failure does not name the unranked file: $out" >&2; exit 1; }
rm "$sim/simnew.h"
srv=$work/nvsrv
mkdir -p "$srv"
for header in wire.h threads.h admission.h main.cpp; do
  printf '#pragma once\n' >"$srv/$header"
done
printf '#pragma once\n#include "wire.h"\n' >"$srv/outbox.h"
printf '#pragma once\n#include "outbox.h"\n' >"$srv/instrument_session.h"
printf '#pragma once\n#include "outbox.h"\n#include "admission.h"\n' >"$srv/peer.h"
printf '#pragma once\n#include "peer.h"\n' >"$srv/peer_session.h"
printf '#include "peer.h"\n#include "peer_session.h"\n#include "instrument_session.h"\n' >"$srv/peer_device.cpp"
printf '#include "peer.h"\n' >"$srv/main.cpp"
bash "$check" "$lib" "$sim" "$srv" >/dev/null || { echo "downward server includes were refused" >&2; exit 1; }

while read -r file header line; do
  saved=$(cat "$srv/$file")
  printf '#include "%s"\n' "$header" >>"$srv/$file"
  if out=$(bash "$check" "$lib" "$sim" "$srv" 2>&1); then
    echo "$file including $header passed the check" >&2
    exit 1
  fi
  grep -q "nvsrv/$file:$line: includes \"$header\"" <<<"$out" ||
    { echo "the failure does not name the planted include: $out" >&2; exit 1; }
  printf '%s\n' "$saved" >"$srv/$file"
done <<'CASES'
instrument_session.h peer.h 3
outbox.h instrument_session.h 3
admission.h peer_session.h 2
peer_device.cpp main.cpp 4
CASES
printf '#pragma once\n' >"$srv/server_new.h"
out=$(bash "$check" "$lib" "$sim" "$srv" 2>&1) && { echo "a file outside the server's table passed" >&2; exit 1; }
grep -q "nvsrv/server_new.h: 'server_new' is not in the server's layer table" <<<"$out" ||
  { echo "the failure does not name the unranked file: $out" >&2; exit 1; }
echo "include check test: passed"
