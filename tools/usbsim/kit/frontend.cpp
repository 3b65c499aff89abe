#include "frontend.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace UsbSim {

CalibrationMap CalibrationMap::fromRawCodes(std::vector<std::pair<double, double>> voltsToCode)
{
    CalibrationMap map;
    std::erase_if(voltsToCode,
                  [](const auto& p) { return !std::isfinite(p.first) || !std::isfinite(p.second); });
    std::sort(voltsToCode.begin(), voltsToCode.end());
    voltsToCode.erase(std::unique(voltsToCode.begin(), voltsToCode.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      voltsToCode.end());
    map.m_points = std::move(voltsToCode);
    return map;
}

double CalibrationMap::code(double volts) const
{
    // The segment that holds volts, or the end segment it lies beyond.
    auto hi = std::upper_bound(m_points.begin(), m_points.end(), volts,
                               [](double v, const auto& p) { return v < p.first; });
    if (hi == m_points.begin())
        ++hi;
    if (hi == m_points.end())
        --hi;
    const auto lo = hi - 1;
    return lo->second + (volts - lo->first) * (hi->second - lo->second) / (hi->first - lo->first);
}

void FrontEnd::configure(const FrontEndSettings& settings)
{
    m_settings = settings;
    if (!m_settings.layout.valid())
        m_settings.layout = CodeLayout {};
    if (!(m_settings.range > 0) || !std::isfinite(m_settings.range))
        m_settings.range = 1.0;
    m_maxCode = (1u << m_settings.layout.bits) - 1;
    m_codeScale = double(1u << (m_settings.layout.bits - 1)) / m_settings.range;
    m_capacitor = 0.0;
}

uint32_t FrontEnd::code(double converterVolts) const
{
    const double range = m_settings.range;
    const double x = std::clamp(std::isnan(converterVolts) ? 0.0 : converterVolts, -range, range);
    const double c = m_calibration.empty() ? std::nearbyint(x * m_codeScale) + double(m_maxCode / 2 + 1)
                                           : std::nearbyint(m_calibration.code(x));
    return static_cast<uint32_t>(std::clamp(c, 0.0, double(m_maxCode)));
}

uint16_t FrontEnd::word(uint32_t code) const
{
    const CodeLayout& l = m_settings.layout;
    const unsigned width = 8 * l.bytesPerSample;
    uint32_t w = code;
    if (l.signedCodes)
        w ^= 1u << (l.bits - 1); // offset binary to two's complement within bits
    if (l.leftJustified)
        w <<= width - l.bits;
    else if (l.signedCodes && (w & (1u << (l.bits - 1))))
        w |= ~0u << l.bits; // sign-extended
    return static_cast<uint16_t>(w & ((1u << width) - 1));
}

void FrontEnd::store(uint16_t word, uint8_t* out) const
{
    if (m_settings.layout.bytesPerSample == 1) {
        out[0] = static_cast<uint8_t>(word);
    } else if (m_settings.layout.bigEndian) {
        out[0] = static_cast<uint8_t>(word >> 8);
        out[1] = static_cast<uint8_t>(word);
    } else {
        out[0] = static_cast<uint8_t>(word);
        out[1] = static_cast<uint8_t>(word >> 8);
    }
}

double FrontEnd::volts(uint32_t code) const
{
    const double converter = (double(code) - double(m_maxCode / 2 + 1)) / m_codeScale;
    return converter / m_settings.gainTrim - m_settings.offsetVolts;
}

void FrontEnd::convert(const float* volts, size_t count, double dt, uint16_t* words)
{
    const double offset = m_settings.offsetVolts;
    const double trim = m_settings.gainTrim;
    const double range = m_settings.range;
    const bool plain = m_calibration.empty() && m_settings.coupling == Coupling::Dc;
    if (plain) {
        // The common case in one tight loop: scale, round, clip, lay out.
        const double scale = trim * m_codeScale;
        const double shift = offset * trim * m_codeScale + double(m_maxCode / 2 + 1);
        const double top = double(m_maxCode), limit = range * m_codeScale;
        const double low = double(m_maxCode / 2 + 1) - limit, high = double(m_maxCode / 2 + 1) + limit;
        for (size_t i = 0; i < count; ++i) {
            // fmax/fmin rather than clamp: a NaN input ends at the bottom code, not undefined.
            const double c = std::fmin(
                std::fmax(std::nearbyint(std::fmin(std::fmax(double(volts[i]) * scale + shift, low), high)),
                          0.0),
                top);
            words[i] = word(static_cast<uint32_t>(c));
        }
        return;
    }
    // The AC coupling's capacitor charges towards the input: y = x - v, v += (x - v) * k, the
    // exact step response of an RC high-pass sampled every dt.
    const double k = 1.0 - std::exp(-2.0 * std::numbers::pi * m_settings.acCornerHz * dt);
    for (size_t i = 0; i < count; ++i) {
        double x = std::isnan(volts[i]) ? 0.0 : double(volts[i]);
        if (m_settings.coupling == Coupling::Ground) {
            x = 0.0;
        } else if (m_settings.coupling == Coupling::Ac) {
            const double y = x - m_capacitor;
            m_capacitor += y * k;
            x = y;
        }
        words[i] = word(code((x + offset) * trim));
    }
}

} // namespace UsbSim
