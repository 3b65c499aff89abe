#include "frontend.h"

#include "vector_clones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace UsbSim {

namespace {

// The common case in loops the compiler vectorises: scale, clip to the codes (the range's ends
// are the codes' ends), round halves up, lay out. Single precision holds 16-bit codes exactly
// enough; the comparisons send a NaN to the bottom code.
inline uint32_t kitCode(float v, float scale, float shift, float top)
{
    const float x = v * scale + shift;
    const float low = x > 0.0f ? x : 0.0f;
    return static_cast<uint32_t>((low < top ? low : top) + 0.5f);
}

// Offset binary, right-justified: the word is the code.
MORVAK_M_VECTOR_CLONES void kitCodes(const float* volts, size_t count, float scale, float shift, float top,
                                     uint16_t* words)
{
    for (size_t i = 0; i < count; ++i)
        words[i] = static_cast<uint16_t>(kitCode(volts[i], scale, shift, top));
}

MORVAK_M_VECTOR_CLONES void kitWords(const float* volts, size_t count, float scale, float shift, float top,
                                     uint32_t signFlip, unsigned signShift, unsigned justify,
                                     uint32_t extension, uint32_t mask, uint16_t* words)
{
    for (size_t i = 0; i < count; ++i) {
        const uint32_t c = kitCode(volts[i], scale, shift, top) ^ signFlip;
        const uint32_t sign = extension & (0u - ((c >> signShift) & 1u));
        words[i] = static_cast<uint16_t>(((c << justify) | sign) & mask);
    }
}

} // namespace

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
    const CodeLayout& l = m_settings.layout;
    const unsigned width = 8 * l.bytesPerSample;
    m_signFlip = l.signedCodes ? 1u << (l.bits - 1) : 0u;
    m_signShift = l.bits - 1;
    m_justify = l.leftJustified ? width - l.bits : 0u;
    m_extension = l.signedCodes && !l.leftJustified ? ~0u << l.bits : 0u;
    m_wordMask = (1u << width) - 1;
}

uint32_t FrontEnd::code(double converterVolts) const
{
    const double range = m_settings.range;
    const double x = std::clamp(std::isnan(converterVolts) ? 0.0 : converterVolts, -range, range);
    const double c
        = m_calibration.empty() ? x * m_codeScale + double(m_maxCode / 2 + 1) : m_calibration.code(x);
    // Halves round up; the clamp keeps the cast defined.
    return static_cast<uint32_t>(std::clamp(c, 0.0, double(m_maxCode)) + 0.5);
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
    const bool plain = m_calibration.empty() && m_settings.coupling == Coupling::Dc;
    if (plain) {
        const float scale = float(trim * m_codeScale);
        const float shift = float(offset * trim * m_codeScale + double(m_maxCode / 2 + 1));
        if (m_signFlip == 0 && m_justify == 0)
            kitCodes(volts, count, scale, shift, float(m_maxCode), words);
        else
            kitWords(volts, count, scale, shift, float(m_maxCode), m_signFlip, m_signShift, m_justify,
                     m_extension, m_wordMask, words);
        return;
    }
    if (m_settings.coupling == Coupling::Dc && m_calibration.linear()) {
        // One segment: the sums of code() and of the loop below, in their order, without the
        // segment's search per sample (the same words, in a loop the compiler vectorises).
        const double range = m_settings.range;
        const double x0 = m_calibration.point(0).first, y0 = m_calibration.point(0).second;
        const double dy = m_calibration.point(1).second - y0, dx = m_calibration.point(1).first - x0;
        const double top = double(m_maxCode);
        const uint32_t flip = m_signFlip, extension = m_extension, mask = m_wordMask;
        const unsigned signShift = m_signShift, justify = m_justify;
        for (size_t i = 0; i < count; ++i) {
            const double in = std::isnan(volts[i]) ? 0.0 : double(volts[i]);
            const double v = (in + offset) * trim;
            const double x = std::clamp(std::isnan(v) ? 0.0 : v, -range, range);
            const double c = y0 + (x - x0) * dy / dx;
            const uint32_t code = static_cast<uint32_t>(std::clamp(c, 0.0, top) + 0.5) ^ flip;
            const uint32_t sign = extension & (0u - ((code >> signShift) & 1u));
            words[i] = static_cast<uint16_t>(((code << justify) | sign) & mask);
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
