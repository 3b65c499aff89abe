// Which instruments a host may combine, and the nearest-frequency choice of the combinations.
#include "combined/combinable.h"
#include "fake_hardware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace Morvak;

TEST(Combinable, QJ63ByProductIdOnly)
{
    const std::set<uint32_t> family {22, 24, 25, 31, 32, 34, 35, 36, 37, 38};
    // The ids probed include the neighbours just outside each run of the family (21, 23, 26, 30,
    // 33, 39) and both ends of the 32-bit range.
    for (uint32_t id : {0u,  1u,  13u, 21u, 22u, 23u, 24u, 25u, 26u, 30u, 31u, 32u,
                        33u, 34u, 35u, 36u, 37u, 38u, 39u, 40u, 63u, 64u, 86u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        const std::shared_ptr<AbstractHardwareOscilloscope> scope
            = Fakes::FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(1234, id));
        EXPECT_EQ(isQJ63Combinable(scope), family.count(id) == 1);
        EXPECT_FALSE(isQJ29Combinable(scope)); // a product id alone never makes a QJ2 or QJ9
    }
    EXPECT_FALSE(isQJ63Combinable(nullptr));
    EXPECT_FALSE(isQJ29Combinable(nullptr));
}

TEST(Combinable, NearestFrequencyIndex)
{
    const std::vector<double> list {10e6, 20e6, 40e6};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double f;
        std::size_t index;
    };
    // 14.9 MHz lies 4.9 MHz from the first entry and 5.1 MHz from the second, so index 0; 15 and
    // 30 MHz are ties and go up. Infinity is equally far from every entry and ends at the last,
    // while NaN and negative values give 0.
    const Row rows[] = {
        {0, 0},    {10e6, 0},   {14.9e6, 0}, {15e6, 1} /* midpoint takes the higher */,
        {20e6, 1}, {29.9e6, 1}, {30e6, 2},   {40e6, 2},
        {1e12, 2}, {-1, 0},     {nan, 0},    {std::numeric_limits<double>::infinity(), 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.f);
        EXPECT_EQ(nearestFrequencyIndex(list, row.f), row.index);
    }
    EXPECT_EQ(nearestFrequencyIndex({16.369e6}, 1e6), 0u);
    // An empty list also answers 0, which is no valid index into it, so a caller must rule out
    // emptiness before using the result.
    EXPECT_EQ(nearestFrequencyIndex({}, 1e6), 0u);
}
