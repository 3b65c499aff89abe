// The board registry and the options a board is made with (the device grammar is simgrammar.h).
// The boards themselves live in boards/<family>.*, each family registering itself through one
// function called from the explicit list in boards/list.cpp.
#pragma once

#include "kit/cable.h"
#include "kit/network.h"
#include "kit/wireless.h"
#include "simdevice.h"
#include "siminputs.h"

#include <array>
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
    // The version the firmware reports (build, release, minor, major) instead of the board's own.
    std::optional<std::array<uint16_t, 4>> firmware;
    // The signals on the inputs, set from the grammar and at run time; a board reads them.
    std::shared_ptr<InputSignals> inputs = std::make_shared<InputSignals>();
    // A wireless trigger module for the board's I2C bus (+wtm); a board that can carry one
    // attaches it, the others leave it unattached.
    std::shared_ptr<WirelessModuleModel> wirelessModule;
    // The unit's ends of the combining cable (kit/cable.h); the boards with combination ports
    // (QJ6 and QJ3 families) attach them, the others ignore them. None: no cable reaches it.
    std::shared_ptr<CablePorts> cable;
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

// Adds every family's board to the registry: the explicit list in boards/list.cpp (each family
// registers itself through one function there; a static library would drop self-registering
// objects).
void registerBoards(BoardRegistry& registry);

} // namespace UsbSim
