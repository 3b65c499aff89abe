// Opening a device-list entry whose oscilloscope streams only: the front object sees block
// measurements through the virtual block mode wrapper; an instrument with block mode is opened
// as it is.
#include "core/api/exportframe.h"
#include "core/devicelist/devicelist.h"
#include "core/runtime/librarycontext.h"
#include "fake_devicelistitem.h"
#include "fake_streaming_oscilloscope.h"
#include "hardware/virtual_block_mode.h"
#include "instruments/oscilloscope.h"
#include "libmorvakhw.h"

#include <gtest/gtest.h>

using namespace Morvak;

namespace {

class OpenStreamOnly : public ::testing::Test {
protected:
    void SetUp() override { morvak_hw_init(); }
    void TearDown() override { morvak_hw_fini(); }

    // Adds an entry over `hardware` and opens it as oscilloscope; returns the front object.
    std::shared_ptr<Oscilloscope> open(std::shared_ptr<AbstractHardwareOscilloscope> hardware)
    {
        {
            ContextPin context;
            context->getDeviceList()->add(
                makeObject<Morvak::Test::FakeHardwareDeviceListItem>(hardware, nullptr));
        }
        const uint32_t entry = morvak_hw_devicelist_get_item_by_index(morvak_hw_devicelist_get_count() - 1);
        m_handle = morvak_hw_devicelistitem_open_oscilloscope(entry);
        morvak_hw_object_close(entry);
        ContextPin context;
        return objectFromHandle<Oscilloscope>(context.get(), m_handle);
    }

    uint32_t m_handle = 0;
};

TEST_F(OpenStreamOnly, StreamOnlyInstrumentIsWrappedAndOffersBlockMode)
{
    auto fake = Fakes::FakeStreamingOscilloscope::create(2);
    ASSERT_EQ(fake->capabilities().measureModes, 1u);
    auto oscilloscope = open(fake);
    ASSERT_NE(oscilloscope, nullptr);
    auto wrapper = std::dynamic_pointer_cast<HardwareOscilloscopeVirtualBlockMode>(
        oscilloscope->oscilloscopeHardware());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_NE(oscilloscope->getMeasureModes() & 2u, 0u) << "block mode offered through the wrapper";
    morvak_hw_object_close(m_handle);
}

} // namespace
