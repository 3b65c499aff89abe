// Exported functions that create demo devices and list the models they can be made of.
#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "core/runtime/status.h"
#include "devicelist/demoserialnumbers.h"
#include "devicelist/devicelist.h"
#include "drivers/demo/devicelistitem_demo.h"
#include "drivers/demo/models_demo.h"

#include "libmorvakhw.h"

using namespace Morvak;

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelist_create_demo_device(uint32_t productId)
{
    // The demo entry keeps a shared reference to the context, so the body takes the pin.
    return withContext(uint32_t {0}, [&](const ContextPin& context) -> uint32_t {
        const Demo::DemoModel* model = Demo::findDemoModel(productId);
        if (!model)
            return fail(Status::INVALID_PRODUCT_ID, uint32_t {0});
        try {
            // Success leaves the caller's previous status as it was.
            // The pool is handed with the library's lifetime: an entry that outlives the
            // library gives its number back to nothing.
            const std::shared_ptr<LibraryContext> owner = context.shared();
            const std::shared_ptr<DemoSerialNumbers> pool(owner, owner->getDemoSerialNumbers());
            return createDemoDevice(*owner->getDeviceList(), pool, *model)->getSerialNumber();
        } catch (const Demo::EDemoSerialNumbersExhausted& e) {
            setStatus(Status::UNSUCCESSFUL, e.what());
            return 0;
        }
    });
}

extern "C" MORVAK_HW_API const morvak_hw_demo_device_info* morvak_hw_devicelist_get_demo_device_info(void)
{
    return exportCall(static_cast<const morvak_hw_demo_device_info*>(nullptr), [] {
        setStatus(Status::SUCCESS);
        return Demo::demoDeviceInfoTable();
    });
}
