#include "api/librarycontext.h"

#include "combined/oscilloscopecombiner.h"
#include "core/runtime/annotatedmutex.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handlelist.h"
#include "core/runtime/handoff.h"
#include "core/runtime/hostcallback.h"
#include "core/runtime/shardedmutex.h"
#include "devicelist/demoserialnumbers.h"
#include "devicelist/devicelist.h"
#include "devicelist/devicelistcallbacks.h"
#include "drivers/producttable.h"
#include "network/abstractnvlpserver.h"
#include "network/hardware_nvsrv.h"
#include "network/networkserverscallbacks.h"
#include "network/nvlpmanager.h"
#include "usb/devicelist_usb.h"

#include "morvak_core.h"
#include "morvak_m.h"
#include "morvak_nw.h"
#include "morvak_tp.h"
#include "morvak_usb.h"

#include <condition_variable>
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
std::atomic<void (*)(LibraryContext::ReleaseStep)> g_releaseStepHook {nullptr};

void releaseStep(LibraryContext::ReleaseStep step)
{
    if (auto* hook = g_releaseStepHook.load())
        hook(step);
}
} // namespace

void LibraryContext::setReleaseStepHook(void (*hook)(ReleaseStep))
{
    g_releaseStepHook.store(hook);
}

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
    m_usbDeviceWatcher = own(new DeviceListUSB(m_deviceList.get(), &findDeviceInfoUSB));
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
            handOff([context] { delete context; });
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
// Signalled whenever a pin of a retired record is given back: the last fini waits on it.
std::condition_variable g_pinReturned;
// Pins the calling thread holds (an exported call running on it).
thread_local int t_pinsHeld = 0;
} // namespace

struct ContextRecord {
    struct alignas(64) Pins {
        std::atomic<int64_t> count {0};
    };
    std::array<Pins, READER_SHARDS> pins;
    // Set before the record is published; moved out by the release.
    std::shared_ptr<LibraryContext> context;
    std::atomic<bool> retired {false};
    bool released GUARDED_BY(g_retireMutex) = true;   // no context, free for reuse
    bool finiWaits GUARDED_BY(g_retireMutex) = false; // only the waiting fini releases it
};

