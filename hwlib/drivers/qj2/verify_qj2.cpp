/*
 * Turns a requested sample rate or record length into one the hardware can deliver. Both overrides
 * let the base class check the request first and then narrow its answer. verifySampleRate keeps
 * only the rate that snapSampleRateQJ2 writes back through its reference and drops the returned
 * register code.
 */
#include "drivers/qj2/verify_qj2.h"

#include <algorithm>
#include <cmath>

#include "core/runtime/status.h"
#include "drivers/common/rounding.h"
#include "drivers/qj2/family_qj2.h"

namespace Morvak::QJ2 {

using Drivers::nearest32;

uint32_t snapSampleRateQJ2(double& rate, uint8_t resolution)
{
    // The search runs on rate times s, so one clock table serves all resolutions: the top rate is
    // 100 MHz at 8 bits, 3.125 MHz at 14 and 195,312.5 Hz at 16.
    double s = 1.0;
    if (resolution == 8)
        s = 0.5;
    else if (resolution == 14)
        s = 16.0;
    else if (resolution == 16)
        s = 256.0;
    const double top = QJ2_BASE_CLOCK / s;
    // A rate that is no positive number is searched as 0: it gets the slowest clock.
    const double a = rate > 0.0 ? rate * s : 0.0;
    if (a >= QJ2_BASE_CLOCK) {
        rate = top;
        return 0;
    }

    static constexpr std::array<double, 16> f = [] {
        std::array<double, 16> clocks {};
        for (std::size_t i = 0; i < clocks.size(); ++i)
            clocks[i] = QJ2_BASE_CLOCK / QJ2_PRESCALERS[i];
        return clocks;
    }();

    for (std::size_t i = 0; i < f.size(); ++i) {
        // A match within rounding needs no divider: 50 MHz at 8 bits gives a = 25 MHz, which is
        // prescaler 2 at i = 1, so the code is 0x22.
        if (std::fabs(f[i] - a) <= std::max(std::fabs(a), f[i]) * 0x1p-52) {
            rate = a / s;
            return static_cast<uint32_t>(2 * i) | 0x20;
        }
    }

    // The last prescaler searched is the slowest one still above the rate (at least 1).
    std::size_t last = 1;
    for (std::size_t i = f.size() - 1; i >= 1; --i) {
        if (f[i] > a) {
            last = i;
            break;
        }
    }

    std::size_t winner = 0;
    double best = 0.0;
    double bestError = INFINITY;
    uint32_t h = 0;
    for (std::size_t i = 1; i <= last; ++i) {
        const int32_t r = nearest32(f[i] / a);
        uint32_t t = static_cast<uint32_t>(r) & 0xFFFF;
        if (t == 0)
            t = 1;
        const double u = f[i] / t;
        const double error = std::fabs(u - a);
        // The strict comparison keeps the smaller prescaler on a tie. For 6 MHz at 8 bits, a is 3
        // MHz; 25 MHz / 8 and 12.5 MHz / 4 both give 3.125 MHz, so i = 1 wins with h = 7 and the
        // rate becomes 6.25 MHz.
        if (error < bestError) {
            bestError = error;
            best = u;
            winner = i;
            if (QJ2_PRESCALERS[i] == 5)
                h = t;
            else if ((static_cast<uint32_t>(r) & 0xFFFF) >= 2)
                h = (static_cast<uint32_t>(r) - 1) & 0xFFFF;
        }
    }
    rate = best / s;
    return static_cast<uint32_t>(2 * winner) | 0x40 | (h << 16);
}

uint64_t HardwareOscilloscopeVerifyQJ2::verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                                           const Channels& channels) const
{
    const uint64_t r
        = AbstractHardwareOscilloscopeVerifyFX2::verifyRecordLength(length, mode, resolution, channels);
    if (mode == MeasureMode::BLOCK)
        return std::min<uint64_t>(r, resolution <= 8 ? 0x40000 : 0x20000);
    return r;
}

double HardwareOscilloscopeVerifyQJ2::verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                                                       const Channels& channels) const
{
    double r = AbstractHardwareOscilloscopeVerifyFX2::verifySampleRate(rate, mode, resolution, channels);
    // Written as a negation so that NaN also returns 0 here; the snap would turn it into the
    // slowest clock.
    if (!(r > 0.0))
        return 0.0; // mode or resolution not offered
    snapSampleRateQJ2(r, resolution);
    return r;
}

std::shared_ptr<AbstractHardwareOscilloscopeVerify>
createVerifyQJ2(const OscilloscopeCapabilities* capabilities, uint32_t)
{
    return std::make_shared<HardwareOscilloscopeVerifyQJ2>(capabilities);
}

} // namespace Morvak::QJ2
