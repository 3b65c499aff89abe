// The one form in which the simulator's error lines show what they refuse, for the grammar and
// for the bus alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace UsbSim {

// "'text'" for an error line, cut to a few dozen characters.
inline std::string quoted(std::string_view text)
{
    constexpr size_t kShown = 40;
    if (text.size() <= kShown)
        return "'" + std::string(text) + "'";
    return "'" + std::string(text.substr(0, kShown)) + "...' (" + std::to_string(text.size())
        + " characters)";
}

} // namespace UsbSim
