// How a simulated controller recognises an image: by the library's own tag reader and names
// (drivers/images/imagetable.h), so that simulator and library agree on what a tag is. For an FX3
// boot image the tag opens the data of its first section.
#pragma once

#include "drivers/images/imagetable.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace UsbSim {

using Morvak::ImageTag;

inline std::optional<ImageTag> readImageTag(const uint8_t* data, size_t size)
{
    if (!data)
        return std::nullopt;
    return Morvak::readImageTag(std::span<const uint8_t>(data, size));
}

// The tag line of a stand-in image (tests build images of names the library does not carry).
inline std::string makeImageTag(const std::string& name, const std::string& version)
{
    return std::string(Morvak::imageTagPrefix) + name + " " + version + "\n";
}

} // namespace UsbSim
