#include "api/librarycontext.h"

#include "combined/oscilloscopecombiner.h"
#include "core/runtime/annotatedmutex.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handlelist.h"
#include "core/runtime/shardedmutex.h"
#include "devicelist/demoserialnumbers.h"
#include "devicelist/devicelist.h"
#include "devicelist/devicelistcallbacks.h"
#include "network/networkserverscallbacks.h"
#include "network/nvlpmanager.h"
#include "usb/devicelistusb.h"

#include "morvak_core.h"
#include "morvak_m.h"
#include "morvak_nw.h"
#include "morvak_tp.h"
#include "morvak_usb.h"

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
Mutex g_handOffMutex;
std::vector<std::thread> g_handOffs GUARDED_BY(g_handOffMutex);

void joinHandOffs() EXCLUDES(g_handOffMutex)
{
    std::vector<std::thread> threads;
    {
        MutexLock lock(g_handOffMutex);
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
                MutexLock lock(g_handOffMutex);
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
// per reader shard. An exported call pins the record with one atomic add on its own shard's
// counter and unpins it with one subtraction: no lock, and calls on different threads write
// no common cache line.
//
// Pinning reads the current record, counts in on it and reads the current record again; when
// it changed meanwhile (a fini came between) the call counts out again and finds no context.
// Unpublishing (the last fini) swaps the current record out, marks it retired and tries to
// release it. A release, under g_retireMutex, moves the reference out of a retired record once
// its pins sum to 0. Every step is sequentially consistent, so of a call counting in and a fini
// unpublishing at least one sees the other: the sum sees the pin, or the call sees the swap and
// counts out. Every count-out of a retired record tries the release, so the last call out
// releases the context. Records stay allocated while the library is loaded (a call that lost
// the race may still touch one after its release); a released record is reused by a later init.

namespace {
Mutex g_initMutex;
Mutex g_retireMutex;
} // namespace

struct ContextRecord {
    struct alignas(64) Pins {
        std::atomic<int64_t> count {0};
    };
    std::array<Pins, READER_SHARDS> pins;
    // Set before the record is published; moved out by the release.
    std::shared_ptr<LibraryContext> context;
    std::atomic<bool> retired {false};
    bool released GUARDED_BY(g_retireMutex) = true; // no context, free for reuse
};

namespace {

int64_t g_initCount GUARDED_BY(g_initMutex) = 0;
std::atomic<ContextRecord*> g_current {nullptr};
std::vector<std::unique_ptr<ContextRecord>> g_records GUARDED_BY(g_initMutex);

// Releases a retired record's context when no call holds it any more.
std::shared_ptr<LibraryContext> tryRelease(ContextRecord& record) EXCLUDES(g_retireMutex)
{
    MutexLock lock(g_retireMutex);
    if (record.released || !record.retired.load())
        return nullptr;
    int64_t total = 0;
    for (const auto& pins : record.pins)
        total += pins.count.load();
    if (total != 0)
        return nullptr;
    record.released = true;
    return std::move(record.context);
}

// Unpublishes the current record; returns the reference to release when no call holds it.
std::shared_ptr<LibraryContext> unpublish() EXCLUDES(g_retireMutex)
{
    ContextRecord* record = g_current.exchange(nullptr);
    if (!record)
        return nullptr;
    record->retired.store(true);
    return tryRelease(*record);
}

// A record for a new context: a released one, else a new one.
ContextRecord* recordFor(std::shared_ptr<LibraryContext> context) REQUIRES(g_initMutex)
    EXCLUDES(g_retireMutex)
{
    MutexLock lock(g_retireMutex);
    ContextRecord* free = nullptr;
    for (auto& record : g_records) {
        if (record->released) {
            free = record.get();
            break;
        }
    }
    if (!free) {
        g_records.push_back(std::make_unique<ContextRecord>());
        free = g_records.back().get();
    }
    free->released = false;
    free->retired.store(false);
    free->context = std::move(context);
    return free;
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
    ContextRecord* record = g_current.load();
    if (!record)
        return;
    const std::size_t shard = readerShard();
    record->pins[shard].count.fetch_add(1);
    if (g_current.load() != record) {
        // A fini (and perhaps an init) came between: this call finds no context.
        record->pins[shard].count.fetch_sub(1);
        if (record->retired.load())
            tryRelease(*record).reset();
        return;
    }
    m_record = record;
    m_shard = shard;
    m_context = record->context.get();
}

ContextPin::~ContextPin()
{
    if (!m_record)
        return;
    m_record->pins[m_shard].count.fetch_sub(1);
    if (m_record->retired.load()) {
        // This thread destroys the context when it held the final pin.
        tryRelease(*m_record).reset();
    }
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
    MutexLock lock(g_initMutex);
    if (g_initCount == 0) {
        // Built before the count is raised: a failed first init leaves the count at 0, so
        // the next init tries again.
        std::shared_ptr<LibraryContext> context = LibraryContext::create();
        unpublish().reset(); // nothing, in normal use
        g_current.store(recordFor(std::move(context)));
    }
    ++g_initCount;
}

void libraryFini()
{
    MutexLock lock(g_initMutex);
    // A fini without a matching init does nothing.
    if (g_initCount == 0)
        return;
    if (--g_initCount == 0)
        unpublish().reset(); // destroys the context here unless a call still holds it
}

bool libraryIsInitialized()
{
    MutexLock lock(g_initMutex);
    return g_initCount != 0;
}

} // namespace Morvak
