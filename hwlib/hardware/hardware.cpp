#include "hardware/hardware.h"

#include "core/runtime/hostcallback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Morvak {

HardwareInfo::HardwareInfo(uint32_t serialNumber, uint32_t productId, uint32_t extraValue, std::string&& name,
                           std::string&& shortName, std::string&& nameSuffix)
    : serialNumber(serialNumber), name(std::move(name)), shortName(std::move(shortName)),
      nameSuffix(std::move(nameSuffix)), productId(productId), extraValue(extraValue)
{
}

AbstractHardware::~AbstractHardware()
{
    // The most derived destructor stops the loop first: a loop still running here could be
    // handling an event on the half-destroyed object. Debug builds stop the process so that the
    // driver is mended; release builds stop the loop (never joining from its own thread).
#ifndef NDEBUG
    if (m_eventLoop.isRunning()) {
        std::fputs("AbstractHardware: the most derived destructor left the event loop running\n", stderr);
        std::abort();
    }
#endif
    stopEventLoop();
    m_eventSignal.disconnect_all_slots();
}

void AbstractHardware::stopEventLoop()
{
    if (m_eventLoop.threadId() == std::thread::id() || m_eventLoop.threadId() == std::this_thread::get_id())
        return;
    try {
        m_eventLoop.stop();
    } catch (const std::exception&) {
        // Not running (already stopped): nothing to do.
    }
}

std::shared_ptr<AbstractHardwareVerify> AbstractHardware::verify() const
{
    MutexLock lock(m_verifyMutex);
    return m_verify;
}

void AbstractHardware::setVerify(std::shared_ptr<AbstractHardwareVerify> verify)
{
    {
        MutexLock lock(m_verifyMutex);
        m_verify.swap(verify);
    }
    // The old twin (now in verify) is released after unlocking.
}

BatteryState AbstractHardware::batteryState() const
{
    MutexLock lock(m_batteryMutex);
    return m_battery;
}

void AbstractHardware::setBatteryState(const BatteryState& state)
{
    MutexLock lock(m_batteryMutex);
    m_battery = state;
}

void AbstractHardware::emitEvent(Event event, uint32_t value)
{
    if (m_eventSignalBlocked.load())
        return;
    // The slot that forwards to the front object tracks it, and that reference goes only when
    // the whole emission ends, after any host callback has returned: a host that closed the
    // handle inside its callback has the front object destroyed here, which may hand the
    // instrument's destruction off. Counted like a delivery, so that the last fini waits for the
    // emission and then joins that hand-off instead of returning into process exit.
    const HostCallbackDelivery delivery;
    // The signal calls a snapshot of its slots taken under its own mutex, in connection
    // order, skipping blocked connections; slots may connect and disconnect meanwhile.
    m_eventSignal(event, value);
}

namespace {

template <class T>
void writeOut(void* out, const T& value)
{
    std::memcpy(out, &value, sizeof value);
}

} // namespace

uint32_t AbstractHardware::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                              uint32_t* outLength)
{
    using namespace HardwareIo;

    // The verify-twin ids check only the output.
    if (id >= VERIFY_VERSION && id <= VERIFY_KIND) {
        if (out == nullptr || outLength == nullptr)
            return IoResult::BAD_OUTPUT;
        const auto twin = verify();
        if (!twin)
            return IoResult::NOT_AVAILABLE;
        uint32_t value = 0;
        switch (id) {
        case VERIFY_VERSION:
            value = twin->version();
            break;
        case VERIFY_STATE_DATA: {
            const uint32_t size = twin->stateSize();
            if (*outLength < size)
                return IoResult::BAD_OUTPUT;
            if (size != 0 && twin->stateData() != nullptr)
                std::memcpy(out, twin->stateData(), size);
            *outLength = size;
            return IoResult::DONE;
        }
        case VERIFY_STATE_SIZE:
            value = twin->stateSize();
            break;
        default:
            value = twin->kind();
            break;
        }
        if (*outLength < sizeof value)
            return IoResult::BAD_OUTPUT;
        writeOut(out, value);
        *outLength = sizeof value;
        return IoResult::DONE;
    }

    switch (id) {
    case HARDWARE_VERSION:
    case PCB_VERSION:
    case COMPONENT_VERSION_COUNT:
    case COMPONENT_VERSIONS:
    case FLAG_A:
    case FLAG_B:
    case ALWAYS_ZERO:
    case NAME_SUFFIX:
        break;
    default:
        return IoResult::UNKNOWN_ID;
    }

    // None of these takes input; all need an output.
    if (in != nullptr || static_cast<uint32_t>(inLength) != 0 || out == nullptr || outLength == nullptr)
        return IoResult::BAD_ARGUMENTS;

    switch (id) {
    case HARDWARE_VERSION:
    case PCB_VERSION: {
        const uint32_t value = id == HARDWARE_VERSION
            ? (m_info.hardwareVersionWords[0] << 16) | m_info.hardwareVersionWords[1]
            : (static_cast<uint32_t>(m_info.pcbVersionMajor) << 16) | m_info.pcbVersionMinor;
        if (*outLength < sizeof value)
            return IoResult::BAD_ARGUMENTS;
        if (value == 0)
            return IoResult::NOT_AVAILABLE;
        writeOut(out, value);
        *outLength = sizeof value;
        return IoResult::DONE;
    }
    case COMPONENT_VERSION_COUNT: {
        if (*outLength != sizeof(uint32_t))
            return IoResult::BAD_ARGUMENTS;
        writeOut(out, static_cast<uint32_t>(m_info.componentVersions.size()));
        return IoResult::DONE;
    }
    case COMPONENT_VERSIONS: {
        const auto& versions = m_info.componentVersions;
        const uint64_t bytes = uint64_t {8} * versions.size();
        if (*outLength < bytes)
            return IoResult::BAD_ARGUMENTS;
        auto* dst = static_cast<uint8_t*>(out);
        for (const auto& v : versions) {
            writeOut(dst, v.toUInt64());
            dst += 8;
        }
        *outLength = static_cast<uint32_t>(bytes);
        return IoResult::DONE;
    }
    case FLAG_A:
    case FLAG_B:
    case ALWAYS_ZERO: {
        if (*outLength != 1)
            return IoResult::BAD_ARGUMENTS;
        const uint8_t value = id == FLAG_A ? m_info.flagA : id == FLAG_B ? m_info.flagB : 0;
        writeOut(out, value);
        if (id != ALWAYS_ZERO)
            *outLength = 1;
        return IoResult::DONE;
    }
    default: { // NAME_SUFFIX
        const std::string& suffix = m_info.nameSuffix;
        if (*outLength < suffix.size())
            return IoResult::BAD_ARGUMENTS;
        if (!suffix.empty())
            std::memcpy(out, suffix.data(), suffix.size());
        *outLength = static_cast<uint32_t>(suffix.size());
        return IoResult::DONE;
    }
    }
}

} // namespace Morvak
