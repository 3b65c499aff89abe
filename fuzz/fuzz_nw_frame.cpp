// The network stand-in's frame reader over a byte stream cut into pieces the input chooses: every
// frame it yields must write back as exactly the bytes it was read from, and after a refused
// header it must take nothing more.
#include "frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace MorvakNw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte seeds the piece sizes; the second chooses a small cap so long payloads are
    // refused as often as taken.
    uint32_t seed = data[0];
    const uint32_t cap = 1u + data[1] * 16u;
    data += 2;
    size -= 2;

    FrameReader reader(cap);
    std::size_t pos = 0;
    std::size_t frameStart = 0;
    while (pos < size) {
        const auto want = reader.want();
        if (want.empty())
            std::abort(); // only a reader in error wants nothing, and that ends the loop below
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = 1 + (seed >> 16) % 64;
        const std::size_t n = std::min<std::size_t>({want.size(), size - pos, piece});
        std::memcpy(want.data(), data + pos, n);
        pos += n;
        const auto result = reader.commit(n);
        if (result == FrameReader::Result::Error) {
            if (!reader.want().empty() || reader.commit(0) != FrameReader::Result::Error)
                std::abort();
            break;
        }
        if (result == FrameReader::Result::FrameReady) {
            const Frame frame = reader.take();
            if (frame.payload.size() != frame.header.payloadLength || frame.header.payloadLength > cap)
                std::abort();
            const auto again = encodeFrame(frame.header, frame.payload);
            if (again.size() != pos - frameStart
                || std::memcmp(again.data(), data + frameStart, again.size()) != 0)
                std::abort();
            frameStart = pos;
        }
    }
    return 0;
}
