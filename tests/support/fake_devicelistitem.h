// A device-list entry whose identity and device types a test sets directly, without hardware.
#pragma once

#include "devicelist/devicelistitem.h"

#include "fake_hardware.h"

#include <initializer_list>
#include <memory>
#include <string>

namespace Morvak::Test {

class FakeDeviceListItem : public AbstractDeviceListItem {
public:
    FakeDeviceListItem(uint32_t serialNumber, ProductID productId, std::initializer_list<DeviceType> types,
                       bool removable = true)
        : AbstractDeviceListItem(removable)
    {
        m_serialNumber = serialNumber;
        m_productId = productId;
        m_types.insert(types.begin(), types.end());
    }

    static std::shared_ptr<FakeDeviceListItem>
    make(uint32_t serialNumber, ProductID productId = 13,
         std::initializer_list<DeviceType> types = {DeviceType::OSCILLOSCOPE}, bool removable = true)
    {
        return makeObject<FakeDeviceListItem>(serialNumber, productId, types, removable);
    }

    // Identity changes after the entry was listed (a real entry's values are fixed once built).
    void setSerialNumber(uint32_t value) { m_serialNumber = value; }
    void setProductId(ProductID value) { m_productId = value; }
    void setTypes(std::initializer_list<DeviceType> types) { m_types = {types.begin(), types.end()}; }
    void setName(std::string name, std::string shortName, std::string suffix)
    {
        m_name = std::move(name);
        m_shortName = std::move(shortName);
        m_nameSuffix = std::move(suffix);
    }
    void setCalibrationDate(uint32_t value) { m_calibrationDate = value; }
    void setError(ErrorKind kind, uint32_t code)
    {
        m_errorKind = kind;
        m_errorCode = code;
    }
};

// An entry over hardware objects, as USB and demo entries are: identity and device types are
// read from the hardware.
class FakeHardwareDeviceListItem : public AbstractDeviceListItem {
public:
    FakeHardwareDeviceListItem(std::shared_ptr<AbstractHardwareOscilloscope> oscilloscope,
                               std::shared_ptr<AbstractHardwareGenerator> generator)
        : AbstractDeviceListItem(true)
    {
        m_oscilloscope = std::move(oscilloscope);
        m_generator = std::move(generator);
        readHardwareInfo();
    }
};

} // namespace Morvak::Test
