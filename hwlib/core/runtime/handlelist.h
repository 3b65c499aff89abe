// The table from the 32-bit handles of the C interface to the objects they name.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "core/runtime/object.h"
#include "core/runtime/shardedmutex.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <map>
#include <memory>

namespace Morvak {

class EventLoop;

class HandleList {
public:
    // Erasures of handles whose objects were removed run as tasks on `loop`.
    explicit HandleList(EventLoop& loop);
    // Releases the object of every remaining handle.
    ~HandleList();
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    // The object's handle: its existing one with the open count raised, else a new one
    // (consecutive, skipping 0 and handles in use). 0 for a null object.
    uint32_t add(const std::shared_ptr<AbstractRefCountObject>& object) EXCLUDES(m_mutex);
    // The object named by the handle, or empty. Readers on different threads do not contend.
    std::shared_ptr<AbstractRefCountObject> get(uint32_t handle) const EXCLUDES(m_mutex);
    // Lowers the open count; the handle goes when it reaches 0. False for unknown handles.
    bool close(uint32_t handle) EXCLUDES(m_mutex);
    // The same, handing out in `gone` the object whose handle went by this close (else empty),
    // so that the caller releases it, and learns which object it was without looking the handle
    // up again (another thread may meanwhile have given the number to a new object).
    bool close(uint32_t handle, std::shared_ptr<AbstractRefCountObject>& gone) EXCLUDES(m_mutex);

    // True while some handle names the object.
    bool contains(const AbstractRefCountObject& object) const EXCLUDES(m_mutex);

    std::size_t size() const EXCLUDES(m_mutex);
    // Test seam: the next handle value to try.
    void setNextHandle(uint32_t next) EXCLUDES(m_mutex);

private:
    struct Entry {
        uint64_t openCount = 1;
        std::shared_ptr<AbstractRefCountObject> object;
        boost::signals2::scoped_connection removedConnection;
    };

    void erase(uint32_t handle, const AbstractRefCountObject* object) EXCLUDES(m_mutex);

    // What a removal slot reaches the table through. A slot may already be running on the
    // remover's thread when the table goes (a closed instrument still delivering its removal
    // during fini): the destructor closes the gate under its mutex, so it waits for a post in
    // progress, and no later post reaches the loop or the table.
    struct Gate {
        Mutex mutex;
        EventLoop* loop GUARDED_BY(mutex);
    };

    std::shared_ptr<Gate> m_gate;
    mutable ShardedSharedMutex m_mutex;
    uint32_t m_next GUARDED_BY(m_mutex) = 1;
    std::map<uint32_t, Entry> m_entries GUARDED_BY(m_mutex);
};

} // namespace Morvak
