/*
 * Decides which oscilloscopes can be joined, by run-time type for one group and by product id for
 * the other, and picks the nearest entry of a frequency list.
 */
#include "combined/combinable.h"

#include "drivers/qj2/hardware_oscilloscope_qj2.h"
#include "drivers/qj9/hardware_oscilloscope_qj9.h"
#include "hardware/hardware_oscilloscope.h"

#include <algorithm>
#include <cstdint>

namespace Morvak {

bool isQJ29Combinable(const std::shared_ptr<AbstractHardwareOscilloscope>& hardware)
{
    return dynamic_cast<QJ2::HardwareOscilloscopeQJ2*>(hardware.get()) != nullptr
        || dynamic_cast<QJ9::HardwareOscilloscopeQJ9*>(hardware.get()) != nullptr;
}

bool isQJ63Combinable(const std::shared_ptr<AbstractHardwareOscilloscope>& hardware)
{
    if (!hardware)
        return false;
    // Bit n stands for product id n: 22, 24, 25, 31, 32, 34, 35, 36, 37 and 38.
    constexpr uint64_t products = 0x7D83400000;
    const uint32_t id = hardware->info().productId;
    // The bound keeps the shift below 64, from where on it would be undefined. Id 33 passes the
    // bound, but its bit is clear.
    return id <= 38 && ((products >> id) & 1) != 0;
}

std::size_t nearestFrequencyIndex(const std::vector<double>& frequencies, double f)
{
    // The negated comparison also sends NaN to index 0.
    if (frequencies.empty() || !(f > frequencies.front()))
        return 0;
    const std::size_t last = frequencies.size() - 1;
    if (f >= frequencies.back())
        return last;
    const auto upper = std::lower_bound(frequencies.begin(), frequencies.end(), f);
    const auto i = static_cast<std::size_t>(upper - frequencies.begin());
    // With 1, 2, 4 and f = 3, i is 2 and the midpoint 3 is not above f, so 2 is returned; f = 2.9
    // gives 1.
    return (frequencies[i - 1] + frequencies[i]) * 0.5 > f ? i - 1 : i;
}

} // namespace Morvak
