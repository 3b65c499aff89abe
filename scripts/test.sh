#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite:
# the format check, the clang thread-safety build, then plain (optimised), the library installed
# into a temporary prefix with the example built against it, ASan+UBSan, the concurrency tests
# under TSan, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/format-check.sh
bash scripts/include-check.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# run_suite <preset> [build target]: configure, build (everything, or the one target) and test.
run_suite() {
  local preset=$1
  local target=${2:-all}
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target "$target"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
}

# Clang's thread-safety analysis over the library's sources (checked only, no objects).
echo "=== tsa: clang -Wthread-safety build of the library"
cmake --preset tsa >/dev/null
cmake --build --preset tsa -j "$jobs"

# The library as other programs use it: `cmake --install` of the release build into a temporary
# prefix, the installed files checked, and the example of examples/ built against the installed
# copy through pkg-config and through the CMake package, and run (it measures a demo oscilloscope).
install_stage() (
  echo "=== install: libmorvak-hw into a temporary prefix, the example built against it"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  prefix=$work/prefix
  cmake --install build/release --prefix "$prefix" >/dev/null
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  echo "morvak-hw $(pkg-config --modversion morvak-hw) installed"
  libdir=$(pkg-config --variable=libdir morvak-hw)
  lib=$(readlink -f "$libdir/libmorvak-hw.so")
  dyn=$(readelf -d "$lib")
  grep -q "(SONAME).*\[libmorvak-hw\.so\.[0-9]*\]" <<<"$dyn" || { echo "no versioned SONAME: $lib" >&2; exit 1; }
  grep -q "(RUNPATH).*\[\$ORIGIN\]" <<<"$dyn" || { echo "RUNPATH is not \$ORIGIN: $lib" >&2; exit 1; }
  for standin in core m nw tp usb; do
    [ -f "$libdir/libmorvak-$standin.so" ] || { echo "stand-in libmorvak-$standin.so not installed" >&2; exit 1; }
  done

  # shellcheck disable=SC2046 # pkg-config's flags are meant to be split
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror examples/demo_scope.c \
    $(pkg-config --cflags --libs morvak-hw) -Wl,-rpath,"$libdir" -o "$work/demo_scope"
  cmake -S examples -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/cmake" >/dev/null
  echo "example built through pkg-config and through find_package(morvak-hw); running both:"
  "$work/demo_scope"
  "$work/cmake/demo_scope" >/dev/null
)

run_suite release
install_stage
run_suite asan
# Under TSan only the concurrency tests run, so only their programs are built.
run_suite tsan concurrency_tests

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
