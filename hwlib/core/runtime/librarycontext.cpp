#include "core/runtime/librarycontext.h"

#include "combined/oscilloscopecombiner.h"
#include "core/devicelist/demoserialnumbers.h"
#include "core/devicelist/devicelist.h"
#include "core/devicelist/devicelistcallbacks.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handlelist.h"
#include "core/runtime/shardedmutex.h"
#include "network/networkserverscallbacks.h"
#include "network/nvlpmanager.h"
#include "usb/devicelistusb.h"

#include "morvak_core.h"
#include "morvak_m.h"
#include "morvak_nw.h"
#include "morvak_tp.h"
#include "morvak_usb.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Morvak {

OutsideLibraries::OutsideLibraries()
{
    morvak_core_init();
    morvak_usb_init();
    morvak_nw_init();
    morvak_m_init();
    morvak_tp_init();
}

OutsideLibraries::~OutsideLibraries()
{
    morvak_tp_fini();
    morvak_m_fini();
    morvak_nw_fini();
    morvak_usb_fini();
    morvak_core_fini();
}

namespace {
std::atomic<int> g_failConstructionAt {0};
} // namespace

void LibraryContext::failConstructionAt(int member)
{
    g_failConstructionAt.store(member);
}

void LibraryContext::failIfAsked(int member)
{
    if (g_failConstructionAt.load() == member)
        throw std::runtime_error("library context construction failed (test)");
}

LibraryContext::LibraryContext()
{
    // Members are declared in construction order, so a throw destroys what was built in
    // reverse order, the outside libraries last.
    failIfAsked(1);
    m_outsideLibraries = own(new OutsideLibraries);
    failIfAsked(2);
    m_eventLoop = own(new EventLoop);
    failIfAsked(3);
    m_demoSerialNumbers = own(new DemoSerialNumbers);
    failIfAsked(4);
    m_deviceList = own(new DeviceList(*m_eventLoop));
    failIfAsked(5);
    m_combiner = own(new OscilloscopeCombiner(m_deviceList.get()));
    failIfAsked(6);
    m_usbDeviceWatcher = own(new DeviceListUSB(m_deviceList.get()));
    failIfAsked(7);
    m_nvlpManager = own(new NVLPManager(m_deviceList.get()));
    failIfAsked(8);
    m_handleList = own(new HandleList(*m_eventLoop));
    failIfAsked(9);
    m_deviceListCallbacks = own(new DeviceListCallbacks(*m_deviceList));
    failIfAsked(10);
    m_serverCallbacks = own(new NetworkServersCallbacks(*m_handleList, m_nvlpManager->servers()));
    failIfAsked(11);
    m_eventLoop->start();
}

LibraryContext::~LibraryContext()
{
    // Tasks queued before this still run; tasks that the teardown below posts never do.
    try {
        m_eventLoop->stop();
    } catch (...) {
    }
    m_serverCallbacks.reset();
    m_deviceListCallbacks.reset();
    m_handleList.reset();
    m_nvlpManager.reset();
    m_usbDeviceWatcher.reset();
    m_combiner.reset();
    m_deviceList.reset();
    m_demoSerialNumbers.reset();
    m_eventLoop.reset();
    m_outsideLibraries.reset();
}

namespace {

// Threads that destroy contexts whose last reference went on their own event-loop thread.
// They are joined before the library's statics go, so no teardown outlives the library.
std::mutex g_handOffMutex;
std::vector<std::thread> g_handOffs;

void joinHandOffs()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(g_handOffMutex);
        threads.swap(g_handOffs);
    }
    for (auto& t : threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
    }
}

} // namespace

void LibraryContext::waitForHandedOffDestructions()
{
    joinHandOffs();
}

std::shared_ptr<LibraryContext> LibraryContext::create()
{
    return std::shared_ptr<LibraryContext>(new LibraryContext, [](LibraryContext* context) {
        // Destruction joins the event-loop thread; on that very thread it is handed on.
        const EventLoop* loop = context->getEventLoop();
        if (loop && loop->threadId() == std::this_thread::get_id()) {
            try {
                std::lock_guard lock(g_handOffMutex);
                g_handOffs.emplace_back([context] { delete context; });
            } catch (...) {
                // No thread to hand it to: leaking is the only thing that neither
                // deadlocks nor ends the process.
            }
            return;
        }
        delete context;
    });
}

