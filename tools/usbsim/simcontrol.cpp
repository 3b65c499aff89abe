/*
 * Carries out commands on simulated instruments, each named by its serial: parses their text,
 * looks the instrument up on the bus and changes the device, its unit or its wireless module.
 * Commands on lists take effect whole or not at all, either by checking every entry before
 * applying the first or by undoing the entries already done. The bus owns the devices; the only
 * table kept here maps serials to weak references to wireless modules, under a mutex of its own.
 * Most refusals leave their reason in error.
 */
#include "simcontrol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace UsbSim {

// A carriage return and line feed pair becomes two spaces. Longer text is cut so that the three
// dots still fit within kMaxErrorLength; text of exactly that length is left alone.
std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    if (text.size() > kMaxErrorLength)
        text = text.substr(0, kMaxErrorLength - 3) + "...";
    return text;
}

SimControl::SimControl(std::shared_ptr<SimBus> bus, BoardOptions base)
    : m_bus(std::move(bus)), m_base(std::move(base))
{
}

bool SimControl::plug(std::string_view devices, std::string& error)
{
    auto specs = parseDevices(devices, error);
    if (!specs)
        return false;
    // Held from the check of the serials to the last plug, so two calls at once cannot both find
    // the same serial free.
    Morvak::MutexLock lock(m_plugMutex);
    std::vector<const BoardFactory*> factories;
    for (const auto& spec : *specs) {
        const BoardFactory* factory = BoardRegistry::instance().find(spec.token);
        if (!factory) {
            error = "no simulated board for " + quoted(spec.token);
            return false;
        }
        // An instrument in the middle of a re-enumeration is found too, so its serial counts as
        // taken.
        if (m_bus->findSerial(spec.serial)) {
            error = "serial " + std::to_string(spec.serial) + " is already on the bus";
            return false;
        }
        factories.push_back(factory);
    }
    // Every board is made before any is plugged, so that one refusing its module plugs none.
    std::vector<std::unique_ptr<DeviceModel>> models;
    std::vector<std::shared_ptr<SimUnit>> units;
    std::vector<std::shared_ptr<WirelessModuleModel>> modules;
    for (size_t i = 0; i < specs->size(); ++i) {
        const DeviceSpec& spec = (*specs)[i];
        // A fresh copy of the base options for each board; the serial, inputs and cable ports set
        // below belong to this instrument alone.
        BoardOptions options = m_base;
        options.serial = spec.serial;
        options.firmware = spec.firmware;
        options.inputs = std::make_shared<InputSignals>();
        for (const auto& [channel, signal] : spec.inputs)
            options.inputs->set(channel, signal);
        if (spec.wirelessModule)
            options.wirelessModule = m_radio->makeModule();
        options.cable = std::make_shared<CablePorts>(spec.serial);
        models.push_back((*factories[i])(options));
        // The board attaches the module while it is being made, so one still unattached here means
        // that the board has no place for it. Nothing has been plugged yet, and returning simply
        // discards the boards made so far.
        if (options.wirelessModule && !options.wirelessModule->attached()) {
            error = "option 'wtm': the simulated " + quoted(spec.token)
                + " board cannot carry a wireless trigger module";
            return false;
        }
        // Null for a board without a module, which keeps the indexes of the vectors in step with
        // specs.
        modules.push_back(options.wirelessModule);
        auto unit = std::make_shared<SimUnit>();
        unit->token = spec.token;
        unit->serial = spec.serial;
        // The unit shares the object the board was given, which is how setSignal() reaches the
        // inputs of a board already plugged.
        unit->inputs = options.inputs;
        // Boards without cable ports leave the unit's cable null, and faultApplies() tests for
        // that.
        if (options.cable->fitted())
            unit->cable = options.cable;
        units.push_back(std::move(unit));
    }
    {
        // A module dies with its board, however that leaves the bus (pulled out here or by a
        // fault): the entries of those gone are dropped at each plug, so a storm of new serials
        // leaves the table no larger than the boards plugged with a module.
        Morvak::MutexLock lock(m_modulesMutex);
        std::erase_if(m_modules, [](const auto& entry) { return entry.second.expired(); });
    }
    for (size_t i = 0; i < specs->size(); ++i) {
        {
            Morvak::MutexLock lock(m_modulesMutex);
            // Entered before the board is plugged, so whoever finds the serial on the bus can find
            // its module as well. The lock is released before the bus is called.
            if (modules[i])
                m_modules[(*specs)[i].serial] = modules[i];
        }
        m_bus->plug(std::move(models[i]), std::move(units[i]));
    }
    return true;
}

bool SimControl::unplug(uint32_t serial)
{
    return m_bus->unplugSerial(serial);
}

