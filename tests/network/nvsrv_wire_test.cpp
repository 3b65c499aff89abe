// The instrument server program's own wire pieces where the end-to-end road cannot show them:
// the calibration date undone back to the instrument's packing, the opened-state change's opener,
// and requests that end too early.
#include "api/exportframe.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace {

using namespace Nvsrv::Wire;

TEST(PeerWire, TheCalibrationDateGoesBackToTheInstrumentsPacking)
{
    // The library repacks what the wire carries for its hosts; the peer reads the repacked date
    // from its own library and must send what that library would have read.
    for (uint32_t date : {0x00000000u, 0x20240131u, 0x0102ABCDu, 0xFFFF0001u, 0x0000FFFFu, 0xDEADBEEFu})
        EXPECT_EQ(Morvak::calibrationDateToApi(calibrationDateToWire(date)), date) << std::hex << date;
}

TEST(PeerWire, AnOpenedChangeNamesItsOpenerOnlyWhileTheTypeIsTaken)
{
    EXPECT_EQ(openedChange(7, 1, true, "10.0.0.1").size(), 9u);
    const Bytes taken = openedChange(7, 1, false, "10.0.0.1");
    ASSERT_EQ(taken.size(), 9u + 4 + 8);
    EXPECT_EQ(taken[4], 2); // the generator's bit
    EXPECT_EQ(taken[8], 0);
    EXPECT_EQ(std::string(taken.begin() + 13, taken.end()), "10.0.0.1");
}

TEST(PeerWire, RequestsThatEndEarlyAreRefused)
{
    const Bytes open {1, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(readOpenRequest(open), 1u);
    EXPECT_FALSE(readOpenRequest(Bytes(open.begin(), open.end() - 1)));
    EXPECT_FALSE(readOpenRequest(Bytes(10, 0)));
    // An io request whose input runs past its end, or without its reply limit.
    EXPECT_THROW(readIoRequest(Bytes {1, 0, 0, 0, 5, 0, 0, 0, 1, 2}), ShortPayload);
    EXPECT_THROW(readIoRequest(Bytes {1, 0, 0, 0, 0, 0, 0, 0}), ShortPayload);
    const IoRequest io = readIoRequest(Bytes {1, 0, 0, 0, 1, 0, 0, 0, 9, 4, 0, 0, 0});
    EXPECT_EQ(io.id, 1u);
    EXPECT_EQ(io.input, Bytes {9});
    EXPECT_EQ(io.replyLimit, 4u);
}

// An entry set is two texts and nothing else: one that ends early or carries bytes after its
// texts is refused.
TEST(PeerWire, AnEntrySetIsTwoTextsAndNothingMore)
{
    const Bytes whole {1, 0, 0, 0, 'a', 2, 0, 0, 0, 'b', 'c'};
    const std::optional<Entry> entry = readEntrySet(whole);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->first, "a");
    EXPECT_EQ(entry->second, "bc");
    EXPECT_FALSE(readEntrySet(Bytes {3, 0, 0, 0, 'a'}));
    EXPECT_FALSE(readEntrySet(Bytes(whole.begin(), whole.end() - 1)));
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_FALSE(readEntrySet(longer));
}

} // namespace
