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

# build_tree <preset> [build target]: configure and build (the preset's targets, or the one given).
# The test trees register one CTest test per test program (per shard), not one per case
# (MORVAK_TEST_PER_CASE in tests/CMakeLists.txt): every case runs and is judged as before, without
# a process start and CTest's bookkeeping for each of the thousands of cases, nor the listing of
# each program's cases at build time.
build_tree() {
  local preset=$1
  local options=()
  case $preset in
    release | asan | tsan) options=(-DMORVAK_TEST_PER_CASE=OFF) ;;
  esac
  cmake --preset "$preset" "${options[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" ${2:+--target "$2"}
}

# run_tests <preset>: the preset's tests, in two CTest runs side by side.
# CTest starts its tests from one loop, and each start costs that loop several milliseconds
# (a fork of CTest itself, then its bookkeeping, which grows with the number of tests). With
# thousands of per-case tests, one loop cannot keep the processors busy: on two cores the release
# tests took 80 s in one run and 56 s in two (on eight, 46 s and 37 s). So the tests are split in
# two halves by test program (a program's setup test and its per-case tests stay together, so no
# setup runs twice), each run with its own loop; the programs go, the largest first, into the
# half that weighs less. A test weighs the seconds it took when it last ran in this tree
# (build/test-times-<preset>.txt, written by each run), else what scripts/test-weights.txt
# holds for the preset (the tests of a second or more on two cores; refresh it from those files
# when tests change much); any other test weighs 0.05 s. Weighed by count alone, on two cores the
# halves took 227 s and 114 s (release), 439 s and 284 s (ASan), 287 s and 105 s (TSan): the long
# road tests and test servers are few programs of few tests. Each run's report is printed when
# both have ended, and its times are kept for the next weighing; the step fails if either run
# failed.
#
# Test programs that mostly wait (on the simulator's real-time clock, on peers and servers) hold a
# CTest slot while using a fraction of a processor: the driver suite's four shards took 17-28 s
# each for 4-10 s of CPU (release), the server tests 41 s for 19 s, the server attack tests 31 s
# for 8 s. They run in a third CTest run beside the two halves, with twice as many slots as the two
# together, so that they wait side by side instead of keeping the halves' slots from the tests
# that compute (the driver suite's shards on two cores: 29 s two at a time, 19 s four at once).
# The combined failure walk is one of them: 381 s of wall for 42 s of CPU in release; in twelve
# shards with the chains of three, each shard took 50-157 s of wall for 2-6 s of CPU (all twelve
# at once beside a loaded machine; 1,130-1,240 s of wall in all). The waiting run has four slots a core: on two cores the walk's
# shards and the other waiting programs then wait eight at a time instead of four, and use about a
# quarter of a processor together.
# The combined removal road (about 30 s of wall for 2 s of CPU in release: its QJ3 rounds let the
# ADC settle in real time), the driver suite through the header (74 s for 5 s of CPU in release;
# 92 s for 22 s under ASan) and the identify failure walk (110 s for 9 s in its longer shard) wait
# on the simulator's real-time clock too: in a half, each held one of its two slots for long.
# A test without the batch runner counts as the program its command starts.
waiting_programs="usb_driver_suite_tests network_server_tests nvsrv_attack_tests combined_failure_walk"
waiting_programs+=" c_combined_removal_road c_header_driver_suite usb_identify_failure_walk"
run_tests() {
  local preset=$1
  local parts=2
  local dir times=build/test-times-$preset.txt
  dir=$(mktemp -d)
  echo "=== $preset: tests"
  local weights=$dir/weights
  if [ -s "$times" ]; then
    cp "$times" "$weights"
  else
    awk -v preset="$preset" '$1 == preset { sub(/^[^ ]+ /, ""); print }' scripts/test-weights.txt >"$weights"
  fi
  # `ctest -N -V` prints every test's command, then its name; a per-case or setup test names its
  # program after the batch runner, any other test stands alone.
  ctest --preset "$preset" -N -V | awk -v parts="$parts" -v dir="$dir" -v weights="$weights" \
    -v waiting="$waiting_programs" '
    BEGIN {
      split(waiting, list_of_waiting, " ")
      for (i in list_of_waiting)
        waits[list_of_waiting[i]] = 1
      # Lines of "<seconds> <name>".
      while ((getline line < weights) > 0) {
        seconds = line
        sub(/ .*/, "", seconds)
        known[substr(line, length(seconds) + 2)] = seconds + 0
      }
    }
    /^[0-9]+: Test command:/ {
      # ctest -I counts the tests the preset selects, in this order (not by the numbers shown).
      number = ++placed
      key = "test " number
      # A test that stands alone belongs to the program its command starts (the first word).
      rest = $0
      sub(/^[0-9]+: Test command: /, "", rest)
      split(rest, word, " ")
      program = word[1]
      if ($0 ~ /morvak_batch_runner"? /) {
        rest = $0
        sub(/.*morvak_batch_runner"? /, "", rest)
        sub(/^"--(batch|verdict)" /, "", rest)
        split(rest, word, " ")
        key = word[1]
        program = key
      }
      gsub(/"/, "", program)
      sub(/.*\//, "", program)
      if (!(key in size)) {
        order[++groups] = key
        program_of[key] = program
      }
      size[key] += 0
      current = key
      members[key] = members[key] "," number
    }
    /^  Test +#[0-9]+: / {
      name = $0
      sub(/^  Test +#[0-9]+: /, "", name)
      size[current] += (name in known) ? known[name] : 0.05
    }
    /^Total Tests: / { total = $3 }
    END {
      if (total == "" || placed != total) {
        print "run_tests: found the command of " placed + 0 " of " total " tests" > "/dev/stderr"
        exit 1
      }
      for (i = 1; i <= groups; i++)
        for (j = i + 1; j <= groups; j++)
          if (size[order[j]] > size[order[i]]) {
            swap = order[i]; order[i] = order[j]; order[j] = swap
          }
      for (i = 1; i <= groups; i++) {
        if (program_of[order[i]] in waits) {
          list["waiting"] = list["waiting"] members[order[i]]
          continue
        }
        best = 0
        for (p = 1; p < parts; p++)
          if (load[p] < load[best])
            best = p
        load[best] += size[order[i]]
        list[best] = list[best] members[order[i]]
      }
      # A ctest -I file: start, end and stride of 0, then the test numbers.
      # With no test at all, one run over everything lets the preset decide whether that fails.
      if (groups == 0)
        print "0,0,0" > (dir "/part0")
      for (p = 0; p < parts; p++)
        if (list[p] != "")
          print "0,0,0" list[p] > (dir "/part" p)
      if (list["waiting"] != "")
        print "0,0,0" list["waiting"] > (dir "/part" parts)
    }'
  local pids=() part status=0 slots
  for ((part = 0; part <= parts; part++)); do
    [ -f "$dir/part$part" ] || continue
    slots=$jobs
    [ "$part" -eq "$parts" ] && slots=$((4 * jobs)) # the programs that mostly wait
    ctest --preset "$preset" -j "$slots" -I "$dir/part$part" >"$dir/part$part.log" 2>&1 &
    pids[part]=$!
  done
  for part in "${!pids[@]}"; do
    wait "${pids[part]}" || status=1
    if [ "$part" -eq "$parts" ]; then
      echo "--- $preset: tests, the programs that mostly wait"
    else
      echo "--- $preset: tests, part $((part + 1)) of $parts"
    fi
    cat "$dir/part$part.log"
  done
  # "<seconds> <name>" of every test that ran, from lines such as
  # " 72/1831 Test  #440: c_restart_road .......   Passed   32.89 sec".
  cat "$dir"/part*.log | awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* sec$/ {
      name = $0
      sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name)
      sub(/ \.+ *(\*\*\*)?[A-Za-z][^.]* +[0-9.]+ sec$/, "", name)
      print $(NF - 1), name
    }' >"$times.new" && mv "$times.new" "$times"
  if [ "$status" -ne 0 ]; then
    # The failing tests again, last: a long report is often read from its end, where the other
    # run's passing report would otherwise stand.
    echo "=== $preset: failed tests of every run"
    awk '/^The following tests FAILED:/ { listing = 1; next } listing && /^[[:space:]]+[0-9]+ - / { print; next } { listing = 0 }' \
      "$dir"/part*.log
  fi
  rm -rf "$dir"
  if [ "$status" -ne 0 ]; then
    echo "=== $preset: tests FAILED" >&2
    return 1
  fi
}

# A test run leaves processors idle: CTest starts its thousands of per-case tests one at a time,
# and many tests wait on threads, timers and peers. So while one tree's tests run, the next tree
# builds beside them, started here in the background at a lower priority: it fills the time the
# tests leave. The tests run somewhat slower beside it (what the compiles share with them is more
# than processor time), but the two end sooner than one after the other; the same holds for the
# release build beside the thread-safety pass. A background build's output goes to
# build/<name>.log and is printed when the build is awaited; the script fails there if it failed.
declare -A behind_pid
behind() {
  local name=$1
  shift
  mkdir -p build
  echo "=== $name: started in the background, at a lower priority (log: build/$name.log)"
  # Job control gives the background build a process group of its own, so that a failing script
  # stops it with everything it started.
  set -m
  (
    renice -n $(($(nice) + 10)) -p "$BASHPID" >/dev/null
    "$@"
  ) </dev/null >"build/$name.log" 2>&1 &
  behind_pid[$name]=$!
  set +m
}
await() {
  local name=$1
  local status=0
  wait "${behind_pid[$name]}" || status=$?
  unset "behind_pid[$name]"
  echo "=== $name (built in the background):"
  cat "build/$name.log"
  if [ "$status" -ne 0 ]; then
    echo "=== $name FAILED" >&2
    exit "$status"
  fi
}
stop_behind() {
  local pid
  for pid in "${behind_pid[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
}
trap stop_behind EXIT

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

# Clang's thread-safety analysis over the library's sources (checked only, no objects), behind
# the release build: it is one long compile, and configuring the release tree leaves processors
# idle.
behind tsa-build build_tree tsa
echo "=== release: configure and build"
build_tree release
await tsa-build
behind asan-build build_tree asan
run_tests release
install_stage
await asan-build

# Under TSan only the concurrency tests run, so only their programs are built.
behind tsan-build build_tree tsan concurrency_tests
run_tests asan
await tsan-build
behind fuzz-build bash scripts/fuzz.sh --build-only
run_tests tsan
await fuzz-build

# The fuzzers run for a fixed time each, so they run alone, with every processor.
bash scripts/fuzz.sh
