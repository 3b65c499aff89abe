/*
 * Keeps, for one instrument entry, a count of opens per device type and hands out the stored
 * hardware. Opens go through countOpen and closes through setClosed; both change m_opened under
 * m_mutex and emit canOpenChanged only after releasing it. waitUntilClosed sleeps on m_closed
 * until a last close wakes it. Opens are refused for types not in m_types, which readHardwareInfo
 * fills, so it has to run before the entry is used.
 */
#include "devicelist/devicelistitem.h"

#include "hardware/hardware_generator.h"
#include "hardware/hardware_oscilloscope.h"

namespace Morvak {

namespace {
const std::string LOCAL_OPENER = "Local";
}

AbstractDeviceListItem::AbstractDeviceListItem(bool removable) : m_removable(removable) { }

AbstractDeviceListItem::~AbstractDeviceListItem() = default;

uint32_t AbstractDeviceListItem::getTypes() const
{
    uint32_t mask = 0;
    for (DeviceType type : m_types)
        mask |= 1u << static_cast<uint32_t>(type);
    return mask;
}

bool AbstractDeviceListItem::isOpened(DeviceType type) const
{
    if (!hasType(type))
        return false;
    try {
        MutexLock lock(m_mutex);
        auto it = m_opened.find(type);
        return it != m_opened.end() && it->second.count != 0;
    } catch (const std::exception&) {
        // A lock that throws is reported as not opened, so callers see no exception.
        return false;
    }
}

bool AbstractDeviceListItem::isInUse() const
{
    // Each isOpened call takes the lock anew, so the result is not one snapshot across both types.
    for (DeviceType type : m_types)
        if (isOpened(type))
            return true;
    return false;
}

std::string AbstractDeviceListItem::getOpenedBy(DeviceType type) const
{
    if (!hasType(type))
        return {};
    try {
        MutexLock lock(m_mutex);
        auto it = m_opened.find(type);
        if (it == m_opened.end() || it->second.count == 0)
            return {};
        // The substitute text keeps an open without a name distinct from the empty result for a
        // closed type.
        return it->second.openedBy.empty() ? std::string("Unknown") : it->second.openedBy;
    } catch (const std::exception&) {
        return {};
    }
}

void AbstractDeviceListItem::setOpened(DeviceType type, std::string_view openedBy)
{
    countOpen(type, openedBy, true);
}

bool AbstractDeviceListItem::countOpen(DeviceType type, std::string_view openedBy, bool evenIfOpened)
{
    if (!hasType(type))
        return false;
    {
        MutexLock lock(m_mutex);
        // Creates a state with count 0 on first use, which is why readers test the count as well
        // as the presence of the key.
        OpenState& state = m_opened[type];
        if (state.count != 0 && !evenIfOpened)
            return false;
        // Only the step from 0 to 1 goes on to store the opener and emit. A forced open at count 1
        // makes it 2, returns true and leaves the first opener's name in place.
        if (state.count++ != 0)
            return true;
        state.openedBy = openedBy;
    }
    // The lock is gone here, so a listener may call isOpened, which takes it again. The signal
    // names the type but not its new state.
    m_canOpenChanged(*this, type);
    return true;
}

void AbstractDeviceListItem::setClosed(DeviceType type)
{
    if (!hasType(type))
        return;
    {
        MutexLock lock(m_mutex);
        OpenState& state = m_opened[type];
        // A close that no open matches would push the count below zero and make the next
        // open look like a second one; it is ignored.
        if (state.count <= 0)
            return;
        std::erase_if(state.holders, [](const auto& holder) { return holder.expired(); });
        // With two opens, the first close stops here at count 1: the opener's name stays and
        // nobody is notified.
        if (--state.count != 0)
            return;
        state.openedBy.clear();
        state.holders.clear();
    }
    // Both types share this condition variable, so all waiters are woken and each checks its own
    // type again.
    m_closed.notify_all();
    m_canOpenChanged(*this, type);
}

void AbstractDeviceListItem::setOpenHolder(DeviceType type,
                                           const std::weak_ptr<AbstractRefCountObject>& holder)
{
    MutexLock lock(m_mutex);
    OpenState& state = m_opened[type];
    // A holder recorded after the last close would otherwise linger and be taken for one of the
    // next open.
    if (state.count != 0)
        state.holders.push_back(holder);
}

std::optional<std::vector<std::shared_ptr<AbstractRefCountObject>>>
AbstractDeviceListItem::openHolders(DeviceType type) const
{
    MutexLock lock(m_mutex);
    auto it = m_opened.find(type);
    if (it == m_opened.end() || it->second.count == 0 || it->second.holders.empty())
        return std::nullopt;
    std::vector<std::shared_ptr<AbstractRefCountObject>> holders;
    // The locked pointers keep living holders alive, so a caller has to drop them before those
    // holders can go and lower the count.
    for (const auto& holder : it->second.holders)
        holders.push_back(holder.lock());
    return holders;
}

bool AbstractDeviceListItem::waitUntilClosed(DeviceType type, std::chrono::milliseconds timeout) const
{
    // Fixed once, so wake-ups for the other type do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(m_mutex);
    // The count is checked before the first wait and once more after a timeout, so a close that
    // lands right at the deadline still returns true.
    for (bool timedOut = false;; timedOut = !lock.waitUntil(m_closed, deadline)) {
        auto it = m_opened.find(type);
        if (it == m_opened.end() || it->second.count == 0)
            return true;
        if (timedOut)
            return false;
    }
}

std::shared_ptr<AbstractHardwareOscilloscope> AbstractDeviceListItem::openOscilloscope(bool force)
{
    // Test and count in one step, so two threads cannot both open a free instrument.
    if (!countOpen(DeviceType::OSCILLOSCOPE, LOCAL_OPENER, force))
        return {};
    // A unit that a dying combination is still handing back is not the host's before its reset.
    // (A forced open is a combination's claim: the combination waits as it takes the unit.)
    if (!force && m_oscilloscope
        && !m_oscilloscope->combinationHandOver().awaitHandedBack(CombinationHandOver::HAND_BACK_LIMIT)) {
        // Gives back the open counted above; without it the type would stay opened although the
        // caller received nothing.
        setClosed(DeviceType::OSCILLOSCOPE);
        return {};
    }
    return m_oscilloscope;
}

std::shared_ptr<AbstractHardwareGenerator> AbstractDeviceListItem::openGenerator()
{
    if (!countOpen(DeviceType::GENERATOR, LOCAL_OPENER, false))
        return {};
    return m_generator;
}

void AbstractDeviceListItem::readHardwareInfo()
{
    const AbstractHardware* hardware = nullptr;
    // When both parts exist, the identity comes from the oscilloscope.
    if (m_oscilloscope)
        hardware = m_oscilloscope.get();
    else if (m_generator)
        hardware = m_generator.get();
    if (!hardware)
        return;

    const HardwareInfo& info = hardware->info();
    m_name = info.name;
    m_shortName = info.shortName;
    m_nameSuffix = info.nameSuffix;
    m_calibrationDate = info.calibrationDate;
    m_version = info.firmwareVersion;
    m_productId = info.productId;
    m_extraId = info.extraValue;
    m_serialNumber = info.serialNumber;
    // Types are added independently of where the identity came from, so an entry with both parts
    // gets mask 3 from getTypes.
    if (m_oscilloscope)
        m_types.insert(DeviceType::OSCILLOSCOPE);
    if (m_generator)
        m_types.insert(DeviceType::GENERATOR);
}

} // namespace Morvak
