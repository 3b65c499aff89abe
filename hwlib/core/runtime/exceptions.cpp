/*
 * Builds the exceptions' state and their what() texts: the version errors return fixed names and
 * keep details in getters, the others return a stored message.
 */
#include "core/runtime/exceptions.h"

namespace Morvak {

EInvalidVersion::EInvalidVersion(const Version& required, const Version& found)
    : m_required(required), m_found(found)
{
}

const char* EInvalidVersion::what() const noexcept
{
    return "EInvalidVersion";
}

EInvalidFirmwareVersion::EInvalidFirmwareVersion(const Version& required, const Version& found)
    : EInvalidVersion(required, found)
{
}

const char* EInvalidFirmwareVersion::what() const noexcept
{
    // A handler for the base class also gets this text, as what() is virtual.
    return "EInvalidFirmwareVersion";
}

FX2ResultError::FX2ResultError(std::string message) : m_message(std::move(message)) { }

const char* FX2ResultError::what() const noexcept
{
    // The pointer is valid only while this exception object lives.
    return m_message.c_str();
}

// Appending a null pointer to std::string is undefined, hence the substitution.
MorvakUSBStatusError::MorvakUSBStatusError(const char* statusText)
    : m_message(std::string("USB Error: ") + (statusText ? statusText : ""))
{
}

const char* MorvakUSBStatusError::what() const noexcept
{
    return m_message.c_str();
}

} // namespace Morvak
