/*
 * Judges the CSV text of a frequency sweep against the ideal response of a first-order low-pass, a
 * first-order high-pass or a straight connection. ParseNetwork makes the network from a text such
 * as "lowpass:1000", GainDb and PhaseDeg compute its response at one frequency, and CheckBodeCsv
 * compares the measured points with them. Faults are gathered as messages instead of ending the
 * check at the first bad point; an empty list means that the sweep passed.
 */
#include "bode_check.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace bode_check {

namespace {

// All four numbers are passed whatever the pattern uses, since printf ignores surplus arguments.
// The pattern may hold floating-point conversions only, four at most; text beyond 199 characters
// is cut.
std::string format(const char* pattern, double a, double b = 0, double c = 0, double d = 0)
{
    char line[200];
    std::snprintf(line, sizeof line, pattern, a, b, c, d);
    return line;
}

std::vector<std::string> lines(const std::string& text)
{
    // Blank lines inside the text are kept, so positions match the file's line numbers, but a
    // final newline adds no line: "a\r\n\nb\n" gives "a", "" and "b".
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(std::move(line));
        at = end + 1;
    }
    return out;
}

// The six fields of a point line: index, frequency, gain dB, linear gain, phase rad, phase deg.
bool fields(const std::string& line, double (&values)[6])
{
    const char* p = line.c_str();
    for (int i = 0; i < 6; ++i) {
        char* end = nullptr;
        values[i] = std::strtod(p, &end);
        // strtod leaves end at the start when it finds no number, so an empty field fails. It does
        // accept "nan" and "inf", which CheckBodeCsv sorts out later.
        if (end == p)
            return false;
        p = end;
        if (i < 5) {
            if (*p != ',')
                return false;
            ++p;
        }
    }
    return *p == '\0';
}

// Within one percent of the wanted value: for 1000 about 990 to 1010 passes.
bool near(double value, double wanted)
{
    return std::abs(value - wanted) <= 0.01 * std::abs(wanted);
}

} // namespace

std::optional<Network> ParseNetwork(std::string_view text)
{
    if (text == "through")
        return Network {Network::Through, 0};
    Network network;
    if (text.starts_with("lowpass:"))
        network.kind = Network::LowPass;
    else if (text.starts_with("highpass:"))
        network.kind = Network::HighPass;
    else
        return std::nullopt;
    const std::string_view number = text.substr(text.find(':') + 1);
    double hz = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), hz);
    // The whole rest must be one number, so "1000Hz" fails; writing !(hz > 0) instead of hz <= 0
    // turns NaN away too.
    if (error != std::errc() || end != number.data() + number.size() || !(hz > 0) || !std::isfinite(hz))
        return std::nullopt;
    network.cornerHz = hz;
    return network;
}

// The gain is about -3.01 dB at the corner and, for a low-pass, about -20.04 dB at ten times the
// corner. The high-pass divides by hz, so hz must not be zero.
double GainDb(const Network& network, double hz)
{
    switch (network.kind) {
    case Network::LowPass:
        return -10.0 * std::log10(1.0 + std::pow(hz / network.cornerHz, 2));
    case Network::HighPass:
        return -10.0 * std::log10(1.0 + std::pow(network.cornerHz / hz, 2));
    case Network::Through:
        break;
    }
    return 0.0;
}

// At the corner a low-pass gives -45 degrees and a high-pass +45; far from it they approach 0 or
// 90 degrees in size.
double PhaseDeg(const Network& network, double hz)
{
    constexpr double kDeg = 180.0 / std::numbers::pi;
    switch (network.kind) {
    case Network::LowPass:
        return -std::atan(hz / network.cornerHz) * kDeg;
    case Network::HighPass:
        return std::atan(network.cornerHz / hz) * kDeg;
    case Network::Through:
        break;
    }
    return 0.0;
}

std::vector<std::string> CheckBodeCsv(const std::string& csv, const Network& network, const SweepShape& shape,
                                      const Limits& limits)
{
    std::vector<std::string> faults;
    const std::vector<std::string> all = lines(csv);
    if (all.size() < 4 || all[0] != "Bode" || all[3] != "index,frequency,gain,gain,phase,phase") {
        faults.push_back("not a Quibrel sweep file (its four header lines are missing)");
        return faults;
    }
    std::vector<double> frequencies;
    std::size_t point = 0;
    for (std::size_t n = 4; n < all.size(); ++n, ++point) {
        double v[6];
        // Quibrel leaves a point it could not measure out of the file: the indices skip it.
        if (fields(all[n], v) && v[0] > static_cast<double>(point) && v[0] < 1e9
            && v[0] == std::floor(v[0])) {
            // If point 3 is due and the line says 5, points 3 and 4 are reported and the count
            // goes on at 5. The whole-number test above lets the count meet the index exactly, and
            // the upper bound limits the loop.
            for (; static_cast<double>(point) < v[0]; ++point)
                faults.push_back("point " + std::to_string(point)
                                 + " was not measured (its line is missing)");
        }
        if (!fields(all[n], v) || v[0] != static_cast<double>(point)) {
            faults.push_back("line " + std::to_string(n + 1) + " is not point " + std::to_string(point) + ": "
                             + all[n]);
            continue;
        }
        const double f = v[1], gain = v[2], phase = v[5];
        // Taken before the gain and phase are checked, so an unmeasured first or last point still
        // marks where the sweep began or ended.
        frequencies.push_back(f);
        if (!(f > 0) || !std::isfinite(gain) || !std::isfinite(phase)) {
            faults.push_back("point " + std::to_string(point) + " was not measured: " + all[n]);
            continue;
        }
        const double wantedGain = GainDb(network, f), wantedPhase = PhaseDeg(network, f);
        // Where the ideal gain is below this limit, neither gain nor phase is judged.
        if (wantedGain < limits.judgedAboveDb)
            continue;
        if (std::abs(gain - wantedGain) > limits.gainDb)
            faults.push_back(format("at %.6g Hz the gain is %.4f dB, %.4f dB wanted", f, gain, wantedGain));
        // Whole turns do not count: 359 degrees measured against -1 wanted differ by 360, which
        // remainder makes 0.
        if (std::abs(std::remainder(phase - wantedPhase, 360.0)) > limits.phaseDeg)
            faults.push_back(
                format("at %.6g Hz the phase is %.3f deg, %.3f deg wanted", f, phase, wantedPhase));
    }
    if (frequencies.empty())
        faults.push_back("the file holds no point");
    // The count includes the gaps reported above. Points missing at the end show only here: a last
    // index of 8 gives 9 points. Zero in shape switches this check off, as it does for both end
    // frequencies.
    if (shape.points && point != shape.points)
        faults.push_back(std::to_string(point) + " points, " + std::to_string(shape.points) + " wanted");
    if (shape.fromHz > 0 && !frequencies.empty() && !near(frequencies.front(), shape.fromHz))
        faults.push_back(
            format("the sweep starts at %.6g Hz, %.6g Hz wanted", frequencies.front(), shape.fromHz));
    if (shape.toHz > 0 && !frequencies.empty() && !near(frequencies.back(), shape.toHz))
        faults.push_back(format("the sweep ends at %.6g Hz, %.6g Hz wanted", frequencies.back(), shape.toHz));
    return faults;
}

} // namespace bode_check
