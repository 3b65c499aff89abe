// The payload reader of the network protocol: the input chooses the reads (first byte of each
// step) and supplies the bytes they read. A failed read must throw out_of_range and leave the
// position where it was (a version is four reads: those done before the failing one stay done);
// a successful one must stay inside the payload.
#include "network/wire/datapacker.h"

#include <cstdlib>
#include <stdexcept>

using Morvak::Network::DataUnpacker;

namespace {

void step(DataUnpacker& u, uint8_t op, int depth)
{
    switch (op % 14) {
    case 0:
        u.readU8();
        break;
    case 1:
        u.readBool();
        break;
    case 2:
        u.readU16();
        break;
    case 3:
        u.readU32();
        break;
    case 4:
        u.readU64();
        break;
    case 5:
        u.readDouble();
        break;
    case 6: {
        const auto blob = u.readBlob();
        if ((blob.size == 0) != (blob.data == nullptr))
            std::abort();
        break;
    }
    case 7: {
        DataUnpacker block = u.readBlock();
        // Read the nested record with the same steps, a few levels deep at most.
        if (depth < 4)
            while (block.remaining() > 0) {
                const uint8_t inner = block.readU8();
                try {
                    step(block, inner, depth + 1);
                } catch (const std::out_of_range&) {
                    break;
                }
            }
        break;
    }
    case 8:
        u.readBytes();
        break;
    case 9:
        u.readDoubles();
        break;
    case 10:
        u.readText();
        break;
    case 11:
        Morvak::Network::readVersion(u, false);
        break;
    case 12:
        Morvak::Network::readVersion(u, true);
        break;
    default:
        u.require(op);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DataUnpacker u(data, size);
    while (u.remaining() > 0) {
        const uint8_t op = u.readU8();
        const uint64_t before = u.position();
        try {
            step(u, op, 0);
        } catch (const std::out_of_range&) {
            const bool composite = op % 14 == 11 || op % 14 == 12;
            if (composite ? u.position() - before > 8 : u.position() != before)
                std::abort();
            // Skip one byte so the input keeps driving further reads.
            if (u.remaining() > 0)
                u.readU8();
        }
        if (u.position() > u.size())
            std::abort();
    }
    return 0;
}
