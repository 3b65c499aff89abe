// Two threads deciphering at once: calibration blocks (Blowfish) and EEPROM blocks (RSA)
// keep all their state in the call.
#include "eepromfixtures.h"
#include "usb/crypto/blowfish.h"
#include "usb/eepromblock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Morvak;

namespace {

TEST(CryptoConcurrency, TwoThreadsDecipherAtOnce)
{
    std::vector<uint8_t> source(512);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 13 + 5);
    const char* keys[2] = {"first instrument", "second instrument"};
    std::vector<uint8_t> expected[2];
    for (int t = 0; t < 2; ++t) {
        expected[t].resize(source.size());
        ASSERT_TRUE(blowfishDecrypt(keys[t], source.data(), static_cast<int>(source.size()),
                                    expected[t].data(), nullptr));
    }
    auto tree = std::make_unique<IffChunk>(IffChunk::RIFF, IffChunk::makeId("EEPR"));
    tree->setChunkData(IffChunk::makeId("EIDT"), "unit", 4);
    const auto block = Fixtures::makeFx2EepromBlock(*tree, 9);
    ASSERT_FALSE(block.empty());

    std::atomic<int> mismatches {0};
    std::atomic<bool> go {false};
    auto worker = [&](int t) {
        while (!go.load())
            std::this_thread::yield();
        std::vector<uint8_t> out(source.size());
        for (int i = 0; i < 20; ++i) {
            if (!blowfishDecrypt(keys[t], source.data(), static_cast<int>(source.size()), out.data(), nullptr)
                || out != expected[t])
                ++mismatches;
            if (decodeEepromBlock(block.data() + 8, block.size() - 8) == nullptr)
                ++mismatches;
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
