#!/usr/bin/env bash
# Installs what is missing, builds everything and starts Quibrel.
#
# Quibrel starts over the simulated instrument library (quibrel-sim: one
# instrument measuring a low-pass network), which gives a working program
# without hardware. `scripts/run.sh --hardware` starts `quibrel` over
# libmorvak-hw instead, once the library offers every function Quibrel calls.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

app=build/release/bin/quibrel-sim
if [ "${1:-}" = "--hardware" ]; then
  app=build/release/bin/quibrel
  if [ ! -x "$app" ]; then
    echo "quibrel is not built: libmorvak-hw does not offer every function it calls yet."
    exit 1
  fi
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No screen: run it on a virtual one.
  exec xvfb-run -a "$app"
fi
exec "$app"