// ---- the global context ----
//
// The context is published as a record that carries the global reference and one pin counter
// per reader shard. An exported call pins the record by counting itself in on its own
// shard, so calls on different threads touch no common cache line. Dropping the context
// (the last fini) unpublishes the record under the writer side of the guard, sums the pins
// and, when calls are still in flight, leaves the reference in the record for the last of
// them to release.

struct ContextRecord {
    struct alignas(64) Pins {
        std::atomic<int64_t> count {0};
    };
    std::shared_ptr<LibraryContext> context;
    std::array<Pins, READER_SHARDS> pins;
    bool retired = false; // written under the writer side of the guard
    std::atomic<int64_t> remaining {0};
};

namespace {

std::mutex g_initMutex;
std::atomic<int64_t> g_initCount {0};
ShardedSharedMutex g_guard;
ContextRecord* g_current = nullptr; // guarded by g_guard

// Unpublishes the current record; returns the reference to release when no call holds it.
std::shared_ptr<LibraryContext> unpublish()
{
    std::shared_ptr<LibraryContext> released;
    ContextRecord* unused = nullptr;
    {
        std::unique_lock lock(g_guard);
        ContextRecord* record = g_current;
        g_current = nullptr;
        if (record) {
            int64_t total = 0;
            for (const auto& pins : record->pins)
                total += pins.count.load(std::memory_order_relaxed);
            if (total == 0) {
                released = std::move(record->context);
                unused = record;
            } else {
                record->retired = true;
                record->remaining.store(total);
            }
        }
    }
    delete unused;
    return released;
}

// Runs when the library is unloaded (or the process ends), before the statics above go:
// a host that never called morvak_hw_fini still gets the context torn down.
struct DropAtUnload {
    ~DropAtUnload()
    {
        unpublish().reset();
        joinHandOffs();
    }
} g_dropAtUnload;

} // namespace

ContextPin::ContextPin()
{
    std::shared_lock lock(g_guard);
    if (ContextRecord* record = g_current) {
        record->pins[readerShard()].count.fetch_add(1, std::memory_order_relaxed);
        m_record = record;
        m_context = record->context.get();
    }
}

ContextPin::~ContextPin()
{
    if (!m_record)
        return;
    std::shared_ptr<LibraryContext> last;
    ContextRecord* finished = nullptr;
    {
        std::shared_lock lock(g_guard);
        m_record->pins[readerShard()].count.fetch_sub(1, std::memory_order_relaxed);
        if (m_record->retired && m_record->remaining.fetch_sub(1) == 1) {
            last = std::move(m_record->context);
            finished = m_record;
        }
    }
    delete finished;
    // `last` goes here, outside the guard: this thread destroys the context when it held the
    // final reference.
}

std::shared_ptr<LibraryContext> ContextPin::shared() const
{
    return m_record ? m_record->context : nullptr;
}

std::shared_ptr<LibraryContext> getLibraryContext()
{
    ContextPin pin;
    return pin.shared();
}

void libraryInit()
{
    std::lock_guard lock(g_initMutex);
    if (g_initCount.load() == 0) {
        // Built before the count is raised: a failed first init leaves the count at 0, so
        // the next init tries again.
        auto record = std::make_unique<ContextRecord>();
        record->context = LibraryContext::create();
        std::shared_ptr<LibraryContext> previous = unpublish(); // nothing, in normal use
        {
            std::unique_lock guard(g_guard);
            g_current = record.release();
        }
        previous.reset();
    }
    g_initCount.fetch_add(1);
}

void libraryFini()
{
    std::lock_guard lock(g_initMutex);
    // A fini without a matching init does nothing.
    if (g_initCount.load() == 0)
        return;
    if (g_initCount.fetch_sub(1) == 1)
        unpublish().reset(); // destroys the context here unless a call still holds it
}

bool libraryIsInitialized()
{
    std::lock_guard lock(g_initMutex);
    return g_initCount.load() != 0;
}

} // namespace Morvak
