// Trigger time-outs counted in whole samples, as the QJ9 and QP2 twins and drivers carry them.
#pragma once

namespace Morvak::Drivers {

// The FX2 time-out rule followed by whole samples at the rate: a positive time-out becomes
// round(min(time-out, 4294967295 / rate) x rate) / rate; zero, negative, NaN (wait for ever)
// and a missing rate pass unchanged.
double timeoutInSamples(double fx2Timeout, double rate);

} // namespace Morvak::Drivers
