#include "core/runtime/handlelist.h"

#include "core/runtime/eventloop.h"

#include <optional>
#include <vector>

namespace Morvak {

HandleList::HandleList(EventLoop& loop) : m_gate(std::make_shared<Gate>())
{
    MutexLock lock(m_gate->mutex);
    m_gate->loop = &loop;
}

HandleList::~HandleList()
{
    {
        MutexLock lock(m_gate->mutex);
        m_gate->loop = nullptr;
    }
    std::map<uint32_t, Entry> entries;
    {
        WriterLock lock(m_mutex);
        entries.swap(m_entries);
    }
    // Destroyed here, outside the lock: disconnects and releases every object.
}

uint32_t HandleList::add(const std::shared_ptr<AbstractRefCountObject>& object)
{
    if (!object)
        return 0;
    WriterLock lock(m_mutex);
    for (auto& [handle, entry] : m_entries) {
        if (entry.object == object) {
            ++entry.openCount;
            return handle;
        }
    }
    uint32_t handle;
    do {
        handle = m_next++;
    } while (handle == 0 || m_entries.count(handle) != 0);

    Entry entry;
    entry.object = object;
    // The slot runs on whichever thread removes the object; it only posts, so it never
    // takes the table's lock there. The object's address makes sure the erasure meets the
    // same entry even if the handle value was closed and given out again meanwhile.
    const AbstractRefCountObject* raw = object.get();
    entry.removedConnection = object->removed().connect([this, gate = m_gate, handle, raw] {
        MutexLock lock(gate->mutex);
        if (gate->loop)
            gate->loop->post([this, handle, raw] { erase(handle, raw); });
    });
    m_entries.emplace(handle, std::move(entry));
    return handle;
}

std::shared_ptr<AbstractRefCountObject> HandleList::get(uint32_t handle) const
{
    if (handle == 0)
        return {};
    ReaderLock lock(m_mutex);
    auto it = m_entries.find(handle);
    if (it == m_entries.end())
        return {};
    return it->second.object;
}

bool HandleList::close(uint32_t handle)
{
    std::shared_ptr<AbstractRefCountObject> gone;
    // The object's destructor, if this was its last reference, runs outside the lock.
    return close(handle, gone);
}

bool HandleList::close(uint32_t handle, std::shared_ptr<AbstractRefCountObject>& gone)
{
    gone.reset();
    if (handle == 0)
        return false;
    std::optional<Entry> unlinked;
    {
        WriterLock lock(m_mutex);
        auto it = m_entries.find(handle);
        if (it == m_entries.end())
            return false;
        if (--it->second.openCount == 0) {
            unlinked.emplace(std::move(it->second));
            m_entries.erase(it);
        }
    }
    if (unlinked)
        gone = std::move(unlinked->object);
    return true;
}

void HandleList::erase(uint32_t handle, const AbstractRefCountObject* object)
{
    std::optional<Entry> unlinked;
    {
        WriterLock lock(m_mutex);
        auto it = m_entries.find(handle);
        if (it == m_entries.end() || it->second.object.get() != object)
            return;
        unlinked.emplace(std::move(it->second));
        m_entries.erase(it);
    }
    // Released after unlocking: the object's destructor may reach a host callback or wait
    // for an instrument thread that is itself waiting for this table.
}

bool HandleList::contains(const AbstractRefCountObject& object) const
{
    ReaderLock lock(m_mutex);
    for (const auto& [handle, entry] : m_entries)
        if (entry.object.get() == &object)
            return true;
    return false;
}

std::size_t HandleList::size() const
{
    ReaderLock lock(m_mutex);
    return m_entries.size();
}

void HandleList::setNextHandle(uint32_t next)
{
    WriterLock lock(m_mutex);
    m_next = next;
}

} // namespace Morvak
