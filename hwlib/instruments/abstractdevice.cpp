/*
 * Ties a device object to the instrument behind it. Removal and events come in through two signal
 * slots, io calls go out to the instrument, and the identity getters read the instrument's own
 * info record through a borrowed pointer. The constructor only stores; connectSlots has to run
 * afterwards, because its slots are tracked through weak_from_this, which needs an owned object.
 */
#include "instruments/abstractdevice.h"

#include "hardware/hardware.h"

namespace Morvak {

// m_info is taken from the member, as the parameter has been moved from by then. It is valid only
// while m_hardware is held.
AbstractDevice::AbstractDevice(std::shared_ptr<AbstractHardware> hardware)
    : m_hardware(std::move(hardware)), m_info(&m_hardware->info())
{
}

void AbstractDevice::connectSlots()
{
    EventObject::connectSlots();
    // Connected before the isRemoved check below: the other order would leave a gap in which a
    // removal is missed, while this one can at worst reach markRemoved twice.
    m_hardwareRemovedConnection
        = connectTracked(m_hardware->removed(), weak_from_this(), [this] { markRemoved(); });
    m_hardwareEventConnection
        = connectTracked(m_hardware->eventSignal(), weak_from_this(),
                         [this](Event event, uint32_t value) { onEvent(event, value); });
    // An instrument that went before the slot was connected (a combination whose member was
    // unplugged while the host opened it) would never be heard of: taken over at once.
    if (m_hardware->isRemoved())
        markRemoved();
}

AbstractDevice::~AbstractDevice()
{
    m_hardwareEventConnection.disconnect();
    m_hardwareRemovedConnection.disconnect();
    m_hardware.reset();
}

void AbstractDevice::onEvent(Event event, uint32_t value)
{
    emitEvent(event, value);
}

int32_t AbstractDevice::io(uint32_t id, const void* in, uint64_t inLength, void* out, uint32_t* outLength)
{
    return int32_t(m_hardware->io(id, static_cast<const uint8_t*>(in), inLength, out, outLength));
}

uint32_t AbstractDevice::getSerialNumber() const
{
    return m_info->serialNumber;
}

uint32_t AbstractDevice::getProductId() const
{
    return m_info->productId;
}

uint32_t AbstractDevice::getCalibrationDate() const
{
    return m_info->calibrationDate;
}

const std::string& AbstractDevice::getName() const
{
    return m_info->name;
}

const std::string& AbstractDevice::getNameShort() const
{
    return m_info->shortName;
}

const std::string& AbstractDevice::getNameSuffix() const
{
    return m_info->nameSuffix;
}

uint32_t AbstractDevice::getExtraValue() const
{
    return m_info->extraValue;
}

const Version& AbstractDevice::getVersion() const
{
    return m_info->firmwareVersion;
}

} // namespace Morvak
