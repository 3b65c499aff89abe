/*
 * Lets C test programs drive generators built on fake hardware through ordinary library handles.
 * The opener enters a generator in the handle table. The other entry points resolve the handle
 * back to its fake, and do nothing or answer 0 when it leads to none.
 */
#include "fake_generator_handle.h"

#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "core/runtime/handlelist.h"
#include "fake_hardware.h"
#include "instruments/generator.h"

#include <algorithm>
#include <string>

using namespace Morvak;

namespace {

std::shared_ptr<Fakes::FakeHardwareGenerator> fakeOf(uint32_t handle)
{
    ContextPin context;
    auto generator = objectFromHandle<Generator>(context.get(), handle);
    if (!generator)
        return nullptr;
    // Null as well for a generator whose hardware is not the fake.
    return std::dynamic_pointer_cast<Fakes::FakeHardwareGenerator>(generator->hardware());
}

} // namespace

extern "C" uint32_t morvak_test_open_fake_generator(uint32_t signalTypes)
{
    ContextPin context;
    if (!context)
        return 0;
    GeneratorCapabilities capabilities = Fakes::fakeGeneratorCapabilities();
    capabilities.signalTypes = signalTypes;
    auto generator = Generator::create(Fakes::FakeHardwareGenerator::create(capabilities));
    return context->getHandleList()->add(generator);
}

extern "C" void morvak_test_fake_generator_set_controllable(uint32_t handle, uint8_t controllable)
{
    if (auto fake = fakeOf(handle)) {
        fake->changeControllable(controllable != 0);
        // changeControllable only posts a task, so without this wait the caller could still see
        // the old flag.
        fake->waitForEventLoop();
    }
}

extern "C" void morvak_test_fake_generator_set_status(uint32_t handle, uint32_t status)
{
    if (auto fake = fakeOf(handle))
        fake->setStatus(status);
}

extern "C" uint32_t morvak_test_fake_generator_call_count(uint32_t handle, const char* name)
{
    auto fake = fakeOf(handle);
    if (!fake)
        return 0;
    // A count of 0 also stands for an unknown handle; name must not be null.
    const auto names = fake->callNames();
    return uint32_t(std::count(names.begin(), names.end(), std::string(name)));
}
