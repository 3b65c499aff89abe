#!/usr/bin/env bash
# Installs what is missing, builds everything and starts Quibrel.
#
#   bash scripts/run.sh --simulated   Quibrel over the simulated instrument (quibrel-sim):
#                                     one instrument measuring a first-order RC low-pass
#                                     with its corner at 10 kHz. Without a screen it runs
#                                     headless (below).
#   bash scripts/run.sh --headless    The same, offscreen: one sweep with the default
#                                     settings; the CSV file and a picture of the window
#                                     are written to build/ and their paths printed.
#   bash scripts/run.sh               Quibrel over libmorvak-hw and the instruments it finds.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=hardware
case "${1:-}" in
  --simulated) mode=simulated ;;
  --headless) mode=headless ;;
  "") ;;
  *) echo "usage: bash scripts/run.sh [--simulated | --headless]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

if [ "$mode" = simulated ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running the simulated sweep headless."
  mode=headless
fi

case "$mode" in
  headless) exec build/release/bin/quibrel-sim --headless build ;;
  simulated) exec build/release/bin/quibrel-sim ;;
esac

app=build/release/bin/quibrel
if [ ! -x "$app" ]; then
  echo "quibrel is not built: libmorvak-hw does not offer every function it calls yet." >&2
  echo "Try the simulated instrument: bash scripts/run.sh --simulated" >&2
  exit 1
fi
exec "$app"
