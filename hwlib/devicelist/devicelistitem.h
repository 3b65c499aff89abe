// One entry of the device list: an instrument a host can see before opening it.
#pragma once

#include "core/runtime/object.h"
#include "core/runtime/version.h"

#include <boost/signals2/signal.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Morvak {

class AbstractHardwareOscilloscope;
class AbstractHardwareGenerator;

// What an entry offers. At the C interface a type travels as the bit 1 << type.
enum class DeviceType : uint8_t {
    OSCILLOSCOPE = 0,
    GENERATOR = 1,
};

using ProductID = uint32_t;

class AbstractDeviceListItem : public AbstractRefCountObject {
public:
    // Why an instrument could not be initialised.
    enum class ErrorKind : uint32_t {
        NONE = 0,
        INVALID_FIRMWARE = 1,
        INVALID_EEPROM = 2,
        INVALID_QJ63_COMBINED_DEVICE = 3,
        INITIALIZATION_FAILED = 4,
        OTHER = 5,
    };

    // Thrown by an entry's open operations; opening turns it into the status of its kind.
    class Error : public std::runtime_error {
    public:
        Error(ErrorKind kind, uint32_t code, const std::string& what)
            : std::runtime_error(what), m_kind(kind), m_code(code)
        {
        }
        ErrorKind kind() const { return m_kind; }
        uint32_t code() const { return m_code; }

    private:
        ErrorKind m_kind;
        uint32_t m_code;
    };

    using CanOpenChangedSignal = boost::signals2::signal<void(const AbstractDeviceListItem&, DeviceType)>;

    // Undoes an open (setClosed) when it goes out of scope without release(). Opening code
    // holds one from setOpened until the object it builds has taken over the close (its
    // destroyed signal is connected), so a failed construction does not leave the entry
    // opened for ever.
    class OpenGuard {
    public:
        OpenGuard(AbstractDeviceListItem& item, DeviceType type) : m_item(&item), m_type(type) { }
        OpenGuard(const OpenGuard&) = delete;
        OpenGuard& operator=(const OpenGuard&) = delete;
        ~OpenGuard()
        {
            if (m_item)
                m_item->setClosed(m_type);
        }
        void release() { m_item = nullptr; }

    private:
        AbstractDeviceListItem* m_item;
        DeviceType m_type;
    };

    explicit AbstractDeviceListItem(bool removable);
    ~AbstractDeviceListItem() override;

    // Hands out the hardware and counts the open; empty when the type is missing or already
    // opened (a forced oscilloscope open ignores the latter). An oscilloscope open that is not
    // forced first waits while a combination hands the unit back (CombinationHandOver), and is
    // refused when that wait runs out.
    virtual std::shared_ptr<AbstractHardwareOscilloscope> openOscilloscope(bool force);
    virtual std::shared_ptr<AbstractHardwareGenerator> openGenerator();
    // True for entries of simulated instruments.
    virtual bool isDemo() const { return false; }
    // Serial numbers of the instruments an entry stands for (members of a combination,
    // devices behind a server); empty when the entry is a single instrument.
    virtual std::optional<std::vector<uint32_t>> getContainedSerialNumbers() const { return std::nullopt; }

    bool isRemovable() const { return m_removable; }
    const std::string& getName() const { return m_name; }
    const std::string& getShortName() const { return m_shortName; }
    const std::string& getNameSuffix() const { return m_nameSuffix; }
    uint32_t getCalibrationDate() const { return m_calibrationDate; }
    const Version& getVersion() const { return m_version; }
    ProductID getProductId() const { return m_productId; }
    uint32_t getExtraId() const { return m_extraId; }
    uint32_t getSerialNumber() const { return m_serialNumber; }
    ErrorKind getErrorKind() const { return m_errorKind; }
    uint32_t getErrorCode() const { return m_errorCode; }
    const std::shared_ptr<AbstractHardwareOscilloscope>& getHardwareOscilloscope() const
    {
        return m_oscilloscope;
    }
    const std::shared_ptr<AbstractHardwareGenerator>& getHardwareGenerator() const { return m_generator; }

    bool hasType(DeviceType type) const { return m_types.count(type) != 0; }
    bool hasOscilloscope() const { return hasType(DeviceType::OSCILLOSCOPE); }
    bool hasGenerator() const { return hasType(DeviceType::GENERATOR); }
    // 1 oscilloscope, 2 generator, 3 both, 0 none.
    uint32_t getTypes() const;

    bool isOpened(DeviceType type) const;
    bool isInUse() const;
    bool isOscilloscopeOpened() const { return isOpened(DeviceType::OSCILLOSCOPE); }
    bool isGeneratorOpened() const { return isOpened(DeviceType::GENERATOR); }
    // Who opened the type: the stored text, "Unknown" when none was given; empty when not opened.
    std::string getOpenedBy(DeviceType type) const;

    // Count one open / close of the type. The first open and the last close emit canOpenChanged
    // (after the entry's mutex is released). A close without a matching open is ignored.
    void setOpened(DeviceType type, std::string_view openedBy);
    void setClosed(DeviceType type);
    void oscilloscopeClosed() { setClosed(DeviceType::OSCILLOSCOPE); }
    void generatorClosed() { setClosed(DeviceType::GENERATOR); }
    // The front objects whose lives hold the type's opens (each lowers the count when it goes):
    // recorded by the opening code, forgotten once gone. openHolders gives nothing when the type
    // is not opened or no holder is recorded, else the holders (empty pointers for those going).
    void setOpenHolder(DeviceType type, const std::weak_ptr<AbstractRefCountObject>& holder)
        EXCLUDES(m_mutex);
    std::optional<std::vector<std::shared_ptr<AbstractRefCountObject>>> openHolders(DeviceType type) const
        EXCLUDES(m_mutex);
    // Waits up to `timeout` until the type is not opened; true when it is not.
    bool waitUntilClosed(DeviceType type, std::chrono::milliseconds timeout) const EXCLUDES(m_mutex);

    // Fills the identity and the device types from the stored hardware.
    void readHardwareInfo();

    CanOpenChangedSignal& canOpenChanged() { return m_canOpenChanged; }

protected:
    // Written while the entry is built, read without a lock afterwards.
    const bool m_removable;
    std::string m_name;
    std::string m_shortName;
    std::string m_nameSuffix;
    uint32_t m_calibrationDate = 0;
    Version m_version; // firmware version
    ProductID m_productId = 0;
    uint32_t m_extraId = 0;
    uint32_t m_serialNumber = 0;
    ErrorKind m_errorKind = ErrorKind::NONE;
    uint32_t m_errorCode = 0;
    std::set<DeviceType> m_types;
    std::shared_ptr<AbstractHardwareOscilloscope> m_oscilloscope;
    std::shared_ptr<AbstractHardwareGenerator> m_generator;

private:
    // Counts one open of the type; refuses (false) when the type is missing, or already
    // opened and evenIfOpened is false.
    bool countOpen(DeviceType type, std::string_view openedBy, bool evenIfOpened) EXCLUDES(m_mutex);

    struct OpenState {
        int32_t count = 0;
        std::string openedBy;
        std::vector<std::weak_ptr<AbstractRefCountObject>> holders;
    };

    CanOpenChangedSignal m_canOpenChanged;
    mutable Mutex m_mutex;
    mutable std::condition_variable m_closed; // a type's last close
    std::map<DeviceType, OpenState> m_opened GUARDED_BY(m_mutex);
};

} // namespace Morvak
