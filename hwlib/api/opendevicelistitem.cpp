#include "api/opendevicelistitem.h"

#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "core/runtime/handlelist.h"
#include "core/runtime/hostcallback.h"
#include "hardware/virtual_block_mode.h"
#include "instruments/generator.h"
#include "instruments/oscilloscope.h"
#include "network/hardware_nvsrv.h"
#include "network/wire/status.h"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace Morvak {

namespace {

int32_t itemErrorStatus(const AbstractDeviceListItem& item, int32_t noneStatus)
{
    const auto kind = item.getErrorKind();
    if (kind == AbstractDeviceListItem::ErrorKind::NONE)
        return noneStatus;
    return errorKindToStatus(static_cast<uint32_t>(kind), item.getErrorCode());
}

// Lowers the entry's open count when the front object goes; the entry is held only weakly, so
// a destroyed entry is never called.
void closeWhenDestroyed(AbstractRefCountObject& front, const std::shared_ptr<AbstractDeviceListItem>& item,
                        DeviceType type)
{
    std::weak_ptr<AbstractDeviceListItem> weak = item;
    front.destroyed().connect([weak, type] {
        if (auto entry = weak.lock())
            entry->setClosed(type);
    });
}

// A front object whose last handle the host closed goes when the event delivery it may still be
// in ends (a tracked slot or its host callback holds it for that call), and its entry counts the
// open until then. An open refused while the entry's front objects are in no handle waits for
// them, a bounded time, and never inside a host callback (the delivery could be the caller's
// own). It stops waiting when one turns out to be in use: named by a handle (also one an open on
// another thread is just adding), or an open not made here. True only when a holder seen before
// the refused open (`heldBefore`) or during the wait has gone and the entry is closed now: an open
// that failed for any other reason (a server that never answers, say) is not tried again, so it
// costs one request's time-out and not two.
bool waitForClosingHolder(const ContextPin& context, const AbstractDeviceListItem& item, DeviceType type,
                          bool heldBefore)
{
    constexpr std::chrono::milliseconds CLOSING_WAIT {2000};
    constexpr std::chrono::milliseconds LOOK_AGAIN {10};
    if (hostCallbackDepth() != 0)
        return false;
    bool holderSeen = heldBefore;
    const auto deadline = std::chrono::steady_clock::now() + CLOSING_WAIT;
    for (;;) {
        {
            const auto holders = item.openHolders(type);
            if (!holders)
                return holderSeen && !item.isOpened(type);
            holderSeen = true;
            for (const auto& holder : *holders)
                if (holder && context->getHandleList()->contains(*holder))
                    return false;
        } // when one of these was the last reference, the entry closes here
        if (item.waitUntilClosed(type, LOOK_AGAIN))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

uint32_t openUnguarded(const ContextPin& context, const std::shared_ptr<AbstractDeviceListItem>& item,
                       DeviceType type, bool force)
{
    std::shared_ptr<AbstractRefCountObject> front;
    switch (type) {
    case DeviceType::GENERATOR: {
        const bool heldBefore = item->openHolders(type).has_value();
        auto hardware = item->openGenerator();
        if (!hardware && waitForClosingHolder(context, *item, type, heldBefore))
            hardware = item->openGenerator();
        if (!hardware)
            break;
        // Undoes the count when the front object cannot be built.
        AbstractDeviceListItem::OpenGuard guard(*item, type);
        const std::shared_ptr<AbstractHardwareNVSRV> remote
            = std::dynamic_pointer_cast<AbstractHardwareNVSRV>(hardware);
        auto generator = Generator::create(std::move(hardware));
        closeWhenDestroyed(*generator, item, type);
        item->setOpenHolder(type, generator);
        if (remote)
            remote->countFront(*generator);
        guard.release();
        front = std::move(generator);
        break;
    }
    case DeviceType::OSCILLOSCOPE: {
        const bool heldBefore = item->openHolders(type).has_value();
        auto hardware = item->openOscilloscope(force);
        if (!hardware && waitForClosingHolder(context, *item, type, heldBefore))
            hardware = item->openOscilloscope(force);
        if (!hardware)
            break;
        AbstractDeviceListItem::OpenGuard guard(*item, type);
        const std::shared_ptr<AbstractHardwareNVSRV> remote
            = std::dynamic_pointer_cast<AbstractHardwareNVSRV>(hardware);
        // A stream-only instrument gets block measurements with software triggers.
        auto oscilloscope = Oscilloscope::create(wrapStreamOnlyOscilloscope(std::move(hardware)), force);
        closeWhenDestroyed(*oscilloscope, item, type);
        item->setOpenHolder(type, oscilloscope);
        if (remote)
            remote->countFront(*oscilloscope);
        guard.release();
        front = std::move(oscilloscope);
        break;
    }
    default:
        throw std::runtime_error("Should not happen!");
    }
    if (!front) {
        setStatus(itemErrorStatus(*item, Status::UNSUCCESSFUL));
        return 0;
    }
    const uint32_t handle = context->getHandleList()->add(front);
    // The table holds the object now; when adding failed, dropping ours closes the entry again
    // outside any lock.
    front.reset();
    setStatus(handle ? Status::SUCCESS : Status::UNSUCCESSFUL);
    return handle;
}

} // namespace

uint32_t openDeviceListItem(const std::shared_ptr<AbstractDeviceListItem>& item, DeviceType type, bool force)
{
    ContextPin context;
    if (!context) {
        setStatus(Status::LIBRARY_NOT_INITIALIZED);
        return 0;
    }
    if (!item) {
        setStatus(Status::INVALID_VALUE);
        return 0;
    }
    // An entry without the type: INVALID_VALUE, except that a combined entry whose combination
    // refused its members says so.
    if (!item->hasType(type)) {
        setStatus(item->getErrorKind() == AbstractDeviceListItem::ErrorKind::INVALID_QJ63_COMBINED_DEVICE
                      ? Status::INVALID_QJ63_COMBINED_DEVICE
                      : Status::INVALID_VALUE);
        return 0;
    }
    try {
        return openUnguarded(context, item, type, force);
    } catch (const AbstractDeviceListItem::Error& e) {
        setStatus(errorKindToStatus(static_cast<uint32_t>(e.kind()), e.code()));
    } catch (const NVLP::ErrorException& e) {
        // A server that refused to open its device (5: the device is gone).
        setStatus(networkErrorToStatus(e.errorCode()));
    } catch (...) {
        setStatus(Status::UNSUCCESSFUL);
    }
    return 0;
}

} // namespace Morvak
