#include "core/runtime/object.h"

namespace Morvak {

void Removable::markRemoved()
{
    if (m_removed.exchange(true))
        return;
    emitRemoved();
}

void Removable::emitRemoved()
{
    // A slot's tracked owner may hold the last reference to an instrument whose handle a host
    // callback closed during this emission; that reference goes when the emission ends, and its
    // release can still stop the instrument through the stand-ins. Counted like an event
    // delivery, so that the last fini waits for it instead of returning into process exit.
    const HostCallbackDelivery delivery;
    m_removedSignal();
}

AbstractRefCountObject::~AbstractRefCountObject()
{
    emitDestroyed();
}

Object::~Object()
{
    emitDestroyed();
    std::vector<boost::signals2::connection> connections;
    {
        MutexLock lock(m_connectionsMutex);
        connections.swap(m_connections);
    }
    for (auto& c : connections)
        c.disconnect();
}

void Object::track(boost::signals2::connection connection)
{
    MutexLock lock(m_connectionsMutex);
    m_connections.push_back(std::move(connection));
}

void EventObject::connectSlots()
{
    AbstractRefCountObject::connectSlots();
    // Connected first, so the host hears of the removal before the handle table's slot posts
    // the erasure of the handle.
    m_removedConnection
        = connectTracked(removed(), weak_from_this(), [this] { emitEvent(Event::OBJECT_REMOVED, 0); });
}

EventObject::~EventObject() = default;

void EventObject::setEventCallback(Callback&& callback)
{
    m_callback.set(std::move(callback));
}

void EventObject::emitEvent(Event event, uint32_t value)
{
    // Counted until the object is released below, so that the last fini waits for this call
    // and then joins whatever the release hands off.
    const HostCallbackDelivery delivery;
    // The host may close the last handle from inside its callback; the object then goes
    // when this reference does, after the call.
    const std::shared_ptr<AbstractRefCountObject> self = weak_from_this().lock();
    m_callback.call(event, value);
}

} // namespace Morvak
