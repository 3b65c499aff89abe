// The language choice from the regional country code.
#include "langdef.h"
#include "test_region.h"

#include "vcl/winapi.h"

#include <gtest/gtest.h>

namespace {

using quibrel::MessageStrings;

TEST(Language, CountryCodes)
{
    EXPECT_TRUE(quibrel::IsDutchCountry(31));
    EXPECT_TRUE(quibrel::IsDutchCountry(32));
    // 0x1001F is 65567; masked to its low 16 bits it leaves 0x1F, which is 31 and so Dutch.
    EXPECT_TRUE(quibrel::IsDutchCountry(0x1001F)); // only the low 16 bits count
    EXPECT_FALSE(quibrel::IsDutchCountry(1));
    EXPECT_FALSE(quibrel::IsDutchCountry(49));
    EXPECT_FALSE(quibrel::IsDutchCountry(0));
}

// Both LangDef calls fill the same MessageStrings and HintStrings, so the English state is taken
// before the Dutch call replaces it. An entry filled in one language but empty in the other fails
// with its index.
TEST(Language, TablesAgreeOnWhatTheyFill)
{
    quibrel::LangDefEnglish();
    const auto english = MessageStrings;
    const auto englishHints = quibrel::HintStrings;
    quibrel::LangDefDutch();
    for (int i = 0; i < quibrel::kMessageCount; ++i)
        EXPECT_EQ(english[i].empty(), MessageStrings[i].empty()) << "entry " << i;
    for (int i = 0; i < quibrel::kHintCount; ++i) {
        EXPECT_EQ(englishHints[i].empty(), quibrel::HintStrings[i].empty()) << "hint " << i;
        // Both languages must agree on whether a hint has a '|', which in a VCL hint divides the
        // short text from the long one.
        EXPECT_EQ(englishHints[i].find('|') == std::string::npos,
                  quibrel::HintStrings[i].find('|') == std::string::npos);
    }
    EXPECT_EQ(MessageStrings[quibrel::msgHardwareNotFound], "Hardware niet gevonden");
    EXPECT_EQ(MessageStrings[quibrel::msgRangeAmplitude],
              "De generatoramplitude moet liggen tussen 0 and 12 V");
    EXPECT_EQ(MessageStrings[quibrel::msgUnitDegree], "\u00b0");
    // The tables are global, so English is put back for whatever test runs next.
    quibrel::LangDefEnglish();
}

using sweeptest::Region;

TEST(Language, RegionChoosesTheTables)
{
    Region dutch(31), english(1);
    vcl::SetRegion(&dutch);
    quibrel::LangDefForRegion();
    EXPECT_EQ(MessageStrings[quibrel::msgCaptionSweepSize], "Sweep-lengte");
    vcl::SetRegion(&english);
    quibrel::LangDefForRegion();
    EXPECT_EQ(MessageStrings[quibrel::msgCaptionSweepSize], "Sweep size");
    // The regions are locals of this test; the pointer is cleared before they go out of scope.
    vcl::SetRegion(nullptr);
}

} // namespace