std::shared_ptr<SimDevice> SimControl::device(uint32_t serial, std::string& error)
{
    auto found = m_bus->findSerial(serial);
    if (!found)
        error = "no simulated instrument with serial " + std::to_string(serial);
    return found;
}

bool SimControl::setSignal(uint32_t serial, unsigned channel, const InputSignal& signal, std::string& error)
{
    auto found = device(serial, error);
    if (!found)
        return false;
    // The comparisons below are false for NaN, so finiteness needs its own test. A negative offset
    // is allowed.
    if (!std::isfinite(signal.frequency) || !std::isfinite(signal.amplitude) || !std::isfinite(signal.offset)
        || signal.frequency < 0 || signal.amplitude < 0) {
        error = "signal values must be finite, frequency and amplitude not negative";
        return false;
    }
    if (!found->unit()->inputs->set(channel, signal)) {
        error = "channel " + std::to_string(channel) + " is not 1 to "
            + std::to_string(InputSignals::kMaxChannels);
        return false;
    }
    return true;
}

bool SimControl::cable(uint32_t a, size_t portA, uint32_t b, size_t portB, bool joined, std::string& error)
{
    return m_bus->cable(a, portA, b, portB, joined, error);
}

bool SimControl::joinCables(std::string_view text, std::string& error)
{
    const auto cables = parseCables(text, error);
    if (!cables)
        return false;
    for (size_t i = 0; i < cables->size(); ++i) {
        const CableSpec& c = (*cables)[i];
        if (!m_bus->cable(c.serialA, c.portA, c.serialB, c.portB, true, error)) {
            std::string ignored;
            // Pulls the cables this call joined, last first: if the third fails (i is 2), cables 1
            // and 0 are pulled. The failing one needs no undoing, since a refused join changes
            // nothing.
            while (i-- > 0) {
                const CableSpec& joined = (*cables)[i];
                // Errors from the undoing go to a separate string, so the caller still reads why
                // the join failed.
                m_bus->cable(joined.serialA, joined.portA, joined.serialB, joined.portB, false, ignored);
            }
            return false;
        }
    }
    return true;
}

std::shared_ptr<WirelessModuleModel> SimControl::wirelessModule(uint32_t serial)
{
    // The bus is asked first because an entry can outlast its instrument until the next plug. It
    // is asked outside m_modulesMutex because findSerial() may wait for a re-enumeration.
    if (!m_bus->findSerial(serial))
        return nullptr;
    Morvak::MutexLock lock(m_modulesMutex);
    const auto it = m_modules.find(serial);
    return it == m_modules.end() ? nullptr : it->second.lock();
}

size_t SimControl::moduleEntries()
{
    Morvak::MutexLock lock(m_modulesMutex);
    // Includes entries whose module is already gone, until the next plug drops them.
    return m_modules.size();
}

bool SimControl::faultApplies(uint32_t serial, const FaultSpec& fault, std::string& error)
{
    if (fault.kind != FaultSpec::SyncSignal)
        return true;
    const auto found = m_bus->findSerial(serial);
    // Each link is tested before the next is followed; applyFault() later follows the same chain
    // without testing, so it relies on this answer.
    if (found && found->unit() && found->unit()->cable
        && found->unit()->cable->ends() == CablePorts::Ends::CombinationPorts)
        return true;
    error = "instrument " + std::to_string(serial) + " has no combination ports";
    return false;
}

// Null has two meanings: the fault is not aimed at a module (error untouched), or the instrument
// carries none (error set). Callers tell them apart by the fault's kind.
std::shared_ptr<WirelessModuleModel> SimControl::moduleForFault(uint32_t serial, const FaultSpec& fault,
                                                                std::string& error)
{
    if (fault.kind != FaultSpec::WirelessModule)
        return nullptr;
    auto module = wirelessModule(serial);
    if (!module)
        error = "instrument " + std::to_string(serial) + " carries no wireless trigger module";
    return module;
}

// Checks nothing itself: moduleForFault() and faultApplies() must have accepted the fault first.
void SimControl::applyFault(SimDevice& device, const std::shared_ptr<WirelessModuleModel>& module,
                            const FaultSpec& fault)
{
    if (fault.kind == FaultSpec::SyncSignal) {
        // A count of 0 gives the signal back; any other count withholds it.
        device.unit()->cable->setSyncWithheld(fault.count != 0);
        return;
    }
    // Without a module the fault is the device's own, as callers have already refused a module
    // fault that found no module.
    if (!module) {
        device.addFault(fault);
        return;
    }
    // Read, changed in one field and written back, so faults add up: WtmAbsent followed by
    // WtmDelay leaves both set.
    WirelessModuleModel::Faults faults = module->faults();
    switch (fault.code) {
    case WtmAbsent:
        faults.absent = true;
        break;
    case WtmRegister:
        faults.failingRegister = uint8_t(fault.count);
        break;
    case WtmDelay:
        faults.delayRefused = true;
        break;
    case WtmLatency:
        faults.transferMicros = uint32_t(fault.count);
        break;
    default:
        faults.countZero = true;
        break;
    }
    module->setFaults(faults);
}

