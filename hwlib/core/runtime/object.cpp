#include "core/runtime/object.h"

namespace Morvak {

AbstractRefCountObject::~AbstractRefCountObject()
{
    m_destroyedSignal();
}

void AbstractRefCountObject::markRemoved()
{
    if (m_removed.exchange(true))
        return;
    m_removedSignal();
}

Object::~Object()
{
    m_destroyedSignal();
    std::vector<boost::signals2::connection> connections;
    {
        std::lock_guard lock(m_connectionsMutex);
        connections.swap(m_connections);
    }
    for (auto& c : connections)
        c.disconnect();
}

void Object::markRemoved()
{
    if (m_removed.exchange(true))
        return;
    m_removedSignal();
}

void Object::track(boost::signals2::connection connection)
{
    std::lock_guard lock(m_connectionsMutex);
    m_connections.push_back(std::move(connection));
}

EventObject::EventObject()
{
    // Connected first, so the host hears of the removal before the handle table's slot posts
    // the erasure of the handle.
    m_removedConnection = removed().connect([this] { emitEvent(Event::OBJECT_REMOVED, 0); });
}

EventObject::~EventObject() = default;

void EventObject::setEventCallback(Callback&& callback)
{
    std::lock_guard lock(m_callbackMutex);
    Callback old = std::move(m_callback);
    m_callback = std::move(callback);
    old = nullptr;
}

void EventObject::emitEvent(Event event, uint32_t value)
{
    std::lock_guard lock(m_callbackMutex);
    if (m_callback)
        m_callback(event, value);
}

} // namespace Morvak
