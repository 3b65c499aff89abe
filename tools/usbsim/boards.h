// The board registry and the options a board is made with (the device grammar is simgrammar.h).
// The boards themselves live in boards/<family>.*, each declaring itself once (its products and
// how it is made) in a BoardDeclaration that the explicit list in boards/list.cpp names; the
// grammar's tokens and the registry both read that list.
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
#include <span>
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

// One product a board stands for: its token in the device grammar (the product's short name in
// lower case) and the USB product id it enumerates with.
struct ProductToken {
    const char* token;
    uint16_t usbProductId;
};

// A board as the simulator knows it: every product it stands for and how it is made for one of
// them. Constant-initialised, so that the grammar may read it before any other static is made.
struct BoardDeclaration {
    std::span<const ProductToken> products;
    std::unique_ptr<DeviceModel> (*make)(const BoardOptions& options, uint16_t usbProductId);
};

// Every board's declaration: the explicit list in boards/list.cpp (a static library would drop
// self-registering objects).
std::span<const BoardDeclaration* const> boardDeclarations();

// The boards by token, one per declared product.
class BoardRegistry {
public:
    static BoardRegistry& instance();
    void add(const std::string& family, BoardFactory factory);
    const BoardFactory* find(const std::string& family) const;

private:
    BoardRegistry();
    std::map<std::string, BoardFactory> m_factories;
};

} // namespace UsbSim
