// The network stand-in's frame reader over a byte stream cut into pieces the input chooses: every
// frame it yields must write back as exactly the bytes it was read from, and after a refused
// header it must take nothing more. Frames with an odd request id are offered a placement of two
// parts the input shapes (valid or not); a placed frame's bytes, its own and its parts' put back
// together, must be the bytes it was read from too.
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
    std::vector<uint8_t> lent;
    std::vector<PayloadPart> parts;
    reader.setPlacer([&](const FrameHeader& header) -> std::span<const PayloadPart> {
        parts.clear();
        if (header.requestId % 2 == 0)
            return {};
        lent.assign(header.payloadLength, 0);
        // Two parts from the id's other bits: offsets and sizes anywhere, in or out of order.
        const std::size_t length = header.payloadLength + 1;
        const uint32_t bits = header.requestId >> 1;
        const std::size_t a = (bits & 0xFF) % length, b = ((bits >> 8) & 0xFF) % length;
        const std::size_t c = ((bits >> 16) & 0xFF) % length, d = ((bits >> 24) & 0xFF) % length;
        parts.push_back({a, b, lent.data() + std::min(a, lent.size())});
        parts.push_back({c, d, lent.data() + std::min(c, lent.size())});
        return parts;
    });
    std::size_t pos = 0;
    std::size_t frameStart = 0;
    while (pos < size) {
        std::span<uint8_t> pieces[3];
        const std::size_t count = reader.wantPieces(pieces);
        if (count == 0)
            std::abort(); // only a reader in error wants nothing, and that ends the loop below
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = 1 + (seed >> 16) % 64;
        std::size_t n = 0;
        for (std::size_t i = 0; i < count && n < piece && pos + n < size; ++i) {
            const std::size_t take = std::min<std::size_t>({pieces[i].size(), size - pos - n, piece - n});
            std::memcpy(pieces[i].data(), data + pos + n, take);
            n += take;
        }
        pos += n;
        const auto result = reader.commit(n);
        if (result == FrameReader::Result::Error) {
            if (!reader.want().empty() || reader.commit(0) != FrameReader::Result::Error)
                std::abort();
            break;
        }
        if (result == FrameReader::Result::FrameReady) {
            Frame frame = reader.take();
            if (frame.placed) {
                // The parts were a valid placement: put the payload back together.
                if (!validPlacement(parts, frame.header.payloadLength))
                    std::abort();
                PayloadBytes whole;
                std::size_t at = 0;
                std::size_t own = 0;
                for (const PayloadPart& part : parts) {
                    whole.insert(whole.end(), frame.payload.begin() + static_cast<std::ptrdiff_t>(own),
                                 frame.payload.begin() + static_cast<std::ptrdiff_t>(own + part.offset - at));
                    own += part.offset - at;
                    whole.insert(whole.end(), part.destination, part.destination + part.size);
                    at = part.offset + part.size;
                }
                whole.insert(whole.end(), frame.payload.begin() + static_cast<std::ptrdiff_t>(own),
                             frame.payload.end());
                frame.payload = std::move(whole);
            }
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
