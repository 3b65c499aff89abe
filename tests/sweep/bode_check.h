// Checks a Quibrel CSV file against the network it measured: every point's gain within 0.1 dB
// and phase within 1 degree of a first-order network's response. Used by the whole-road tests
// (Quibrel over the real library and the simulated USB bus) and by `bode_csv_check`.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bode_check {

// A first-order RC network or a plain wire between the generator and CH2.
struct Network {
    enum Kind { LowPass, HighPass, Through } kind = Through;
    double cornerHz = 0;
};

// "lowpass:<Hz>", "highpass:<Hz>" or "through"; nothing for any other text (options such as
// "+gain=" change the response and are refused).
std::optional<Network> ParseNetwork(std::string_view text);

// The response at f: lowpass -10*log10(1 + (f/fc)^2) dB and -atan(f/fc), highpass
// -10*log10(1 + (fc/f)^2) dB and +atan(fc/f), through 0 dB and 0 degrees.
double GainDb(const Network& network, double hz);
double PhaseDeg(const Network& network, double hz);

struct Limits {
    double gainDb = 0.1;
    double phaseDeg = 1.0;
    // Points where the network's own gain is below this level need only be measured: there the
    // records resolve the response more coarsely than the limits above.
    double judgedAboveDb = -std::numeric_limits<double>::infinity();
};

// What the file must hold besides the response: its number of points and the first and last
// frequencies (within 1 %); 0 leaves that open.
struct SweepShape {
    std::size_t points = 0;
    double fromHz = 0;
    double toHz = 0;
};

// Every fault of the file, one line each (an empty list: the file meets the network). A point
// without a measurement (NAN) is a fault; phases are compared modulo 360 degrees.
std::vector<std::string> CheckBodeCsv(const std::string& csv, const Network& network, const SweepShape& shape,
                                      const Limits& limits = {});

} // namespace bode_check
