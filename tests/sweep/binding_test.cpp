// The binding: the library's start and stop around the program, and the
// two-call name reads.
#include "binding.h"
#include "simmodel.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A text read that answers the first call with `first` and copies `text` on
// the second, returning `second`; records the lengths it was given.
struct ScriptedRead {
    uint32_t first;
    std::string text;
    uint32_t second;
    std::vector<uint32_t> lengths;

    uint32_t operator()(char* buffer, uint32_t length)
    {
        lengths.push_back(length);
        if (!buffer)
            return first;
        std::strncpy(buffer, text.c_str(), length);
        buffer[length - 1] = 0;
        return second;
    }
};

TEST(NameRead, TwelveCharactersTakeAThirteenByteBuffer)
{
    ScriptedRead read {12, "QJ2 Scope 12", 12, {}};
    std::string name;
    quibrel::ReadText(std::ref(read), name);
    EXPECT_EQ(name, "QJ2 Scope 12");
    EXPECT_EQ(read.lengths, (std::vector<uint32_t> {0, 13}));
}

TEST(NameRead, NoLengthLeavesTheResult)
{
    ScriptedRead read {0xFFFFFFFF, "", 0, {}};
    std::string name = "before";
    quibrel::ReadText(std::ref(read), name);
    EXPECT_EQ(name, "before");
    EXPECT_EQ(read.lengths.size(), 1u);
}

TEST(NameRead, SecondAnswerIsClampedToTheBuffer)
{
    // The name grew between the calls: the library reports 40 characters but
    // could copy only what the 6-byte buffer holds.
    ScriptedRead grown {5, "QJ2-longer-name-than-before", 40, {}};
    std::string name;
    quibrel::ReadText(std::ref(grown), name);
    EXPECT_EQ(name, "QJ2-l");
    // It shrank: the shorter length counts.
    ScriptedRead shrunk {5, "QJ", 2, {}};
    quibrel::ReadText(std::ref(shrunk), name);
    EXPECT_EQ(name, "QJ");
}

TEST(LibraryGuard, StartsAndStopsTheLibraryOnce)
{
    quibrel_sim::Reset();
    {
        quibrel::LibraryGuard guard;
        EXPECT_EQ(quibrel_sim::InitCount(), 1);
    }
    EXPECT_EQ(quibrel_sim::InitCount(), 0);
    EXPECT_EQ(quibrel_sim::CallNames(), (std::vector<std::string> {"morvak_hw_init", "morvak_hw_fini"}));
}

} // namespace
