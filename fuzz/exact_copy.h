// libFuzzer's buffer may sit inside a larger allocation; the targets parse an
// exact-size heap copy instead, so that reading even one byte past the input
// is reported by ASan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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

} // namespace MorvakFuzz
