// Releasing an instrument object at the end of a test so that its destruction has finished, and
// its hand-off thread is joined, before the simulated bus goes and before the process ends.
#pragma once

#include "core/runtime/handoff.h"
#include "eventually.h"

#include <chrono>
#include <memory>
#include <thread>

namespace Morvak::Testing {

// A task of the instrument's own loop (a device event being handled) may hold the last
// reference, so dropping ours does not destroy the object yet; when that task drops it, the
// destruction goes to a hand-off thread. Waits for the last reference to go, then joins: the
// short pause covers the few instructions between the count reaching zero and the hand-off
// being recorded.
template <class T>
void releaseHardware(std::shared_ptr<T>& hardware)
{
    const std::weak_ptr<T> weak = hardware;
    hardware.reset();
    eventually([&] { return weak.expired(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    joinHandOffs();
}

} // namespace Morvak::Testing
