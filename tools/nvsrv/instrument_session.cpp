/*
 * Reads the parts of a description that are not tied to one instrument family: texts, identity and
 * the Verify twin. Each call goes straight to the library and keeps no state.
 */
#include "instrument_session.h"

namespace Nvsrv {

std::string libraryText(const std::function<uint32_t(char*, uint32_t)>& getter)
{
    const uint32_t length = getter(nullptr, 0);
    if (length == 0)
        return {};
    // One byte more than the text, leaving room for a terminator, which the resize below cuts off
    // again.
    std::string text(length + 1, '\0');
    getter(text.data(), length + 1);
    text.resize(length);
    return text;
}

Wire::Identity libraryIdentity(uint32_t handle)
{
    const uint32_t h = handle;
    const Wire::Names names = Wire::splitNames(
        libraryText([h](char* b, uint32_t n) { return morvak_hw_device_get_name(h, b, n); }),
        libraryText([h](char* b, uint32_t n) { return morvak_hw_device_get_name_short(h, b, n); }),
        libraryText([h](char* b, uint32_t n) { return morvak_hw_device_get_name_shortest(h, b, n); }));
    Wire::Identity identity;
    identity.serialNumber = morvak_hw_device_get_serial_number(h);
    identity.productId = morvak_hw_device_get_product_id(h);
    identity.name = names.name;
    identity.shortName = names.shortName;
    identity.nameSuffix = names.suffix;
    identity.calibrationDate = Wire::calibrationDateToWire(morvak_hw_device_get_calibration_date(h));
    return identity;
}

Wire::VerifyTwin libraryVerifyTwin(uint32_t handle, uint32_t stateLimit)
{
    Wire::VerifyTwin twin;
    twin.kind = ioValue<uint32_t>(handle, IO_VERIFY_KIND);
    twin.version = ioValue<uint32_t>(handle, IO_VERIFY_VERSION);
    uint32_t size = ioValue<uint32_t>(handle, IO_VERIFY_STATE_SIZE);
    // Checked before the resize, so a size reported by the instrument cannot force a large
    // allocation.
    if (size > stateLimit)
        return {};
    twin.state.resize(size);
    // size goes in as the buffer's room and comes back as the bytes written; a differing count
    // discards the whole twin. An empty state skips the read and keeps kind and version.
    if (size != 0
        && (!morvak_hw_object_io(handle, IO_VERIFY_STATE, nullptr, 0, twin.state.data(), &size)
            || size != twin.state.size()))
        return {};
    return twin;
}

} // namespace Nvsrv
