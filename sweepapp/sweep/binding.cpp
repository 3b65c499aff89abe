#include "binding.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quibrel {

void ReadText(const TextRead& read, std::string& result)
{
    const uint32_t n = read(nullptr, 0);
    if (n == UINT32_MAX)
        return;
    const uint32_t size = n + 1;
    std::vector<char> buffer(size, '\0');
    const uint32_t got = read(buffer.data(), size);
    // The text may have grown between the two calls: the answer is its new
    // length, but only n bytes of it fit in front of the terminating zero.
    const std::size_t len = std::min<std::size_t>(got, n);
    result.assign(buffer.data(), strnlen(buffer.data(), len));
}

std::string DeviceListItemName(uint32_t item)
{
    std::string name;
    ReadText([item](char* b, uint32_t l) { return morvak_hw_devicelistitem_get_name(item, b, l); }, name);
    return name;
}

std::string DeviceName(uint32_t device)
{
    std::string name;
    ReadText([device](char* b, uint32_t l) { return morvak_hw_device_get_name(device, b, l); }, name);
    return name;
}

} // namespace quibrel
