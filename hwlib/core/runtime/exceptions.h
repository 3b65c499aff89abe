// The library's own exception classes and the shared throw helper. Every class derives from
// std::exception, so the catch points that take std::exception take all of them.
//
// Exceptions nested in a class of their own live with that class: IffChunk::EChunkMissing
// (core/iffchunk.h), AbstractHardware::ENoCalibration, AbstractDeviceListItem::Error and
// the Oscilloscope ones (ENoActiveChannels, EMeasurementRunning, ENoTenaxilSupport).
#pragma once

#include "core/runtime/version.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace Morvak {

// Throws a new exception made from e: copied, or moved when e is a temporary. Used where
// many call sites raise the same kind of exception.
template <typename E>
[[noreturn]] void throwException(E&& e)
{
    throw std::decay_t<E>(std::forward<E>(e));
}

// ---- derived directly from std::exception ----

// The version found does not satisfy the version required.
class EInvalidVersion : public std::exception {
public:
    EInvalidVersion(const Version& required, const Version& found);
    const char* what() const noexcept override;
    const Version& getRequired() const { return m_required; }
    const Version& getFound() const { return m_found; }

private:
    Version m_required;
    Version m_found;
};

// A USB controller's firmware is older than the library needs.
class EInvalidFirmwareVersion : public EInvalidVersion {
public:
    EInvalidFirmwareVersion(const Version& required, const Version& found);
    const char* what() const noexcept override;
};

// A reply of the FX2 controller carried a non-zero status byte.
class FX2ResultError : public std::exception {
public:
    explicit FX2ResultError(std::string message = {});
    const char* what() const noexcept override;

private:
    std::string m_message;
};

// A call of the USB library failed; the message is "USB Error: " and the library's text
// for the status (a null text counts as empty).
class MorvakUSBStatusError : public std::exception {
public:
    explicit MorvakUSBStatusError(const char* statusText);
    const char* what() const noexcept override;

private:
    std::string m_message;
};

// ---- derived from std::runtime_error (message kept in the base) ----

class EInvalidEeprom : public std::runtime_error {
public:
    static constexpr const char* EEPROM_READ = "Eeprom read";
    static constexpr const char* READ_FAILED = "Failed to read EEPROM!";
    static constexpr const char* INVALID_HEADER = "Invalid EEPROM header!";
    explicit EInvalidEeprom(const std::string& message) : std::runtime_error(message) { }
};

class ENoFirmware : public std::runtime_error {
public:
    static constexpr const char* NO_FIRMWARE = "No firmware";
    static constexpr const char* OLD_FIRMWARE = "Old firmware!";
    explicit ENoFirmware(const std::string& message) : std::runtime_error(message) { }
};

// An instrument failed to initialise. The code (10001 to 10007 for the subclasses below)
// becomes the negated status of the item that failed.
class EInitializationError : public std::runtime_error {
public:
    EInitializationError(const std::string& message, int32_t code) : std::runtime_error(message), m_code(code)
    {
    }
    int32_t getCode() const { return m_code; }

private:
    int32_t m_code;
};

class EInitializationErrorFPGAConfigurationFailed : public EInitializationError {
public:
    EInitializationErrorFPGAConfigurationFailed() : EInitializationError("FPGA configuration failed", 10001)
    {
    }
};

class EInitializationErrorResetQorbitsFailed : public EInitializationError {
public:
    EInitializationErrorResetQorbitsFailed() : EInitializationError("Failed to reset Qorbits", 10002) { }
};

class EInitializationErrorInvalidPCBVersion : public EInitializationError {
public:
    EInitializationErrorInvalidPCBVersion() : EInitializationError("Invalid PCB version", 10003) { }
};

class EInitializationErrorFX2GetInfoFailed : public EInitializationError {
public:
    EInitializationErrorFX2GetInfoFailed() : EInitializationError("FX2 getInfo failed", 10004) { }
};

class EInitializationErrorEventPipeEnableFailed : public EInitializationError {
public:
    EInitializationErrorEventPipeEnableFailed() : EInitializationError("Event pipe enable failed", 10005) { }
};

class EInitializationErrorFPGAMagicValueMismatch : public EInitializationError {
public:
    EInitializationErrorFPGAMagicValueMismatch()
        : EInitializationError("FPGA magic value mismatch", 10006) { }
};

class EInitializationErrorQorbitFlashingFailed : public EInitializationError {
public:
    EInitializationErrorQorbitFlashingFailed() : EInitializationError("Failed to flash Qorbit", 10007) { }
};

class EInvalidQJ63CombinedDevice : public std::runtime_error {
public:
    EInvalidQJ63CombinedDevice() : std::runtime_error("Invalid QJ63 combi device!") { }
};

class ECombiSyncMeasurementFailed : public std::runtime_error {
public:
    static constexpr const char* TIMEOUT = "Sync measurement timeout!!!";
    static constexpr const char* NO_EDGE = "Failed to find edge location!!!";
    static constexpr const char* START_FAILED = "Failed to start sync measurement!!!";
    explicit ECombiSyncMeasurementFailed(const std::string& message) : std::runtime_error(message) { }
};

class I2CNoAckError : public std::runtime_error {
public:
    I2CNoAckError() : std::runtime_error("I2C no ack") { }
};

class I2CBitError : public std::runtime_error {
public:
    I2CBitError() : std::runtime_error("I2C bit error") { }
};

class I2CUnknownError : public std::runtime_error {
public:
    I2CUnknownError() : std::runtime_error("I2C unknown error") { }
};

} // namespace Morvak
