// A running event loop with a device list over it, and a recorder of the list's signals.
#pragma once

#include "core/runtime/eventloop.h"
#include "devicelist/devicelist.h"

#include "fake_devicelistitem.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace Morvak::Test {

class DeviceListFixture : public ::testing::Test {
protected:
    DeviceListFixture()
    {
        list.changed().connect([this] { log.push_back("changed"); });
        list.deviceAdded().connect([this](uint32_t serial, uint32_t, ProductID) {
            log.push_back("added " + std::to_string(serial));
        });
        list.deviceRemoved().connect([this](uint32_t serial, uint32_t types, ProductID productId) {
            log.push_back("removed " + std::to_string(serial) + " " + std::to_string(types) + " "
                          + std::to_string(productId));
        });
        list.canOpenChanged().connect([this](uint32_t serial, DeviceType type) {
            log.push_back("canopen " + std::to_string(serial) + " " + std::to_string(static_cast<int>(type)));
        });
        loop.start();
    }

    ~DeviceListFixture() override { loop.stop(); }

    // Runs everything posted so far (and what those tasks post, one level deep).
    void sync()
    {
        for (int pass = 0; pass < 2; ++pass) {
            std::promise<void> done;
            loop.post([&] { done.set_value(); });
            done.get_future().wait();
        }
    }

    // The signals recorded so far; touched by the loop thread only between syncs.
    std::vector<std::string> takeLog()
    {
        sync();
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }

    EventLoop loop;
    DeviceList list {loop};
    std::vector<std::string> log;
};

using Log = std::vector<std::string>;

} // namespace Morvak::Test
