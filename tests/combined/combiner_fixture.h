// The cable combiner over simulated QJ6 and QJ3 units: a device list on its own loop with the
// combiner connected, each unit listed through an entry that counts the forced opens (a
// combination's claim) and the closes that give them back.
#pragma once

#include "board_units.h"
#include "combined/devicelistitem_combined.h"
#include "combined/oscilloscopecombiner.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handoff.h"
#include "devicelist/devicelist.h"
#include "release_hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace CombinerTest {

using namespace Morvak;

class MemberEntry : public AbstractDeviceListItem {
public:
    explicit MemberEntry(std::shared_ptr<AbstractHardwareOscilloscope> scope) : AbstractDeviceListItem(true)
    {
        m_oscilloscope = std::move(scope);
        readHardwareInfo();
    }
    std::shared_ptr<AbstractHardwareOscilloscope> openOscilloscope(bool force) override
    {
        if (force) {
            ++forcedOpens;
            if (onClaim)
                onClaim();
        }
        return AbstractDeviceListItem::openOscilloscope(force);
    }
    // Run as a combination claims the entry (under the list mutex); set while no run is under way.
    std::function<void()> onClaim;
    std::atomic<int> forcedOpens {0};
    std::atomic<int> closes {0};
};

class CombinerUnits : public BoardUnitTest {
protected:
    void SetUp() override
    {
        BoardUnitTest::SetUp();
        setUsbSleeper([](std::chrono::microseconds) {});
        loop = std::make_unique<EventLoop>();
        list = std::make_unique<DeviceList>(*loop);
        list->deviceAdded().connect([this](uint32_t serial, uint32_t, ProductID) {
            std::lock_guard lock(addedMutex);
            added.push_back(serial);
        });
        combiner = std::make_unique<OscilloscopeCombiner>(list.get());
        loop->start();
    }
    void TearDown() override
    {
        // The combiner goes while no notice can run; entries and units before the bus.
        loop->stop();
        combiner.reset();
        list->clear();
        entries.clear();
        for (auto& unit : units)
            Testing::releaseHardware(unit);
        joinHandOffs();
        list.reset();
        loop.reset();
        setUsbSleeper({});
        BoardUnitTest::TearDown();
    }

    // Plugs and opens a unit and lists it; the list's notice runs a detection on the loop.
    std::shared_ptr<MemberEntry> listUnit(const std::string& family, uint32_t serial)
    {
        units.push_back(openUnit(family, serial));
        EXPECT_NE(units.back(), nullptr);
        auto entry = makeObject<MemberEntry>(units.back());
        entry->canOpenChanged().connect([raw = entry.get()](const AbstractDeviceListItem&, DeviceType) {
            if (!raw->isOscilloscopeOpened())
                ++raw->closes;
        });
        entries.push_back(entry);
        list->add(entry);
        return entry;
    }

    // Runs everything the loop has queued, and what that queues, a few levels deep.
    void settle()
    {
        for (int pass = 0; pass < 4; ++pass) {
            std::promise<void> done;
            loop->post([&] { done.set_value(); });
            done.get_future().wait();
        }
    }

    // The combined entries listed now, in list order.
    std::vector<std::shared_ptr<DeviceListItemCombinedOscilloscope>> combinedEntries()
    {
        std::vector<std::shared_ptr<DeviceListItemCombinedOscilloscope>> out;
        DeviceList::Lock lock(*list);
        for (const auto& item : list->items(lock))
            if (auto combined = std::dynamic_pointer_cast<DeviceListItemCombinedOscilloscope>(item))
                out.push_back(combined);
        return out;
    }
    static std::vector<uint32_t> serialsOf(const DeviceListItemCombinedOscilloscope& entry)
    {
        return *entry.getContainedSerialNumbers();
    }
    bool wasAdded(uint32_t serial)
    {
        std::lock_guard lock(addedMutex);
        return std::find(added.begin(), added.end(), serial) != added.end();
    }

    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<DeviceList> list;
    std::unique_ptr<OscilloscopeCombiner> combiner;
    std::vector<std::shared_ptr<AbstractHardwareOscilloscope>> units;
    std::vector<std::shared_ptr<MemberEntry>> entries;
    std::mutex addedMutex;
    std::vector<uint32_t> added;
};

} // namespace CombinerTest
