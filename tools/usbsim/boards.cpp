#include "boards.h"

#include <cctype>

namespace UsbSim {

BoardRegistry& BoardRegistry::instance()
{
    static BoardRegistry registry;
    return registry;
}

BoardRegistry::BoardRegistry()
{
    registerBoards(*this);
}

void BoardRegistry::add(const std::string& family, BoardFactory factory)
{
    m_factories[family] = std::move(factory);
}

const BoardFactory* BoardRegistry::find(const std::string& family) const
{
    auto it = m_factories.find(family);
    return it == m_factories.end() ? nullptr : &it->second;
}

std::optional<std::vector<SimDeviceSpec>> parseDeviceList(const std::string& text, std::string& error)
{
    std::vector<SimDeviceSpec> specs;
    if (text.empty())
        return specs;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item
            = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t colon = item.find(':');
        if (colon == std::string::npos) {
            error = "device '" + item + "' is not family:serial";
            return std::nullopt;
        }
        SimDeviceSpec spec;
        spec.family = item.substr(0, colon);
        const std::string serial = item.substr(colon + 1);
        if (!BoardRegistry::instance().find(spec.family)) {
            error = "unknown family '" + spec.family + "'";
            return std::nullopt;
        }
        if (serial.empty() || serial.size() > 10) {
            error = "bad serial '" + serial + "'";
            return std::nullopt;
        }
        uint64_t value = 0;
        for (char c : serial) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                error = "bad serial '" + serial + "'";
                return std::nullopt;
            }
            value = value * 10 + uint64_t(c - '0');
        }
        if (value > UINT32_MAX) {
            error = "bad serial '" + serial + "'";
            return std::nullopt;
        }
        spec.serial = static_cast<uint32_t>(value);
        specs.push_back(spec);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return specs;
}

} // namespace UsbSim
