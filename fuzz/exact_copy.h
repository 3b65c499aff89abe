// libFuzzer's buffer may sit inside a larger allocation; the targets parse an
// exact-size heap copy instead, so that reading even one byte past the input
// is reported by ASan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace MorvakFuzz {

template <typename T = uint8_t>
std::unique_ptr<T[]> exactCopy(const uint8_t* data, size_t size)
{
    static_assert(sizeof(T) == 1);
    std::unique_ptr<T[]> copy(new T[size]);
    if (size != 0)
        std::memcpy(copy.get(), data, size);
    return copy;
}

// The input as a calibration chunk tree: as it is when it starts a tree itself, else as the
// contents of an "EINS" container, so that most inputs reach the reader past the tree's header.
inline std::vector<uint8_t> asEinsTree(const uint8_t* data, size_t size)
{
    if (size >= 4 && std::memcmp(data, "RIFF", 4) == 0)
        return std::vector<uint8_t>(data, data + size);
    const auto length = static_cast<uint32_t>(size) + 4;
    std::vector<uint8_t> tree {'R',
                               'I',
                               'F',
                               'F',
                               static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 24),
                               'E',
                               'I',
                               'N',
                               'S'};
    tree.insert(tree.end(), data, data + size);
    return tree;
}

} // namespace MorvakFuzz
