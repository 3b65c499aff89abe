// The board registry, the options a board is made with and the device list of MORVAK_USB_SIM.
// The boards themselves live in boards/<family>.*, each family registering itself through one
// function called from the explicit list in boards/list.cpp.
#pragma once

#include "kit/network.h"
#include "simdevice.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace UsbSim {

struct BoardOptions {
    uint32_t serial = 0;
    // Between the generator and CH2; MORVAK_USB_SIM_DUT's default.
    NetworkModel dut {NetworkModel::LowPass, 10000.0};
};

// Makes the device as it first appears on the bus (usually its controller's boot ROM or loader).
using BoardFactory = std::function<std::unique_ptr<DeviceModel>(const BoardOptions&)>;

class BoardRegistry {
public:
    static BoardRegistry& instance();
    void add(const std::string& family, BoardFactory factory);
    const BoardFactory* find(const std::string& family) const;

private:
    BoardRegistry();
    std::map<std::string, BoardFactory> m_factories;
};

struct SimDeviceSpec {
    std::string family;
    uint32_t serial = 0;
};

// "family:serial,family:serial" (families from the registry, serials decimal up to 2^32 - 1).
// An empty text is no device. Nothing for anything else; error says why.
std::optional<std::vector<SimDeviceSpec>> parseDeviceList(const std::string& text, std::string& error);

// Adds every family's board to the registry: the explicit list in boards/list.cpp (each family
// registers itself through one function there; a static library would drop self-registering
// objects).
void registerBoards(BoardRegistry& registry);

} // namespace UsbSim
