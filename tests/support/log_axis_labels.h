// The labels a logarithmic frequency axis shows between its ends, read back as numbers, so
// that tests can hold each one against the frequency at its own pixel.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "horaxis.h"

namespace display::test {

// The number an SI-prefix label text stands for ("400.00k" is 400000, "1.00M" 1e6,
// "250.00µ" 0.00025); NaN for a text that is not one.
inline double PrefixTextValue(const std::string& text)
{
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (...) {
        return std::nan("");
    }
    const std::string prefix = text.substr(used);
    struct Prefix {
        const char* text;
        double factor;
    };
    static const Prefix kPrefixes[]
        = {{"", 1},     {"k", 1e3},       {"M", 1e6},  {"G", 1e9},   {"T", 1e12},
           {"m", 1e-3}, {"\u00B5", 1e-6}, {"n", 1e-9}, {"p", 1e-12}, {"f", 1e-15}};
    for (const Prefix& p : kPrefixes)
        if (prefix == p.text)
            return v * p.factor;
    return std::nan("");
}

struct LogLabel {
    int index; // 1..9
    std::string caption;
    double value; // what the caption says
    int left;     // the label's place on the axis, that of its mark
    bool visible;
};

// Labels 1..9 that the log rule placed on a mark (a left of 0 marks a label left over).
inline std::vector<LogLabel> PlacedLogLabels(const THorizontalAxis& axis)
{
    std::vector<LogLabel> out;
    for (int i = 1; i <= 9; ++i) {
        const vcl::TLabel* l = axis.Labels(i);
        if (l->Left() <= 0 || l->Caption().empty())
            continue;
        out.push_back({i, l->Caption(), PrefixTextValue(l->Caption()), l->Left(), l->Visible()});
    }
    return out;
}

// The frequency a log axis from lo to hi over `pixels` columns shows at column x.
inline double LogAxisFrequencyAt(double lo, double hi, int pixels, double x)
{
    return lo * std::pow(hi / lo, x / pixels);
}

} // namespace display::test