bool SimControl::setFault(uint32_t serial, std::string_view text, std::string& error)
{
    FaultSpec fault;
    if (!parseFault(text, fault, error))
        return false;
    auto found = device(serial, error);
    if (!found)
        return false;
    auto module = moduleForFault(serial, fault, error);
    // Whichever check refused has already filled in error.
    if ((fault.kind == FaultSpec::WirelessModule && !module) || !faultApplies(serial, fault, error))
        return false;
    applyFault(*found, module, fault);
    return true;
}

bool SimControl::setFaults(std::string_view text, std::string& error)
{
    auto faults = parseFaults(text, error);
    if (!faults)
        return false;
    // The first pass only looks up and checks, the second applies. With three entries and an
    // unknown serial in the third, the first two are not applied either. The shared pointers keep
    // what was checked alive until it is used.
    std::vector<std::shared_ptr<SimDevice>> devices;
    std::vector<std::shared_ptr<WirelessModuleModel>> modules;
    for (const auto& entry : *faults) {
        devices.push_back(device(entry.serial, error));
        if (!devices.back())
            return false;
        modules.push_back(moduleForFault(entry.serial, entry.fault, error));
        if ((entry.fault.kind == FaultSpec::WirelessModule && !modules.back())
            || !faultApplies(entry.serial, entry.fault, error))
            return false;
    }
    for (size_t i = 0; i < faults->size(); ++i)
        applyFault(*devices[i], modules[i], (*faults)[i].fault);
    return true;
}

std::optional<size_t> SimControl::unmetFaults(uint32_t serial, std::string& error)
{
    auto found = device(serial, error);
    if (!found)
        return std::nullopt;
    // An empty result means an unknown serial, while 0 means that the instrument is there with no
    // fault left to meet.
    return found->unmetTransferFaults();
}

std::optional<uint64_t> SimControl::transferCount(uint32_t serial, uint32_t kind, std::string& error)
{
    auto found = device(serial, error);
    if (!found)
        return std::nullopt;
    const auto& unit = found->unit();
    // kind is used as an index into the unit's counters, so it is checked against their number
    // first. The counters belong to the unit and so carry on through a re-enumeration.
    if (!unit || kind >= unit->transfers.size()) {
        error = "no transfer kind " + std::to_string(kind);
        return std::nullopt;
    }
    return unit->transfers[kind].load(std::memory_order_relaxed);
}

std::optional<uint64_t> SimControl::heldTransfers(uint32_t serial, std::string& error)
{
    auto found = device(serial, error);
    if (!found)
        return std::nullopt;
    return found->heldTransfers();
}

bool SimControl::raiseEvent(uint32_t serial, uint32_t event, std::string& error)
{
    // The events a firmware sends; removal is unplugging.
    static constexpr uint32_t kEvents[] = {MORVAK_USB_EVENT_CONTROLLER_STATUS,
                                           MORVAK_USB_EVENT_DATA_READY,
                                           MORVAK_USB_EVENT_DATA_OVERFLOW,
                                           MORVAK_USB_EVENT_TRIGGERED,
                                           MORVAK_USB_EVENT_GENERATOR_BURST_COMPLETED,
                                           MORVAK_USB_EVENT_MODEL_SPECIFIC,
                                           MORVAK_USB_EVENT_GENERATOR_LOST,
                                           MORVAK_USB_EVENT_GENERATOR_REGAINED};
    // Tested before the lookup, so an unsuitable event is refused whether or not the serial
    // exists.
    if (std::find(std::begin(kEvents), std::end(kEvents), event) == std::end(kEvents)) {
        error = "event " + std::to_string(event) + " is not one a firmware sends";
        return false;
    }
    auto found = device(serial, error);
    if (!found)
        return false;
    found->raiseEvent(event);
    return true;
}

bool SimControl::writeTranscript(const std::string& path, std::string& error)
{
    // Collected before the file is opened, so the file is not held open while the bus gathers its
    // lines.
    const auto lines = m_bus->transcriptLines();
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot write the transcript to " + quoted(path);
        return false;
    }
    bool ok = true;
    for (const auto& line : lines)
        ok = ok && std::fprintf(file, "%s\n", line.c_str()) >= 0;
    // fclose() stands on the left so that it runs even after a failed write. Its result counts
    // because buffered output may fail only when it is flushed at closing.
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        error = "cannot write the transcript to " + quoted(path);
    return ok;
}

} // namespace UsbSim