namespace {

int64_t g_initCount GUARDED_BY(g_initMutex) = 0;
// Contexts released by a returning call whose teardown thread is not recorded yet: until it is,
// joining the hand-off threads would miss that teardown.
int g_unrecordedReleases GUARDED_BY(g_retireMutex) = 0;
std::atomic<ContextRecord*> g_current {nullptr};
std::vector<std::unique_ptr<ContextRecord>> g_records GUARDED_BY(g_initMutex);

// Releases a retired record's context when no call holds it any more.
std::shared_ptr<LibraryContext> releaseIfIdle(ContextRecord& record) REQUIRES(g_retireMutex)
{
    if (record.released || record.finiWaits || !record.retired.load())
        return nullptr;
    int64_t total = 0;
    for (const auto& pins : record.pins)
        total += pins.count.load();
    if (total != 0)
        return nullptr;
    record.released = true;
    return std::move(record.context);
}

std::shared_ptr<LibraryContext> tryRelease(ContextRecord& record) EXCLUDES(g_retireMutex)
{
    MutexLock lock(g_retireMutex);
    return releaseIfIdle(record);
}

// Waits until every context released by a returning call has its teardown thread recorded.
void waitForReleasesRecorded(MutexLock& lock) REQUIRES(g_retireMutex)
{
    while (g_unrecordedReleases != 0) {
        releaseStep(LibraryContext::ReleaseStep::FINI_WAITS_FOR_HAND_OFF);
        lock.wait(g_pinReturned);
    }
}

// Waits until no call holds a retired record any more and takes its context.
std::shared_ptr<LibraryContext> releaseWhenIdle(ContextRecord& record) EXCLUDES(g_retireMutex)
{
    MutexLock lock(g_retireMutex);
    record.finiWaits = true;
    for (;;) {
        if (record.released) {
            // Released by a call that returned before this fini came: its teardown was handed
            // off, and the caller joins it once its thread is recorded.
            waitForReleasesRecorded(lock);
            record.finiWaits = false;
            return nullptr;
        }
        int64_t total = 0;
        for (const auto& pins : record.pins)
            total += pins.count.load();
        if (total == 0) {
            record.released = true;
            record.finiWaits = false;
            return std::move(record.context);
        }
        lock.wait(g_pinReturned);
    }
}

// A call gave back its pin of a retired record: wakes a waiting fini, and releases the context
// when the pin was the last one and no fini waits for it. A context released here is torn down
// on a recorded thread, which the last fini and the unloading of the library join, never on
// the calling thread, which may be an instrument's own and outlive the library's statics.
void pinReturned(ContextRecord& record) EXCLUDES(g_retireMutex)
{
    std::shared_ptr<LibraryContext> context;
    {
        MutexLock lock(g_retireMutex);
        context = releaseIfIdle(record);
        // Counted in the same step as the release, so a fini that finds the record released
        // also waits for the teardown thread to be recorded before it joins the recorded ones.
        if (context)
            ++g_unrecordedReleases;
        g_pinReturned.notify_all();
    }
    if (!context)
        return;
    releaseStep(LibraryContext::ReleaseStep::CALL_RELEASED);
    handOff([context = std::move(context)]() mutable { context.reset(); });
    MutexLock lock(g_retireMutex);
    --g_unrecordedReleases;
    g_pinReturned.notify_all();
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
    free->finiWaits = false;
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
        {
            MutexLock lock(g_retireMutex);
            waitForReleasesRecorded(lock);
        }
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
            pinReturned(*record);
        return;
    }
    ++t_pinsHeld;
    m_record = record;
    m_shard = shard;
    m_context = record->context.get();
}

ContextPin::~ContextPin()
{
    if (!m_record)
        return;
    --t_pinsHeld;
    m_record->pins[m_shard].count.fetch_sub(1);
    if (m_record->retired.load())
        pinReturned(*m_record);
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
    ContextRecord* record = nullptr;
    {
        MutexLock lock(g_initMutex);
        // A fini without a matching init does nothing.
        if (g_initCount == 0 || --g_initCount != 0)
            return;
        record = g_current.exchange(nullptr);
        if (!record)
            return;
        record->retired.store(true);
    }
    // Outside the init lock, so that a call still running may init or fini itself.
    if (t_pinsHeld != 0 || hostCallbackDepth() != 0) {
        // Called from inside a host callback (or a call): waiting here could wait for this very
        // callback. The last call out releases the context; its teardown joins the instrument
        // threads once this callback has returned, and unloading joins what is left.
        tryRelease(*record).reset();
        return;
    }
    releaseStep(LibraryContext::ReleaseStep::FINI_UNPUBLISHED);
    // A call waiting for a remote instrument's reply would hold the fini until its time-out
    // (up to 120 s): its request fails now.
    AbstractHardwareNVSRV::abortAllRequests();
    // So would a connect to a server that never answers, or never takes the connection (up to
    // 30 s): it fails now.
    AbstractNVLPServer::abortAllAttempts();
    // Every exported call still running ends first; then the context is torn down here (its
    // loops and instrument threads joined, host callbacks ended), and the threads that
    // destroyed what was released on its own thread are joined. Nothing of the library runs
    // after this returns.
    releaseWhenIdle(*record).reset();
    // A callback may still run on the thread of an instrument that it has closed, which the
    // teardown no longer reached; its end may hand the instrument's destruction off.
    waitForHostCallbackDeliveries();
    joinHandOffs();
    // Nothing of this context connects any more; a later init's servers may.
    AbstractNVLPServer::allowAllAttempts();
}

bool libraryIsInitialized()
{
    MutexLock lock(g_initMutex);
    return g_initCount != 0;
}

} // namespace Morvak
