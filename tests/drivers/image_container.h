// Image containers as the build writes them (a 32-byte header, then the zlib stream), for tests
// that hand a loader another image than the one it carries.
#pragma once

#include "imagetag.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace Morvak::Testing {

// The header states the stream's length and `statedSize` as the inflated size.
inline std::vector<uint8_t> imageContainer(const std::vector<uint8_t>& content, uint32_t statedSize)
{
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    std::vector<uint8_t> out(32 + size, 0);
    EXPECT_EQ(compress2(out.data() + 32, &size, content.data(), static_cast<uLong>(content.size()), 9), Z_OK);
    out.resize(32 + size);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(size >> (8 * i));
        out[12 + i] = static_cast<uint8_t>(statedSize >> (8 * i));
    }
    return out;
}

// `size` bytes of firmware that the simulated boot ROM takes for the named image.
inline std::vector<uint8_t> taggedFirmware(const std::string& name, std::size_t size)
{
    std::vector<uint8_t> image(size, 0x5A);
    const std::string tag = UsbSim::makeImageTag(name, "2.2.37.0");
    std::copy(tag.begin(), tag.end(), image.begin());
    return image;
}

} // namespace Morvak::Testing
