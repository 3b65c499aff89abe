// Control of a simulated bus by the texts of the device grammar (morvak_usbsim.h): plugging and
// unplugging instruments by serial, their input signals, faults and events, and the bus
// transcript as a file. The drop-in's C interface and its environment variables go through it.
#pragma once

#include "annotated_mutex.h"
#include "boards.h"
#include "simbus.h"
#include "simgrammar.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace UsbSim {

class SimControl {
public:
    // base: what every board plugged from here gets besides its own options (the network).
    explicit SimControl(std::shared_ptr<SimBus> bus, BoardOptions base = {});

    SimBus& bus() { return *m_bus; }

    // Plugs every instrument of the text, or none: a text the grammar refuses, a token without a
    // simulated board or a serial already on the bus gives false and the reason in error.
    bool plug(std::string_view devices, std::string& error);
    // False when no instrument with that serial is on the bus.
    bool unplug(uint32_t serial);
    // Channel from 1. False (error says why) for an unknown serial or a channel out of range.
    bool setSignal(uint32_t serial, unsigned channel, const InputSignal& signal, std::string& error);
    // One fault text for one instrument; or serial:fault items as MORVAK_USB_SIM_FAULTS has them.
    bool setFault(uint32_t serial, std::string_view fault, std::string& error);
    bool setFaults(std::string_view text, std::string& error);
    // A firmware event (MORVAK_USB_EVENT_*; sent while the host's event pipe is on).
    bool raiseEvent(uint32_t serial, uint32_t event, std::string& error);
    // The transfer faults armed on the instrument and not met yet; nothing for an unknown serial.
    std::optional<size_t> unmetFaults(uint32_t serial, std::string& error);
    // The instrument's transfers of one kind (a MORVAK_USBSIM_KIND_*) since it was plugged, as its
    // failure faults count them; nothing for an unknown serial or kind.
    std::optional<uint64_t> transferCount(uint32_t serial, uint32_t kind, std::string& error);
    // The instrument's bulk-in transfers a hold ("hold=bulkin") keeps waiting now; nothing for an
    // unknown serial.
    std::optional<uint64_t> heldTransfers(uint32_t serial, std::string& error);
    // Writes the bus transcript (one line each, see SimBus::transcriptLines); false when the
    // file cannot be written.
    bool writeTranscript(const std::string& path, std::string& error);
    // Joins or pulls one combining cable (SimBus::cable).
    bool cable(uint32_t a, size_t portA, uint32_t b, size_t portB, bool joined, std::string& error);
    // Joins every cable of a MORVAK_USB_SIM_CABLE text (parseCables), or none.
    bool joinCables(std::string_view text, std::string& error);
    // The wireless trigger module of a plugged instrument (+wtm); null for none.
    std::shared_ptr<WirelessModuleModel> wirelessModule(uint32_t serial);
    // How many serials the module table holds (for tests of its bound).
    size_t moduleEntries();

private:
    std::shared_ptr<SimDevice> device(uint32_t serial, std::string& error);
    // False, with the error, for a cable fault on an instrument without combination ports.
    bool faultApplies(uint32_t serial, const FaultSpec& fault, std::string& error);
    // For a module fault: the instrument's module, or null with the error. Null for other faults.
    std::shared_ptr<WirelessModuleModel> moduleForFault(uint32_t serial, const FaultSpec& fault,
                                                        std::string& error);
    void applyFault(SimDevice& device, const std::shared_ptr<WirelessModuleModel>& module,
                    const FaultSpec& fault);

    std::shared_ptr<SimBus> m_bus;
    BoardOptions m_base;
    Morvak::Mutex m_plugMutex; // one plug at a time, so that two cannot bring the same serial
    // The radio of every module on this bus, and by serial the module of each instrument plugged
    // with one (those of boards gone are dropped at the next plug).
    std::shared_ptr<WirelessRadio> m_radio = std::make_shared<WirelessRadio>();
    Morvak::Mutex m_modulesMutex;
    std::map<uint32_t, std::weak_ptr<WirelessModuleModel>> m_modules GUARDED_BY(m_modulesMutex);
};

// Cuts an error line to kMaxErrorLength characters.
std::string oneLine(std::string text);

} // namespace UsbSim
