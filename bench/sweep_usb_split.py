#!/usr/bin/env python3
"""The host's work per point of bench_sweep_usb's default sweep on USB 2 timing, by instruction
counts, which load does not change: the benchmark runs under callgrind, counting only the sweep's
span (it switches the instrumentation on and off at the span's ends), and the counts are split into

  frames         the views of a point drawn into the back buffers (TForm1::drawPointViews) and the
                 window's repaint and flush (QWidgetRepaintManager::sync), per frame, times the
                 frames a point of a plain run draws (callgrind's slowness draws more of them);
  library        the libmorvak-hw calls of the GUI thread, less the simulator inside them;
  point          the point's computation (SweepModel::storePoint);
  poll and rest  the rest of the GUI thread: the poll's turns (message pump, data-ready question,
                 waits), the sweep loop;
  other threads  the library's other threads (instruments' event loops, the USB event thread's
                 host part: USBIO::onDeviceEvent), less the simulator's work on them.

The simulator's own work (every libmorvak-usb call into the drop-in, its clock and bus threads)
is left out. Instructions are turned into time at the GUI thread's own rate of the plain run
when given (--ns-per-instruction), else only counts are printed.

Usage: sweep_usb_split.py <build folder> [--frames-per-point F] [--ns-per-instruction R]
       [--keep DIR] (the run's dumps and output kept there; --from DIR reads such a folder again)
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile


def inclusive(path):
    """Inclusive instruction counts by 'function [object]' for one callgrind file."""
    out = subprocess.run(['callgrind_annotate', '--inclusive=yes', '--threshold=100', path],
                         capture_output=True, text=True, check=True).stdout
    counts, total = {}, 0
    for line in out.splitlines():
        m = re.match(r'^\s*([\d,]+) \([\d. ]+%\)\s+(.*)$', line)
        if not m:
            continue
        n = int(m.group(1).replace(',', ''))
        what = m.group(2)
        if what.startswith('PROGRAM TOTALS'):
            total = n
            continue
        if not what.endswith(']'):
            continue  # an inlined file's share, counted in its function already
        function = what.split(':', 1)[1] if ':' in what else what
        counts[function] = counts.get(function, 0) + n
    return total, counts


def matching(counts, pattern):
    return sum(n for f, n in counts.items() if re.search(pattern, f))


SIM_CALLS = r'^morvak_usb_\w+ \[.*libmorvak-usb\.so\]$'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build')
    parser.add_argument('--frames-per-point', type=float)
    parser.add_argument('--ns-per-instruction', type=float)
    parser.add_argument('--keep')
    parser.add_argument('--from', dest='source')
    args = parser.parse_args()
    folder = args.source or args.keep or tempfile.mkdtemp(prefix='sweep_usb_split.')
    if not args.source:
        os.makedirs(folder, exist_ok=True)
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(args.build, 'usbsim'), MORVAK_BENCH_DROPIN_AGAIN='1')
        run = subprocess.run(['valgrind', '--tool=callgrind', '--instr-atstart=no', '--separate-threads=yes',
                              '--callgrind-out-file=' + os.path.join(folder, 'cg'),
                              os.path.join(args.build, 'bin', 'bench_sweep_usb'),
                              '--benchmark_filter=BM_DefaultSweep/1'], env=env, capture_output=True, text=True)
        with open(os.path.join(folder, 'bench.txt'), 'w') as f:
            f.write(run.stdout)
        if run.returncode != 0:
            sys.exit('the benchmark did not run under callgrind:\n' + run.stdout + run.stderr)
    with open(os.path.join(folder, 'bench.txt')) as f:
        span = re.search(r"Over the sweep's span \((\d+) points, ([\d.]+) frames a point\)", f.read())
    if not span:
        sys.exit('no span in ' + os.path.join(folder, 'bench.txt'))
    points = int(span.group(1))
    frames = float(span.group(2)) * points
    perPointFrames = args.frames_per_point if args.frames_per_point is not None else float(span.group(2))

    # The span's dump of the GUI thread (dump 1, thread 1), and every thread's counts at the end.
    gui_files = glob.glob(os.path.join(folder, '*.1-01'))
    if not gui_files:
        sys.exit('no dump of the span in ' + folder)
    gui_total, gui = inclusive(gui_files[0])
    sim_gui = matching(gui, SIM_CALLS)
    drawn = matching(gui, r'TForm1::drawPointViews\(') + matching(gui, r'QWidgetRepaintManager::sync\(\)')
    library = matching(gui, r'^morvak_hw_\w+ \[.*libmorvak-hw') - sim_gui
    point = matching(gui, r'SweepModel::storePoint\(')
    rest = gui_total - sim_gui - drawn - library - point
    others = 0
    for path in sorted(glob.glob(os.path.join(folder, '*-[0-9][0-9]'))):
        if path in gui_files:
            continue
        total, counts = inclusive(path)
        if total == 0:
            continue
        if matching(counts, r'UsbSim::(SimBus::run|RealClock::timerRun)\('):
            others += matching(counts, r'Morvak::USBIO::onDeviceEvent\(')  # the host's part of a simulator thread
        else:
            others += total - matching(counts, SIM_CALLS)

    frame = drawn / frames if frames else 0.0
    rows = [('frames', frame * perPointFrames), ('library', library / points), ('point', point / points),
            ('poll and rest', rest / points), ('other threads', others / points)]
    host = sum(n for _, n in rows)
    print('Instructions per point over the sweep\'s span (callgrind, %d points; a frame %.0f, %.3f frames a point):'
          % (points, frame, perPointFrames))
    for name, n in rows + [('host', host)]:
        line = '  %-14s %10.0f' % (name, n)
        if args.ns_per_instruction:
            line += '   %.3f ms' % (n * args.ns_per_instruction * 1e-6)
        print(line)
    print('(the simulator beside them: %.0f a point on the GUI thread)' % (sim_gui / points))


if __name__ == '__main__':
    main()
