/*
 * Reads and writes the text line that opens an image: prefix, name, space, version, newline.
 */
#include "imagetag.h"

#include <cstring>

namespace UsbSim {

std::optional<ImageTag> readImageTag(const uint8_t* data, size_t size)
{
    static const char kMagic[] = "MVKIMG ";
    const size_t magic = sizeof(kMagic) - 1;
    if (!data || size < magic || std::memcmp(data, kMagic, magic) != 0)
        return std::nullopt;
    // The newline must lie within the first 256 bytes, prefix included.
    const size_t limit = size < 256 ? size : 256;
    size_t end = magic;
    while (end < limit && data[end] != '\n')
        ++end;
    if (end == limit)
        return std::nullopt;
    const std::string line(reinterpret_cast<const char*>(data) + magic, end - magic);
    // The first space splits: "a b c" gives name "a" and version "b c".
    const auto space = line.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 == line.size())
        return std::nullopt;
    return ImageTag {line.substr(0, space), line.substr(space + 1)};
}

// Checks nothing: a name containing a space reads back split at that space.
std::string makeImageTag(const std::string& name, const std::string& version)
{
    return "MVKIMG " + name + " " + version + "\n";
}

} // namespace UsbSim
