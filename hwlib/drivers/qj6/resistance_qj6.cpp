// Compiled on its own at -O3 without trapping floating point (see CMakeLists.txt): the loops
// below are written for the auto-vectoriser, branch-free with one division per code.
#include "drivers/qj6/resistance_qj6.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace Morvak::QJ6 {

namespace {

// Kind 1: H := (x - zero) V limited to [0, m - 0.1]; R := -(f H l + f H h + h H l - h m l) / (f H + H l - m
// l). Other kinds: w := (x - zero) V limited to [0, o]; A := f - w (f for w below 0, f - o above o); R := w /
// (A / g - w / e). A zero denominator (or NaN) reads as the top of the range.
struct Terms {
    bool kind1;
    double zero, volts, rTop;
    double f, h, l, m;           // kind 1
    double e, invG, invE, fo, o; // other kinds
};

Terms termsOf(const OhmConversionQJ6& c)
{
    Terms t {};
    t.kind1 = c.kind == 1;
    t.zero = c.zero, t.volts = c.volts, t.rTop = c.rTop;
    t.f = c.p[0], t.h = c.p[1], t.l = c.p[2], t.m = c.p[3];
    t.e = c.kind == 2 ? c.p[2] : c.p[0];
    const double g = c.p[static_cast<std::size_t>(std::clamp(c.parameter, 0, 3))];
    t.invG = g != 0.0 ? 1.0 / g : INFINITY;
    t.invE = t.e != 0.0 ? 1.0 / t.e : 0.0;
    t.fo = c.kind == 2 ? c.p[3] : c.current;
    t.o = c.kind == 2 ? c.p[3] - 0.3 : c.rTop;
    return t;
}

inline float kind1(const Terms& t, double x)
{
    const double H = std::min(std::max((x - t.zero) * t.volts, 0.0), std::max(0.0, t.m - 0.1));
    const double den = t.f * H + H * t.l - t.m * t.l;
    double r = -(t.f * H * t.l + t.f * H * t.h + t.h * H * t.l - t.h * t.m * t.l) / den;
    r = den == 0.0 ? t.rTop : r;
    r = r != r ? t.rTop : r;
    return static_cast<float>(std::min(std::max(r, 0.0), t.rTop));
}

inline float kindOther(const Terms& t, double x)
{
    const double w = std::min(std::max((x - t.zero) * t.volts, 0.0), std::max(0.0, t.o));
    const double a = t.fo - w;
    const double den = (a == 0.0 ? 0.0 : a * t.invG) - w * t.invE;
    double r = w / den;
    r = den == 0.0 ? t.rTop : r;
    r = r != r ? t.rTop : r;
    return static_cast<float>(std::min(std::max(r, 0.0), t.rTop));
}

inline float one(const Terms& t, double x)
{
    return t.kind1 ? kind1(t, x) : kindOther(t, x);
}

// out[i] := the resistance of code(i), for i below count.
template <typename CodeAt>
void formula(const Terms& t, CodeAt code, float* __restrict out, std::size_t count)
{
    const double zero = t.zero, volts = t.volts, rTop = t.rTop;
    if (t.kind1) {
        const double f = t.f, h = t.h, l = t.l, m = t.m, top = std::max(0.0, t.m - 0.1);
        for (std::size_t i = 0; i < count; ++i) {
            const double H = std::min(std::max((code(i) - zero) * volts, 0.0), top);
            const double den = f * H + H * l - m * l;
            double r = -(f * H * l + f * H * h + h * H * l - h * m * l) / den;
            r = den == 0.0 || r != r ? rTop : r;
            out[i] = static_cast<float>(std::min(std::max(r, 0.0), rTop));
        }
    } else {
        const double fo = t.fo, invG = t.invG, invE = t.invE, o = std::max(0.0, t.o);
        for (std::size_t i = 0; i < count; ++i) {
            const double w = std::min(std::max((code(i) - zero) * volts, 0.0), o);
            const double a = fo - w;
            const double den = (a == 0.0 ? 0.0 : a * invG) - w * invE;
            double r = w / den;
            r = den == 0.0 || r != r ? rTop : r;
            out[i] = static_cast<float>(std::min(std::max(r, 0.0), rTop));
        }
    }
}

bool sameConversion(const OhmConversionQJ6& a, const OhmConversionQJ6& b)
{
    return a.kind == b.kind && a.zero == b.zero && a.volts == b.volts && a.rTop == b.rTop && a.p == b.p
        && a.parameter == b.parameter && a.current == b.current;
}

// A long block holds far more samples than there are codes, so the formula (a division per code)
// runs once for every possible code into a table that the samples then look up: the same floats
// for a fraction of the divisions. The table stays with the thread for the next block of the same
// conversion; a short block of another conversion converts each sample directly.
template <typename Code>
void convert(const OhmConversionQJ6& c, const Code* __restrict codes, float* __restrict out,
             std::size_t count)
{
    constexpr std::size_t CODES = std::size_t {1} << (8 * sizeof(Code));
    struct Table {
        bool valid = false;
        OhmConversionQJ6 conversion;
        std::unique_ptr<float[]> ohms;
    };
    thread_local Table table;
    if (!table.valid || !sameConversion(table.conversion, c)) {
        const Terms t = termsOf(c);
        if (count < CODES / 4) {
            formula(
                t, [codes](std::size_t i) { return static_cast<double>(codes[i]); }, out, count);
            return;
        }
        if (!table.ohms)
            table.ohms = std::make_unique_for_overwrite<float[]>(CODES);
        // Indices below 2^31, whose conversion to double vectorises.
        formula(
            t, [](std::size_t i) { return static_cast<double>(static_cast<int32_t>(i)); }, table.ohms.get(),
            CODES);
        table.conversion = c;
        table.valid = true;
    }
    const float* const lookup = table.ohms.get();
    // Four loads before four stores, so that the stores hold up none of the loads.
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const float o[4]
            = {lookup[codes[i]], lookup[codes[i + 1]], lookup[codes[i + 2]], lookup[codes[i + 3]]};
        std::memcpy(out + i, o, sizeof o);
    }
    for (; i < count; ++i)
        out[i] = lookup[codes[i]];
}

} // namespace

float ohmsQJ6(const OhmConversionQJ6& c, double code)
{
    return one(termsOf(c), code);
}

void convertOhmsQJ6(const OhmConversionQJ6& c, const uint16_t* codes, float* out, std::size_t count)
{
    convert(c, codes, out, count);
}

void convertOhmsQJ6(const OhmConversionQJ6& c, const uint8_t* codes, float* out, std::size_t count)
{
    convert(c, codes, out, count);
}

} // namespace Morvak::QJ6
