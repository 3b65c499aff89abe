// The embedded images' inflated content: inflated once, kept unchanged and shared by every caller
// (also when eight threads ask first), and an FPGA load from it hands the controller a copy.
#include "core/formats/decompress.h"
#include "drivers/images/embeddedimages.h"
#include "usb/abstractfx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace Morvak {
namespace {

// Decompresses the image straight from its container into a new vector on each call, bypassing
// inflatedEmbeddedImage, so the tests have a reference that damage to the kept copy can't reach.
std::vector<uint8_t> inflatedAfresh(const ImageRow& row)
{
    const auto container = embeddedImageContainer(row.id);
    std::vector<uint8_t> out(row.inflatedSize);
    // The compressed bytes start after the container's header. A short result fails the check
    // below but still returns a vector of inflatedSize bytes, its unwritten tail zero.
    const uint32_t produced = decompress(container.data() + imageContainerHeaderSize, row.compressedSize,
                                         out.data(), row.inflatedSize, 0);
    EXPECT_EQ(produced, row.inflatedSize) << row.name;
    return out;
}

TEST(InflatedImages, EightThreadsAskingFirstShareOneKeptCopyOfEveryImage)
{
    constexpr size_t kThreads = 8;
    // Sized before any thread starts and never resized after, so each thread can append to its own
    // seen[t] without a lock.
    std::vector<std::vector<std::span<const uint8_t>>> seen(kThreads);
    std::atomic<size_t> waiting {kThreads};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A start gate: the count falls from 8 as threads arrive, and the last one brings it
            // to 0, so none asks for an image before all eight are running.
            waiting.fetch_sub(1);
            while (waiting.load() != 0)
                std::this_thread::yield();
            for (const ImageRow& row : imageRows)
                seen[t].push_back(inflatedEmbeddedImage(row.id));
        });
    for (auto& thread : threads)
        thread.join();
    // Every thread walked imageRows in order, so index i names the same image in each seen[t];
    // thread 0's span is the one the others are compared with.
    for (size_t i = 0; i < imageRowCount; ++i) {
        const ImageRow& row = imageRows[i];
        SCOPED_TRACE(row.name);
        const std::span<const uint8_t> kept = seen[0][i];
        for (size_t t = 1; t < kThreads; ++t) {
            EXPECT_EQ(seen[t][i].data(), kept.data());
            EXPECT_EQ(seen[t][i].size(), kept.size());
        }
        const std::span<const uint8_t> later = inflatedEmbeddedImage(row.id);
        EXPECT_EQ(later.data(), kept.data()) << "kept, not inflated again";
        const std::vector<uint8_t> fresh = inflatedAfresh(row);
        // Must stop the test on a mismatch: the three-iterator std::equal below reads kept.size()
        // bytes from fresh without checking its end.
        ASSERT_EQ(kept.size(), fresh.size());
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), fresh.begin()));
    }
}

// Takes what the FPGA load hands over and scribbles over it, as a controller could.
class ScribblingFX final : public AbstractFX {
public:
    ScribblingFX() : AbstractFX(nullptr) { }
    void loadFpga(const ByteSpan& bitstream) override
    {
        // Copied before the fill, which overwrites the very bytes being read here.
        received.assign(bitstream.data, bitstream.data + bitstream.size);
        // Kept only to compare addresses after the load; the bytes behind it aren't read again.
        handed = bitstream.data;
        std::fill(bitstream.data, bitstream.data + bitstream.size, uint8_t {0xEE});
    }
    void readRegisters(uint16_t, ByteSpan&) override { }
    void writeRegisters(uint16_t, const ByteSpan&) override { }
    bool readEeprom(uint16_t, void*, uint32_t) override { return false; }
    bool writeEeprom(uint16_t, const void*, uint32_t) override { return false; }
    void i2cRead(uint16_t, ByteSpan&, bool) override { }
    void i2cWrite(uint16_t, const ByteSpan&, bool) override { }

    std::vector<uint8_t> received;
    const uint8_t* handed = nullptr;
};

TEST(InflatedImages, AnFpgaLoadHandsTheControllerACopyOfTheKeptImage)
{
    for (EmbeddedImage id : {EmbeddedImage::Qj2Fpga8Bit, EmbeddedImage::Qj9FpgaClock1}) {
        const ImageRow& row = imageRow(id);
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> fresh = inflatedAfresh(row);
        // The second round would receive 0xEE bytes if the first had been handed the kept image
        // itself.
        for (int round = 0; round < 2; ++round) {
            ScribblingFX fx;
            loadEmbeddedFpgaImage(fx, id);
            EXPECT_EQ(fx.received, fresh);
            EXPECT_NE(fx.handed, inflatedEmbeddedImage(id).data());
        }
        const std::span<const uint8_t> kept = inflatedEmbeddedImage(id);
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), fresh.begin(), fresh.end()))
            << "the controller's scribbles never reach the kept image";
    }
}

} // namespace
} // namespace Morvak
