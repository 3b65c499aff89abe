// Quibrel without a screen: the window is shown offscreen, the first instrument the library
// lists is opened, one sweep runs with the program's default settings, the CSV file is saved
// through the Save button and a picture of the window is taken; both land in a folder and their
// paths are printed. Linked into `quibrel-sim --headless` (the simulated instrument library) and
// into `quibrel-headless` (the real libmorvak-hw).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quibrel_headless {

// What a caller may watch of the run's sweep (the benchmarks): the span from the first turn of the
// message pump that finds a point stored to the end of the sweep, the last frame flushed, and the
// window's updates (one per frame) inside it. Called on the GUI thread.
class SweepSpanWatch {
public:
    virtual void SpanBegins() = 0;
    // `points`: the points stored inside the span (the first one before it); `frames`: the
    // window's updates inside it.
    virtual void SpanEnds(uint32_t points, uint32_t frames) = 0;
    // A point's measurement begins (its sample rate not yet set): the index of the point.
    virtual void PointBegins(uint32_t index) { (void)index; }

protected:
    ~SweepSpanWatch() = default;
};

// Runs the whole headless session and returns the program's exit code: 0 when a sweep measured
// all its points but as many as a sweep may lose (sweeploss.h: a point that times out may pass,
// as in the program) and both files were written; the points measured are printed ("Points
// stored: <n> of <N>"). Every failure is one line on stderr that starts with `program`: no
// instrument listed, none that opens as an oscilloscope with a generator, a sweep whose first
// points all time out, or one with more points unmeasured than it may lose (the program stops it
// then, so the run ends within a few point time-outs), or a file not written.
// `sweepPoints`, where not 0, is typed into the sweep size before Start, as a user would (the
// benchmarks' short forms sweep the same range in fewer points). `watch`, where given, hears the
// sweep's span.
int RunHeadless(const std::string& program, const std::filesystem::path& folder, uint32_t sweepPoints = 0,
                SweepSpanWatch* watch = nullptr);

} // namespace quibrel_headless
