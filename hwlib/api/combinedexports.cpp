// Exported creation of combined instruments from opened oscilloscopes.
#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "api/opendevicelistitem.h"
#include "combined/create_combined.h"
#include "instruments/oscilloscope.h"

#include "libmorvakhw.h"

#include <memory>
#include <vector>

using namespace Morvak;

namespace {

// Resolves the handles (each an oscilloscope) and creates the entry; empty with the status set.
std::shared_ptr<DeviceListItemCombinedOscilloscope> create(LibraryContext& context, const uint32_t* handles,
                                                           uint32_t count, DeviceType* openType)
{
    if (handles == nullptr || count < 2) {
        setStatus(Status::INVALID_VALUE);
        return nullptr;
    }
    // No reservation by the host's count: the array is read only as far as its handles are good.
    std::vector<std::shared_ptr<AbstractHardwareOscilloscope>> hardware;
    for (uint32_t i = 0; i < count; ++i) {
        const auto oscilloscope = objectFromHandle<Oscilloscope>(&context, handles[i]);
        if (!oscilloscope)
            return nullptr; // INVALID_HANDLE
        hardware.push_back(oscilloscope->oscilloscopeHardware());
    }
    setStatus(Status::SUCCESS);
    return createCombinedDevice(*context.getDeviceList(), hardware, openType);
}

} // namespace

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelist_create_combined_device(const uint32_t* handles,
                                                                              uint32_t count)
{
    return withContext(uint32_t {0}, [&](LibraryContext& context) -> uint32_t {
        const auto item = create(context, handles, count, nullptr);
        return item ? item->getSerialNumber() : 0;
    });
}

extern "C" MORVAK_HW_API uint32_t
morvak_hw_devicelist_create_and_open_combined_device(const uint32_t* handles, uint32_t count)
{
    return withContext(uint32_t {0}, [&](LibraryContext& context) -> uint32_t {
        DeviceType type = DeviceType::OSCILLOSCOPE;
        const auto item = create(context, handles, count, &type);
        return item ? openDeviceListItem(item, type, false) : 0;
    });
}
