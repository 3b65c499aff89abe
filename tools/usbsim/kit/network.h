// The network under test between a generator output and the channel that measures it: a flat
// gain (negative inverts), a first-order RC low-pass or high-pass at a corner, a pure delay,
// and at its output a third harmonic (distortion, relative to the fundamental) and Gaussian
// noise. One model for both simulators: the USB simulator's boards and the simulated
// instrument library (tools/quibrel_sim) measure the same network the same way. Header only,
// so the simulated instrument library takes it without linking the USB simulator.
//
// The response is applied per harmonic in steady state: a periodic input of harmonics
// a_k sin(2 pi k f t + p_k) leaves as |H(kf)| a_k sin(2 pi k f t + p_k + arg H(kf)), so gain and
// phase at any frequency are exactly magnitude() and phase().
#pragma once

#include <cctype>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <string>

namespace UsbSim {

struct NetworkModel {
    enum Kind { Through, LowPass, HighPass };
    Kind kind = Through;
    double cornerHz = 1000.0;  // -3 dB frequency of the RC network
    double gain = 1.0;         // flat gain in front of the network (negative inverts)
    double delaySeconds = 0.0; // pure delay after the network
    double distortion = 0.0;   // third harmonic at the output, relative to the fundamental
    double noiseVolts = 0.0;   // standard deviation of the noise at the output

    // Complex response at hz (>= 0); at 0 the DC gain (0 for a high-pass).
    std::complex<double> response(double hz) const
    {
        const double x = hz / cornerHz;
        std::complex<double> h(gain, 0.0);
        if (kind == LowPass)
            h /= std::complex<double>(1.0, x);
        else if (kind == HighPass)
            h *= std::complex<double>(0.0, x) / std::complex<double>(1.0, x);
        if (delaySeconds != 0.0)
            h *= std::polar(1.0, -2.0 * std::numbers::pi * hz * delaySeconds);
        return h;
    }
    double magnitude(double hz) const
    {
        const double x = hz / cornerHz;
        switch (kind) {
        case LowPass:
            return std::abs(gain) / std::sqrt(1.0 + x * x);
        case HighPass:
            return std::abs(gain) * x / std::sqrt(1.0 + x * x);
        case Through:
            break;
        }
        return std::abs(gain);
    }
    // Phase in radians, unwrapped: the delay's lag grows with frequency.
    double phase(double hz) const
    {
        const double x = hz / cornerHz;
        double p = -2.0 * std::numbers::pi * hz * delaySeconds;
        if (kind == LowPass)
            p -= std::atan(x);
        else if (kind == HighPass)
            p += std::numbers::pi / 2 - std::atan(x);
        if (gain < 0)
            p += std::numbers::pi;
        return p;
    }
    bool operator==(const NetworkModel&) const = default;
    double dcGain() const { return kind == HighPass ? 0.0 : gain; }

    // The text of MORVAK_USB_SIM_DUT: "through", "lowpass:<Hz>" or "highpass:<Hz>", then options
    // "+gain=<g>", "+delay=<s>", "+distortion=<ratio>", "+noise=<V>" in any order. False (out
    // unchanged) for anything else: an unknown or repeated option, a number that is not finite,
    // a corner not above 0, a negative delay, distortion or noise.
    static bool parse(const std::string& text, NetworkModel& out)
    {
        NetworkModel m;
        const size_t plus = text.find('+');
        const std::string head = text.substr(0, plus);
        if (head == "through") {
            m.kind = Through;
        } else {
            const size_t colon = head.find(':');
            if (colon == std::string::npos)
                return false;
            const std::string name = head.substr(0, colon);
            if (name == "lowpass")
                m.kind = LowPass;
            else if (name == "highpass")
                m.kind = HighPass;
            else
                return false;
            if (!number(head.substr(colon + 1), m.cornerHz) || !(m.cornerHz > 0))
                return false;
        }
        unsigned seen = 0;
        size_t at = plus;
        while (at != std::string::npos) {
            const size_t next = text.find('+', at + 1);
            const std::string option = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
            const size_t eq = option.find('=');
            if (eq == std::string::npos)
                return false;
            const std::string key = option.substr(0, eq);
            const char* const keys[] = {"gain", "delay", "distortion", "noise"};
            double* const fields[] = {&m.gain, &m.delaySeconds, &m.distortion, &m.noiseVolts};
            unsigned which = 0;
            while (which < 4 && key != keys[which])
                ++which;
            if (which == 4 || (seen & (1u << which)) || !number(option.substr(eq + 1), *fields[which]))
                return false;
            if (which > 0 && *fields[which] < 0)
                return false;
            seen |= 1u << which;
            at = next;
        }
        out = m;
        return true;
    }

private:
    // A decimal number of at most 24 characters, wholly consumed and finite.
    static bool number(const std::string& text, double& out)
    {
        if (text.empty() || text.size() > 24
            || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '.'))
            return false;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || !std::isfinite(v))
            return false;
        out = v;
        return true;
    }
};

} // namespace UsbSim
