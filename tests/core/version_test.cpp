#include "core/runtime/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using Morvak::Version;

namespace {

// The four numbers and the suffix as one comparable text.
std::string fields(const Version& v)
{
    return std::to_string(v.getMajor()) + "|" + std::to_string(v.getMinor()) + "|"
        + std::to_string(v.getRelease()) + "|" + std::to_string(v.getBuild()) + "|" + v.getSuffix();
}

TEST(Version, ConstructorTakesOverTheSuffix)
{
    std::string suffix = "-rc1";
    const Version v(1, 2, 3, 4, std::move(suffix));
    EXPECT_EQ(fields(v), "1|2|3|4|-rc1");
    EXPECT_TRUE(suffix.empty());
    EXPECT_EQ(fields(Version()), "0|0|0|0|");
}

TEST(Version, PackedForm)
{
    EXPECT_EQ(Version(1, 2, 3, 4).toUInt64(), 0x0001000200030004ull);
    EXPECT_EQ(Version(65535, 0, 0, 1).toUInt64(), 0xFFFF000000000001ull);
    EXPECT_EQ(Version(0, 0, 0, 0, "-x").toUInt64(), 0u); // the suffix is not packed
}

TEST(Version, TextAndStream)
{
    const struct {
        Version version;
        const char* text;
    } cases[] = {
        {Version(1, 2, 3, 4, "-rc1"), "1.2.3.4-rc1"},
        {Version(10, 0, 65535, 7), "10.0.65535.7"},
        {Version(10, 0, 65535, 7, "x"), "10.0.65535.7x"},
        {Version(), "0.0.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.version.toString(), c.text);
        std::ostringstream stream;
        stream << c.version;
        EXPECT_EQ(stream.str(), c.text);
    }
}

TEST(Version, IsSatisfiedByComparesMajorMinorAndAtLeastTheRelease)
{
    const Version required(1, 2, 3, 0);
    const struct {
        Version actual;
        bool satisfies;
    } cases[] = {
        {Version(1, 2, 3, 0), true},         {Version(1, 2, 9, 0), true},      {Version(1, 2, 3, 7), true},
        {Version(1, 2, 3, 0, "-old"), true}, {Version(1, 2, 2, 99), false},    {Version(1, 3, 0, 0), false},
        {Version(2, 2, 3, 0), false},        {Version(1, 1, 65535, 0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(required.isSatisfiedBy(c.actual), c.satisfies) << c.actual;
}

TEST(Version, CompareIgnoresBuildAndSuffix)
{
    const struct {
        Version a, b;
        int result;
    } cases[] = {
        {Version(1, 2, 3, 9), Version(1, 2, 3, 0), 0},
        {Version(1, 2, 3, 0, "-a"), Version(1, 2, 3, 0, "-b"), 0},
        {Version(1, 2, 4, 0), Version(1, 2, 3, 9), 1},
        {Version(1, 2, 3, 0), Version(1, 3, 0, 0), -1},
        {Version(2, 0, 0, 0), Version(1, 65535, 65535, 65535), 1},
        {Version(0, 9, 0, 0), Version(1, 0, 0, 0), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.a.compare(c.b), c.result) << c.a << " vs " << c.b;
}

TEST(Version, IsSet)
{
    EXPECT_FALSE(Version().isSet());
    EXPECT_TRUE(Version(0, 0, 0, 1).isSet());
    EXPECT_TRUE(Version(1, 0, 0, 0).isSet());
    EXPECT_TRUE(Version(0, 0, 0, 0, "-x").isSet());
}

TEST(Version, Parse)
{
    const struct {
        const char* text;
        const char* fields; // of the result; the zero version for rejected text
    } cases[] = {
        {"1.2.3.4", "1|2|3|4|"},
        {"1.2.3.4-beta", "1|2|3|4|-beta"},
        {"1.2.3", "1|2|3|0|"},
        {"7", "7|0|0|0|"},
        {"1.2-rc", "1|2|0|0|-rc"},
        {"999.0.07.1", "999|0|7|1|"},
        {"1.2.3.4--x.y", "1|2|3|4|--x.y"},
        // rejected
        {"1.2.3.4.5", "0|0|0|0|"},
        {"1.2-", "0|0|0|0|"},
        {"1.2.3 ", "0|0|0|0|"},
        {"1.2-rc 1", "0|0|0|0|"},
        {"1.2-rc\t", "0|0|0|0|"},
        {"", "0|0|0|0|"},
        {"1000.1.1.1", "0|0|0|0|"},
        {"1..2", "0|0|0|0|"},
        {"1.", "0|0|0|0|"},
        {".1", "0|0|0|0|"},
        {"1.2x", "0|0|0|0|"},
        {"-rc", "0|0|0|0|"},
        {" 1.2", "0|0|0|0|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fields(Version::parse(c.text)), c.fields) << "text \"" << c.text << "\"";
}

} // namespace
