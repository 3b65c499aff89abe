// EEPROM chunk trees: parse, walk the finders, and check that serialising a
// parsed tree and parsing it again gives the same bytes.
#include "core/formats/iffchunk.h"
#include "exact_copy.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

using Morvak::EepromIFF;
using Morvak::IffChunk;

namespace {

void walk(const IffChunk* chunk)
{
    for (uint32_t i = 0; i < chunk->getChildCount(); ++i) {
        const IffChunk* child = chunk->getChild(i);
        // The finders answer null for an id of 0, so only other ids must be found.
        if (child->getContainerId() != 0) {
            if (child->getId() != 0
                && chunk->findContainer(child->getContainerId(), child->getId()) == nullptr)
                std::abort();
            child->findNextContainer(child->getContainerId(), child->getId());
            walk(child);
        } else if (child->getId() != 0 && chunk->findChunk(child->getId()) == nullptr) {
            std::abort();
        }
    }
}

std::vector<uint8_t> serializeAll(const IffChunk* root, size_t capacity)
{
    std::vector<uint8_t> out(capacity);
    out.resize(IffChunk::serialize(root, out.data(), static_cast<uint32_t>(capacity)));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    const auto block = MorvakFuzz::exactCopy(data, size);
    try {
        EepromIFF eeprom(block.get(), static_cast<uint32_t>(size));
        const IffChunk* root = eeprom.getRoot();
        walk(root);
        // A parsed tree needs no more bytes than it was parsed from, plus the
        // pad byte of an odd root data chunk (which the root may omit).
        const std::vector<uint8_t> once = serializeAll(root, size + 1);
        const std::unique_ptr<IffChunk> again(
            IffChunk::parse(once.data(), static_cast<uint32_t>(once.size())));
        if (serializeAll(again.get(), once.size()) != once)
            std::abort();
    } catch (const std::runtime_error&) {
        // Malformed input is reported with an exception; that is the point.
    }
    return 0;
}
