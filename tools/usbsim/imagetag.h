// How a simulated controller recognises an image: the payload of every stand-in image opens with
// the ASCII line "MVKIMG <name> <version>\n" (name without spaces, version a.b.c.d). For an FX3
// boot image the line opens the data of its first section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace UsbSim {

struct ImageTag {
    std::string name;
    std::string version;
};

std::optional<ImageTag> readImageTag(const uint8_t* data, size_t size);
std::string makeImageTag(const std::string& name, const std::string& version);

} // namespace UsbSim
