// All run-time state of the library, built by the first morvak_hw_init and destroyed after the
// last morvak_hw_fini once no exported call still holds it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Morvak {

class EventLoop;
class DemoSerialNumbers;
class DeviceList;
class OscilloscopeCombiner;
class DeviceListUSB;
class NVLPManager;
class HandleList;
class DeviceListCallbacks;
class NetworkServersCallbacks;
struct ContextRecord;

// Starts the maker's five outside libraries (core, usb, nw, m, tp) and stops them in reverse.
class OutsideLibraries {
public:
    OutsideLibraries();
    ~OutsideLibraries();
    OutsideLibraries(const OutsideLibraries&) = delete;
    OutsideLibraries& operator=(const OutsideLibraries&) = delete;
};

// An exclusively owned member whose deleter is chosen where the member is built, so the
// context can hold members whose types it only declares.
template <class T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

template <class T>
Owned<T> own(T* object)
{
    return Owned<T>(object, [](T* p) { delete p; });
}

template <class T>
Owned<T> noMember()
{
    return Owned<T>(nullptr, [](T*) {});
}

class LibraryContext {
public:
    // Builds the members in order and starts the event loop last. If a step throws, what was
    // built is destroyed in reverse order and the exception leaves.
    LibraryContext();
    // Stops the event loop (tasks queued before run), destroys the members in reverse order,
    // then stops the outside libraries.
    ~LibraryContext();
    LibraryContext(const LibraryContext&) = delete;
    LibraryContext& operator=(const LibraryContext&) = delete;

    // A new context owned by std::shared_ptr. Whichever thread releases the last reference
    // destroys it, except the context's own event-loop thread, which cannot join itself: the
    // destruction is then handed to a new thread.
    static std::shared_ptr<LibraryContext> create();

    EventLoop* getEventLoop() const { return m_eventLoop.get(); }
    DemoSerialNumbers* getDemoSerialNumbers() const { return m_demoSerialNumbers.get(); }
    DeviceList* getDeviceList() const { return m_deviceList.get(); }
    OscilloscopeCombiner* getOscilloscopeCombiner() const { return m_combiner.get(); }
    DeviceListUSB* getUsbDeviceWatcher() const { return m_usbDeviceWatcher.get(); }
    NVLPManager* getNVLPManager() const { return m_nvlpManager.get(); }
    HandleList* getHandleList() const { return m_handleList.get(); }
    DeviceListCallbacks* getDeviceListCallbacks() const { return m_deviceListCallbacks.get(); }
    NetworkServersCallbacks* getNetworkServersCallbacks() const { return m_serverCallbacks.get(); }

    // Test seam: makes the construction throw std::runtime_error just before building member
    // `member` (1 to 10, 11 for the start of the event loop); 0 turns it off.
    static void failConstructionAt(int member);
    // Test seam: waits until every destruction handed off the event-loop thread has ended.
    static void waitForHandedOffDestructions();

    // Steps of the last fini racing the last call out of a retired context.
    enum class ReleaseStep {
        FINI_UNPUBLISHED,        // the last fini retired the context and is about to wait for calls
        CALL_RELEASED,           // a returning call released it; its hand-off is not recorded yet
        FINI_WAITS_FOR_HAND_OFF, // the fini found it released and waits for that record
    };
    // Test seam: `hook` is called at each step (nullptr: none). The last step is reported under
    // the library's retire lock, so a hook must not wait there.
    static void setReleaseStepHook(void (*hook)(ReleaseStep));

private:
    void failIfAsked(int member);

    Owned<OutsideLibraries> m_outsideLibraries = noMember<OutsideLibraries>();
    Owned<EventLoop> m_eventLoop = noMember<EventLoop>();
    Owned<DemoSerialNumbers> m_demoSerialNumbers = noMember<DemoSerialNumbers>();
    Owned<DeviceList> m_deviceList = noMember<DeviceList>();
    Owned<OscilloscopeCombiner> m_combiner = noMember<OscilloscopeCombiner>();
    Owned<DeviceListUSB> m_usbDeviceWatcher = noMember<DeviceListUSB>();
    Owned<NVLPManager> m_nvlpManager = noMember<NVLPManager>();
    Owned<HandleList> m_handleList = noMember<HandleList>();
    Owned<DeviceListCallbacks> m_deviceListCallbacks = noMember<DeviceListCallbacks>();
    Owned<NetworkServersCallbacks> m_serverCallbacks = noMember<NetworkServersCallbacks>();
};

// Holds the current context for the length of one exported call without a lock and without
// touching any reference count shared between threads. Empty when the library is not initialised.
// A context dropped by the last morvak_hw_fini lives until its last pin is gone.
class ContextPin {
public:
    ContextPin();
    ~ContextPin();
    ContextPin(const ContextPin&) = delete;
    ContextPin& operator=(const ContextPin&) = delete;

    explicit operator bool() const { return m_context != nullptr; }
    LibraryContext* operator->() const { return m_context; }
    LibraryContext* get() const { return m_context; }
    // A shared reference to the pinned context (empty when none).
    std::shared_ptr<LibraryContext> shared() const;

private:
    ContextRecord* m_record = nullptr;
    std::size_t m_shard = 0;
    LibraryContext* m_context = nullptr;
};

// A shared reference to the current context, empty when not initialised. For code that keeps
// the context beyond one call; exported calls use ContextPin.
std::shared_ptr<LibraryContext> getLibraryContext();

// The counted start and stop behind morvak_hw_init and morvak_hw_fini.
void libraryInit();
void libraryFini();
bool libraryIsInitialized();

} // namespace Morvak
