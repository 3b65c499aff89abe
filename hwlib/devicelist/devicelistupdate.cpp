#include "devicelist/devicelistupdate.h"

#include "devicelist/devicelist.h"

#include <chrono>
#include <thread>

namespace Morvak {

namespace {

void sleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Switches USB hot-plug detection on for the refresh and restores it on every way out.
class HotplugOn {
public:
    explicit HotplugOn(DeviceList& list) : m_list(list), m_was(list.getUsbHotplugDetectEnabled())
    {
        if (!m_was)
            m_list.setUsbHotplugDetectEnabled(true);
    }
    HotplugOn(const HotplugOn&) = delete;
    HotplugOn& operator=(const HotplugOn&) = delete;
    ~HotplugOn()
    {
        if (!m_was)
            m_list.setUsbHotplugDetectEnabled(false);
    }

private:
    DeviceList& m_list;
    bool m_was;
};

} // namespace

DeviceListUpdateTiming& deviceListUpdateTiming()
{
    static DeviceListUpdateTiming timing;
    return timing;
}

void updateDeviceList(DeviceList& list, DeviceListUpdateSources& sources)
{
    const DeviceListUpdateTiming timing = deviceListUpdateTiming();
    DeviceList::Update update(list);
    HotplugOn hotplug(list);

    // Instruments that restart after their firmware load may come back while the rescan is
    // still running; count every addition from here on, except the rescan's own.
    const uint64_t addsBefore = list.addCount();
    const uint64_t ownAddsBefore = DeviceList::addsOnThisThread();
    const uint32_t restarting = sources.rescanUsb();
    const uint64_t ownAdds = DeviceList::addsOnThisThread() - ownAddsBefore;

    if (sources.networkAutoDetectEnabled()) {
        sleepSeconds(timing.networkStepSeconds);
        for (int round = 0; round < timing.networkRounds && sources.networkServerConnecting(); ++round)
            sleepSeconds(timing.networkStepSeconds);
    }

    if (restarting != 0) {
        // One limit for both waits: the additions, then the creations still under way.
        const auto deadline = std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timing.usbReturnSeconds));
        list.waitForAdds(restarting, timing.usbReturnSeconds, addsBefore + ownAdds);
        sources.waitForUsbCreations(deadline);
    }

    sources.updateCombiner();
}

} // namespace Morvak
