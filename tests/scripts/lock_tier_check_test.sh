#!/usr/bin/env bash
# The `tsa` pass refuses a lock of the instruments' lock tier taken while a lock of a lower level
# is held. Each case copies a source, plants at the top of one function's body a lock of a lower
# level than the one that function takes first, and compiles the copy with the `tsa` preset's
# own flags (read from CMakePresets.json, so the test fails when the preset stops checking the
# order): the only error must be the inversion, named at the function's own lock. The cases span
# adjacent levels (the generator's lock under the synthesizer's), a level skipped (a run lock
# under the synthesizer's) and the whole tier across the layers (a call lock under the USB
# exchange lock, beside a function nesting the two in order, which must pass).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
compiler=${MORVAK_TSA_CXX:-clang++}
if ! command -v "$compiler" >/dev/null; then
  echo "lock tier check test: $compiler not found, skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/flags.cmake" <<'EOF'
file(READ ${PRESETS} json)
string(JSON count LENGTH "${json}" configurePresets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" configurePresets ${i} name)
  if(name STREQUAL "tsa")
    string(JSON flags GET "${json}" configurePresets ${i} cacheVariables CMAKE_CXX_FLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${flags}")
  endif()
endforeach()
EOF
read -r -a flags < <(cmake -DPRESETS="$repo/CMakePresets.json" -P "$work/flags.cmake")
((${#flags[@]} > 0)) || { echo "no CMAKE_CXX_FLAGS in the tsa preset" >&2; exit 1; }
includes=()
for dir in hwlib/include hwlib platform/common platform/core platform/math platform/network \
  platform/threadpool platform/usb; do
  includes+=(-I"$repo/$dir")
done

# A class that reaches the exchange lock, and a function with the two ends of the tier in order.
mkdir -p "$work/hwlib/tier"
cat >"$work/hwlib/tier/ends.cpp" <<'EOF'
#include "instruments/abstractdevice.h"
#include "usb/abstractfx.h"

namespace Morvak {

class TierEnds : public AbstractFX {
public:
    void inOrder(AbstractDevice& device);
    void callLock(AbstractDevice& device);
};

void TierEnds::inOrder(AbstractDevice& device)
{
    RecursiveMutexLock call(*device.callMutex());
    MutexLock exchange(m_exchangeMutex);
}

void TierEnds::callLock(AbstractDevice& device)
{
    RecursiveMutexLock call(*device.callMutex());
}

} // namespace Morvak
EOF
for file in drivers/qj6/hardware_generator_qj6.cpp drivers/qj6/hardware_oscilloscope_qj6.cpp; do
  mkdir -p "$work/hwlib/$(dirname "$file")"
  cp "$repo/hwlib/$file" "$work/hwlib/$file"
done

compile() { "$compiler" -std=c++20 -fsyntax-only "${flags[@]}" "${includes[@]}" "$1" 2>&1; }

# source, the function whose body gets the plant, the planted lines (\n between them), the error
# expected at the function's first statement
while IFS='|' read -r file function plant expected; do
  copy=$work/hwlib/$file
  saved=$(cat "$copy")
  at=$(grep -nxF "$function" "$copy" | cut -d: -f1)
  [[ -n $at && $(grep -cxF "$function" "$copy") == 1 ]] ||
    { echo "$file: no single line '$function'" >&2; exit 1; }
  [[ $(sed -n "$((at + 1))p" "$copy") == "{" ]] || { echo "$file: '$function' has no body" >&2; exit 1; }
  planted=$(printf '%b\n' "$plant")
  lines=$(wc -l <<<"$planted")
  { head -n "$((at + 1))" <<<"$saved"; printf '%s\n' "$planted"; tail -n "+$((at + 2))" <<<"$saved"; } >"$copy"
  line=$((at + 2 + lines))
  if out=$(compile "$copy"); then
    echo "$file: the lock planted in $function passed" >&2
    exit 1
  fi
  grep -q "$copy:$line:[0-9]*: error: $expected" <<<"$out" ||
    { echo "$file: the failure does not name the inversion at line $line: $out" >&2; exit 1; }
  errors=$(grep -c ": error: " <<<"$out" || true)
  ((errors == 1)) || { echo "$file: more than the planted inversion failed: $out" >&2; exit 1; }
  printf '%s\n' "$saved" >"$copy"
done <<'CASES'
drivers/qj6/hardware_generator_qj6.cpp|void HardwareGeneratorQJ6::resyncClock()|    ClockSynthesizerQJ6* synth = nullptr;\n    {\n        MutexLock first(m_mutex);\n        synth = m_synth.get();\n    }\n    MutexLock early(synth->lock());|mutex 'm_mutex' must be acquired before 'm_lock'
drivers/qj6/hardware_oscilloscope_qj6.cpp|DataRawType HardwareOscilloscopeQJ6::getDataRawType(uint16_t channel)|    MutexLock early(m_synth->lock());|mutex 'm_runMutex' must be acquired before 'm_lock'
tier/ends.cpp|void TierEnds::callLock(AbstractDevice& device)|    MutexLock early(m_exchangeMutex);|mutex 'm_callMutex' must be acquired before 'm_exchangeMutex'
CASES
echo "lock tier check test: passed"
