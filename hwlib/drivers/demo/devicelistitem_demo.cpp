/*
 * Creates a demo instrument and its list entry: a serial number is taken from the pool, an
 * identity is composed from the model, the simulated hardware is built with it, and the finished
 * entry joins the device list. The duty to return the number passes from a scoped claim to the
 * entry's destroyed signal, so exactly one of them holds it at a time.
 */
#include "drivers/demo/devicelistitem_demo.h"

#include "devicelist/demoserialnumbers.h"
#include "devicelist/devicelist.h"
#include "drivers/demo/hardware_generator_demo.h"
#include "drivers/demo/hardware_oscilloscope_demo.h"
#include "drivers/demo/models_demo.h"

#include <string>
#include <utility>

namespace Morvak::Demo {

DeviceListItemDemo::DeviceListItemDemo(std::shared_ptr<HardwareOscilloscopeDemo>&& oscilloscope,
                                       std::shared_ptr<HardwareGeneratorDemo>&& generator)
    : AbstractDeviceListItem(true)
{
    m_oscilloscope = std::move(oscilloscope);
    m_generator = std::move(generator);
    // Comes after the two assignments, because it reads from the hardware they store.
    readHardwareInfo();
}

namespace {

// Gives a taken serial number back unless the entry that carries it took over the release.
class SerialNumberClaim {
public:
    SerialNumberClaim(DemoSerialNumbers& pool, uint32_t serialNumber)
        : m_pool(&pool), m_serialNumber(serialNumber)
    {
    }
    // Two claims on one number would release it twice, so copying is ruled out.
    SerialNumberClaim(const SerialNumberClaim&) = delete;
    SerialNumberClaim& operator=(const SerialNumberClaim&) = delete;
    ~SerialNumberClaim()
    {
        if (m_pool)
            m_pool->release(m_serialNumber);
    }
    void handOver() { m_pool = nullptr; }

private:
    DemoSerialNumbers* m_pool;
    uint32_t m_serialNumber;
};

HardwareInfo demoInfo(const DemoModel& model, uint32_t serialNumber)
{
    return HardwareInfo(serialNumber, model.productId, DEMO_EXTRA_VALUE,
                        std::string("Demo ") + model.modelName, std::string("DI ") + model.modelShortName,
                        std::string(model.nameSuffix));
}

} // namespace

std::shared_ptr<DeviceListItemDemo> createDemoDevice(DeviceList& list,
                                                     const std::shared_ptr<DemoSerialNumbers>& serialNumbers,
                                                     const DemoModel& model)
{
    DemoSerialNumbers& pool = *serialNumbers;
    const uint32_t serialNumber = pool.allocate();
    // 0 means that no number was free. The throw comes before the claim exists, as there is
    // nothing to give back.
    if (serialNumber == 0)
        throw EDemoSerialNumbersExhausted();
    SerialNumberClaim claim(pool, serialNumber);

    const HardwareInfo info = demoInfo(model, serialNumber);
    std::shared_ptr<HardwareGeneratorDemo> generator;
    if (model.hasGenerator())
        generator = makeHardware<HardwareGeneratorDemo>(info, model.generatorBuilder,
                                                        model.generatorVerifyCreator, model.battery);
    auto oscilloscope = makeHardware<HardwareOscilloscopeDemo>(
        info, model.channelCount, model.builder, model.verifyCreator, model.oscilloscopeFlags());
    auto item = makeObject<DeviceListItemDemo>(std::move(oscilloscope), std::move(generator));

    // The number goes back when the entry object goes, if the pool is still there then.
    std::weak_ptr<DemoSerialNumbers> weakPool = serialNumbers;
    // The slot holds the number by value and no pointer to the item, so it does not keep the item
    // alive.
    item->destroyed().connect([weakPool, serialNumber] {
        if (auto alive = weakPool.lock())
            alive->release(serialNumber);
    });
    // Done only once the slot is connected: an earlier hand-over would lose the number if
    // connecting threw.
    claim.handOver();

    list.add(item);
    return item;
}

} // namespace Morvak::Demo
