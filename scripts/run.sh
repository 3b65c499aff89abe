#!/usr/bin/env bash
# Installs what is missing, builds what a run needs (the library and its stand-ins, the
# simulator's drop-in libmorvak-usb.so and the three programs quibrel, quibrel-sim and
# quibrel-headless; the tests and benchmarks are scripts/test.sh's) and starts Quibrel.
#
#   bash scripts/run.sh --simulated   Quibrel over the simulated instrument (quibrel-sim):
#                                     one instrument measuring a first-order RC low-pass
#                                     with its corner at 10 kHz. Without a screen it runs
#                                     headless (below).
#   bash scripts/run.sh --headless    The same, offscreen: one sweep with the default
#                                     settings; the CSV file and a picture of the window
#                                     are written to build/ and their paths printed.
#   bash scripts/run.sh --simulated-usb [--headless]
#                                     The real quibrel over the real libmorvak-hw, with the
#                                     simulator's drop-in libmorvak-usb.so first on the
#                                     library path: a simulated QJ6 (MORVAK_USB_SIM, unless
#                                     already set) measuring an RC low-pass (MORVAK_USB_SIM_DUT,
#                                     by default lowpass:10000). Without a screen, or with
#                                     --headless, quibrel-headless runs one sweep and writes
#                                     the CSV file and the picture to build/.
#   bash scripts/run.sh               Quibrel over libmorvak-hw and the instruments it finds.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bash scripts/run.sh [--simulated | --headless | --simulated-usb [--headless]]" >&2
  exit 2
}

mode=hardware
case "${1:-}" in
  --simulated) mode=simulated ;;
  --headless) mode=headless ;;
  --simulated-usb)
    mode=usb
    case "${2:-}" in
      --headless) mode=usb-headless ;;
      "") ;;
      *) usage ;;
    esac
    [ $# -le 2 ] || usage
    ;;
  "") ;;
  *) usage ;;
esac

bash scripts/install-deps.sh
cmake --preset release >/dev/null
# Only the programs a run starts and the libraries they load: a fresh machine has the window up
# in a fraction of the time a build of every test and benchmark takes.
echo "Building the library, the simulator's drop-in and the three programs (tests and benchmarks: bash scripts/test.sh)"
cmake --build --preset release -j "$(nproc)" \
  --target morvak-hw morvak-usb-dropin quibrel quibrel-sim quibrel-headless

no_display() {
  [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]
}

if [ "$mode" = simulated ] && no_display; then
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

if [ "$mode" = usb ] || [ "$mode" = usb-headless ]; then
  # The drop-in carries the simulated bus under the production library's SONAME; everything
  # else is the library that ships.
  export LD_LIBRARY_PATH="$PWD/build/release/usbsim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export MORVAK_USB_SIM="${MORVAK_USB_SIM-qj6:27000}"
  if [ "$mode" = usb ] && no_display; then
    echo "No display: running the sweep over the simulated USB instrument headless."
    mode=usb-headless
  fi
  if [ "$mode" = usb-headless ]; then
    exec build/release/bin/quibrel-headless build
  fi
fi
exec "$app"
