// Clocks for the GUI layer's clock seam that move on by a fixed step at every reading, so that
// the application's waits end after a few readings instead of in real time.
#pragma once

#include "vcl/winapi.h"

namespace sweeptest {

class SteppingClock : public vcl::ClockSeam {
public:
    SteppingClock(vcl::DWORD step, vcl::DWORD start) : step_(step), t_(start) { }
    vcl::DWORD TickCount() const override { return t_ += step_; }
    // The readings move the time on; a wait's pauses take no real time.
    void Pause(vcl::DWORD) const override { }

private:
    vcl::DWORD step_;
    mutable vcl::DWORD t_;
};

// Every reading is 50 ms later: the instrument search does not wait, and a measurement that
// never completes times out after a few turns of the poll.
class StepClock : public SteppingClock {
public:
    explicit StepClock(vcl::DWORD start = 0) : SteppingClock(50, start) { }
};

// Every reading is half a second later: the 2 s search wait ends after a few readings.
class FastClock : public SteppingClock {
public:
    FastClock() : SteppingClock(500, 0) { }
};

} // namespace sweeptest
