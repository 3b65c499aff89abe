// The C front of libmorvak-usb: argument checks, the handle table, init/fini, device-list
// registrations and the callback guarantees of morvak_usb.h, over one backend (usb_backend.h).
#include "morvak_usb.h"

#include "trace_hook.h"
#include "usb_backend.h"

#include "annotated_mutex.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace MorvakUsb;

class Library;

// The library record, made on first use. Backend threads may outlive the statics of a library
// that was never stopped, so it is freed only when the library is unloaded (or the process ends)
// after its last fini, when the backend has been stopped; otherwise it stays. Defined first, so
// freed after every other static of this file.
struct LibraryStorage {
    Library* library = nullptr;
    ~LibraryStorage();
} g_libraryStorage;

MorvakPlatform::TraceHook g_trace;

// How many callbacks of ours the current thread is inside (device-list or device). Work that
// must not run on a backend thread (destroying a Device, stopping the backend) is handed to the
// reaper when this is not 0.
thread_local int t_callbackDepth = 0;

// One thread that runs work handed over from callbacks: the backend's own threads must never
// join themselves. Started on first use; the last fini ends it (the host is promised that no
// thread of ours runs after it), and a later post starts it again. Ended at exit otherwise.
// The reaper's record has constant initialisation and nothing to destroy: a backend thread that
// outlives the statics (a bus kept alive by a device the host never closed) may still hand work
// over while the process exits, and must find a live record.
// What a running thread needs (its queue and wake-up) exists from the post that starts it to the
// finish that ends it, so an unload after the last fini leaves nothing behind. At exit the thread
// is ended and joined; work handed over after that is kept, never run.
class Reaper {
public:
    static Reaper& instance();
    void post(std::function<void()> job)
    {
        Morvak::MutexLock lock(m_mutex);
        if (!m_running)
            m_running = new Running;
        m_running->jobs.push_back(std::move(job));
        if (m_closed)
            return;
        if (!m_running->thread.joinable())
            m_running->thread = std::thread([this, running = m_running] { run(*running); });
        m_running->wake.notify_one();
    }
    // Runs the jobs handed over so far and ends the thread. Not on the reaper itself, which
    // cannot join itself: there the thread stays for the next finish or the exit. A job handed
    // over meanwhile starts a thread of its own.
    void finish() { end(false); }
    // At exit: the thread ends as at a finish, and none starts again.
    void close() { end(true); }

private:
    struct Running {
        std::thread thread;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stop = false;
    };
    void end(bool closing)
    {
        Running* ending = nullptr;
        {
            Morvak::MutexLock lock(m_mutex);
            m_closed = m_closed || closing;
            if (!m_running || !m_running->thread.joinable()
                || m_running->thread.get_id() == std::this_thread::get_id())
                return;
            ending = std::exchange(m_running, nullptr);
            ending->stop = true;
            ending->wake.notify_one();
        }
        ending->thread.join();
        delete ending;
    }
    void run(Running& running)
    {
        Morvak::MutexLock lock(m_mutex);
        for (;;) {
            while (!running.stop && running.jobs.empty())
                lock.wait(running.wake);
            if (running.jobs.empty())
                return;
            auto job = std::move(running.jobs.front());
            running.jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    Morvak::Mutex m_mutex;
    Running* m_running GUARDED_BY(m_mutex) = nullptr;
    bool m_closed GUARDED_BY(m_mutex) = false;
};

constinit Reaper g_reaper;

Reaper& Reaper::instance()
{
    // Ended where a static reaper made on first use would be destroyed: after every static made
    // before that use.
    static const struct ExitHook {
        ~ExitHook() { g_reaper.close(); }
    } hook;
    return g_reaper;
}

// Lets callbacks run until closed; closing waits for running ones, except the one the closing
// thread is inside of.
class CallbackGate {
public:
    bool enter()
    {
        Morvak::MutexLock lock(m_mutex);
        if (m_closed)
            return false;
        m_running.push_back(std::this_thread::get_id());
        return true;
    }
    void leave()
    {
        Morvak::MutexLock lock(m_mutex);
        m_running.erase(std::find(m_running.begin(), m_running.end(), std::this_thread::get_id()));
        m_idle.notify_all();
    }
    void close()
    {
        Morvak::MutexLock lock(m_mutex);
        m_closed = true;
        const auto self = std::this_thread::get_id();
        while (!std::all_of(m_running.begin(), m_running.end(), [&](auto id) { return id == self; }))
            lock.wait(m_idle);
    }

private:
    Morvak::Mutex m_mutex;
    std::condition_variable m_idle;
    std::vector<std::thread::id> m_running GUARDED_BY(m_mutex);
    bool m_closed GUARDED_BY(m_mutex) = false;
};

struct CallbackScope {
    CallbackScope() { ++t_callbackDepth; }
    ~CallbackScope() { --t_callbackDepth; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

struct Registration {
    morvak_usb_device_list_event_callback callback;
    void* user;
    CallbackGate gate;
};

class Library final : public BusEventSink {
public:
    Morvak::Mutex mutex;
    MorvakPlatform::InitCount initCount;
    long long inits = 0;
    std::shared_ptr<Backend> backend;
    std::unique_ptr<Backend> installed;
    uint32_t nextRegistration = 1;
    std::map<uint32_t, std::shared_ptr<Registration>> registrations;

    std::shared_ptr<Backend> current()
    {
        Morvak::MutexLock lock(mutex);
        return backend;
    }

    void deviceListEvent(uint32_t event, const morvak_usb_device_list_entry& entry) override
    {
        std::vector<std::shared_ptr<Registration>> snapshot;
        {
            Morvak::MutexLock lock(mutex);
            for (auto& [id, registration] : registrations)
                snapshot.push_back(registration);
        }
        CallbackScope scope;
        for (auto& registration : snapshot) {
            if (!registration->gate.enter())
                continue;
            morvak_usb_device_list_entry copy = entry;
            registration->callback(registration->user, event, &copy);
            registration->gate.leave();
        }
    }
};

Library& library()
{
    static Library* const instance = g_libraryStorage.library = new Library;
    return *instance;
}

LibraryStorage::~LibraryStorage()
{
    if (!library)
        return;
    {
        Morvak::MutexLock lock(library->mutex);
        // Still running, or holding a backend installed for a start that never came (whose
        // destruction may need statics of its own that are gone by now).
        if (library->inits != 0 || library->backend || library->installed)
            return;
    }
    delete library;
}

} // namespace

// An open device. The table below owns it; every call holds a reference while it runs.
struct morvak_usb_device final : public DeviceEventSink {
    std::shared_ptr<Backend> backend; // keeps the backend alive past the last fini
    std::unique_ptr<Device> device;
    morvak_usb_device_event_callback callback = nullptr;
    void* context = nullptr;
    CallbackGate gate;
    std::atomic<bool> removed {false};

    Morvak::Mutex callsMutex;
    std::condition_variable callsIdle;
    int calls = 0;
    bool closing = false;

    void deviceEvent(uint32_t event) override
    {
        if (event == MORVAK_USB_EVENT_DEVICE_REMOVED) {
            if (removed.exchange(true))
                return;
        } else if (removed.load()) {
            return;
        }
        if (!callback || !gate.enter())
            return;
        {
            CallbackScope scope;
            callback(event, context);
        }
        gate.leave();
    }

    bool beginCall()
    {
        Morvak::MutexLock lock(callsMutex);
        if (closing)
            return false;
        ++calls;
        return true;
    }
    void endCall()
    {
        Morvak::MutexLock lock(callsMutex);
        if (--calls == 0)
            callsIdle.notify_all();
    }
    // Waits for running calls, then releases the backend's device.
    void release()
    {
        Morvak::MutexLock lock(callsMutex);
        lock.wait(callsIdle, [this] { return calls == 0; });
        lock.unlock();
        device.reset();
    }
};

namespace {

class Handles {
public:
    void add(const std::shared_ptr<morvak_usb_device>& device)
    {
        Morvak::MutexLock lock(m_mutex);
        m_devices[device.get()] = device;
    }
    std::shared_ptr<morvak_usb_device> find(morvak_usb_device_handle handle)
    {
        Morvak::MutexLock lock(m_mutex);
        auto it = m_devices.find(handle);
        return it == m_devices.end() ? nullptr : it->second;
    }
    std::shared_ptr<morvak_usb_device> take(morvak_usb_device_handle handle)
    {
        Morvak::MutexLock lock(m_mutex);
        auto it = m_devices.find(handle);
        if (it == m_devices.end())
            return nullptr;
        auto device = std::move(it->second);
        m_devices.erase(it);
        return device;
    }

private:
    Morvak::Mutex m_mutex;
    std::unordered_map<morvak_usb_device*, std::shared_ptr<morvak_usb_device>> m_devices;
};

Handles& handles()
{
    static Handles* instance = new Handles;
    return *instance;
}

// Runs op on the device of handle with the checks every device call shares.
template <typename Op>
uint32_t withDevice(morvak_usb_device_handle handle, Op op)
{
    auto device = handles().find(handle);
    if (!device || !device->beginCall())
        return MORVAK_USB_STATUS_INVALID_HANDLE;
    // A call that the backend completed keeps its result even when the removal arrives meanwhile
    // (a firmware load ends with the device leaving).
    const uint32_t status = device->removed.load() ? MORVAK_USB_STATUS_NO_DEVICE : op(*device->device);
    device->endCall();
    return status;
}

bool isIn(uint8_t endpoint)
{
    return (endpoint & 0x80) != 0;
}

} // namespace

bool MorvakUsb::installBackend(std::unique_ptr<Backend> backend)
{
    auto& lib = library();
    Morvak::MutexLock lock(lib.mutex);
    if (lib.inits > 0)
        return false;
    lib.installed = std::move(backend);
    return true;
}

extern "C" uint32_t morvak_usb_init(void)
{
    g_trace.report("morvak_usb_init");
    auto& lib = library();
    std::shared_ptr<Backend> started;
    {
        Morvak::MutexLock lock(lib.mutex);
        if (++lib.inits > 1)
            return MORVAK_USB_SUCCESS;
        std::unique_ptr<Backend> backend = lib.installed ? std::move(lib.installed) : createBackend();
        lib.backend = std::move(backend);
        started = lib.backend;
    }
    if (started)
        started->start(lib);
    return MORVAK_USB_SUCCESS;
}

extern "C" uint32_t morvak_usb_fini(void)
{
    g_trace.report("morvak_usb_fini");
    auto& lib = library();
    std::shared_ptr<Backend> stopping;
    {
        Morvak::MutexLock lock(lib.mutex);
        if (lib.inits == 0 || --lib.inits > 0)
            return MORVAK_USB_SUCCESS;
        stopping = std::move(lib.backend);
    }
    if (t_callbackDepth > 0) {
        // On a backend thread, which the stop joins: the reaper stops it and stays until the
        // next last fini or the exit.
        if (stopping)
            Reaper::instance().post([stopping]() mutable {
                stopping->stop();
                stopping.reset();
            });
        return MORVAK_USB_SUCCESS;
    }
    if (stopping)
        stopping->stop();
    // No callback can hand over work any more: the releases handed over so far run, and the
    // reaper's thread ends with them.
    Reaper::instance().finish();
    return MORVAK_USB_SUCCESS;
}

extern "C" void morvak_usb_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user)
{
    g_trace.set(hook, user);
}

extern "C" uint32_t
morvak_usb_register_device_list_event_callback(morvak_usb_device_list_event_callback callback, void* user,
                                               uint32_t* id)
{
    if (!callback || !id)
        return MORVAK_USB_STATUS_INVALID_ARGUMENT;
    auto& lib = library();
    auto registration = std::make_shared<Registration>();
    registration->callback = callback;
    registration->user = user;
    Morvak::MutexLock lock(lib.mutex);
    uint32_t assigned = lib.nextRegistration++;
    while (assigned == 0 || lib.registrations.count(assigned) != 0)
        assigned = lib.nextRegistration++;
    lib.registrations[assigned] = std::move(registration);
    *id = assigned;
    return MORVAK_USB_SUCCESS;
}

extern "C" uint32_t morvak_usb_deregister_device_list_event_callback(uint32_t id)
{
    auto& lib = library();
    std::shared_ptr<Registration> registration;
    {
        Morvak::MutexLock lock(lib.mutex);
        auto it = lib.registrations.find(id);
        if (it == lib.registrations.end())
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        registration = std::move(it->second);
        lib.registrations.erase(it);
    }
    registration->gate.close();
    return MORVAK_USB_SUCCESS;
}

extern "C" uint32_t morvak_usb_update_device_list(void)
{
    auto backend = library().current();
    if (!backend)
        return MORVAK_USB_STATUS_NOT_INITIALISED;
    return backend->updateDeviceList();
}

extern "C" uint32_t morvak_usb_get_device_list(morvak_usb_device_list_entry*** list, uint32_t flags)
{
    if (!list || flags != 0)
        return MORVAK_USB_STATUS_INVALID_ARGUMENT;
    auto backend = library().current();
    if (!backend)
        return MORVAK_USB_STATUS_NOT_INITIALISED;
    std::vector<morvak_usb_device_list_entry> devices;
    if (uint32_t status = backend->deviceList(devices); status != MORVAK_USB_SUCCESS)
        return status;
    // One block: the null-ended pointer array, then the entries it points at.
    const size_t pointers = (devices.size() + 1) * sizeof(morvak_usb_device_list_entry*);
    const size_t offset = (pointers + alignof(morvak_usb_device_list_entry) - 1)
        / alignof(morvak_usb_device_list_entry) * alignof(morvak_usb_device_list_entry);
    void* block = std::malloc(offset + devices.size() * sizeof(morvak_usb_device_list_entry));
    if (!block)
        return MORVAK_USB_STATUS_NO_MEMORY;
    auto** array = static_cast<morvak_usb_device_list_entry**>(block);
    auto* entries = reinterpret_cast<morvak_usb_device_list_entry*>(static_cast<char*>(block) + offset);
    for (size_t i = 0; i < devices.size(); ++i) {
        entries[i] = devices[i];
        array[i] = &entries[i];
    }
    array[devices.size()] = nullptr;
    *list = array;
    return MORVAK_USB_SUCCESS;
}

extern "C" void morvak_usb_free_device_list(morvak_usb_device_list_entry** list)
{
    std::free(list);
}

extern "C" uint32_t morvak_usb_open(const morvak_usb_device_list_entry* entry,
                                    morvak_usb_device_event_callback callback, void* context,
                                    morvak_usb_device_handle* handle)
{
    if (!entry || !handle)
        return MORVAK_USB_STATUS_INVALID_ARGUMENT;
    auto backend = library().current();
    if (!backend)
        return MORVAK_USB_STATUS_NOT_INITIALISED;
    auto device = std::make_shared<morvak_usb_device>();
    device->backend = backend;
    device->callback = callback;
    device->context = context;
    std::unique_ptr<Device> opened;
    if (uint32_t status = backend->open(entry->device_id, *device, opened); status != MORVAK_USB_SUCCESS)
        return status;
    if (!opened)
        return MORVAK_USB_STATUS_IO;
    device->device = std::move(opened);
    handles().add(device);
    *handle = device.get();
    return MORVAK_USB_SUCCESS;
}

extern "C" uint32_t morvak_usb_close(morvak_usb_device_handle handle)
{
    auto device = handles().take(handle);
    if (!device)
        return MORVAK_USB_STATUS_INVALID_HANDLE;
    {
        Morvak::MutexLock lock(device->callsMutex);
        device->closing = true;
    }
    device->gate.close();
    if (t_callbackDepth > 0) {
        // On a backend thread: its Device must not be destroyed here.
        Reaper::instance().post([device] { device->release(); });
    } else {
        device->release();
    }
    return MORVAK_USB_SUCCESS;
}

extern "C" uint32_t morvak_usb_get_device_descriptor(morvak_usb_device_handle handle, void* data,
                                                     uint64_t size)
{
    if (!data || size == 0)
        return handles().find(handle) ? MORVAK_USB_STATUS_INVALID_ARGUMENT : MORVAK_USB_STATUS_INVALID_HANDLE;
    return withDevice(handle, [&](Device& device) {
        uint8_t descriptor[18] = {};
        uint32_t status = device.deviceDescriptor(descriptor);
        if (status == MORVAK_USB_SUCCESS)
            std::memcpy(data, descriptor + 2, std::min<uint64_t>(size, 16));
        return status;
    });
}

extern "C" const char* morvak_usb_get_status_str(uint32_t status)
{
    switch (status) {
    case MORVAK_USB_SUCCESS:
        return "Success";
    case MORVAK_USB_STATUS_INVALID_ARGUMENT:
        return "Invalid argument";
    case MORVAK_USB_STATUS_NOT_INITIALISED:
        return "USB library not initialised";
    case MORVAK_USB_STATUS_NO_DEVICE:
        return "No device";
    case MORVAK_USB_STATUS_BUSY:
        return "Device busy";
    case MORVAK_USB_STATUS_TIMEOUT:
        return "Timeout";
    case MORVAK_USB_STATUS_STALL:
        return "Request refused by the device";
    case MORVAK_USB_STATUS_IO:
        return "Input/output error";
    case MORVAK_USB_STATUS_NOT_SUPPORTED:
        return "Not supported by the device";
    case MORVAK_USB_STATUS_NO_MEMORY:
        return "Out of memory";
    case MORVAK_USB_STATUS_INVALID_HANDLE:
        return "Invalid device handle";
    case MORVAK_USB_STATUS_WRONG_STATE:
        return "Not possible in this state";
    default:
        return "";
    }
}

namespace {

// Shared checks of the argument-only errors; a bad handle still wins over them.
uint32_t argumentError(morvak_usb_device_handle handle)
{
    return handles().find(handle) ? MORVAK_USB_STATUS_INVALID_ARGUMENT : MORVAK_USB_STATUS_INVALID_HANDLE;
}

template <typename Op>
uint32_t transfer(morvak_usb_device_handle handle, bool in, uint8_t endpoint, const void* data,
                  uint64_t length, Op op)
{
    if (isIn(endpoint) != in || (!data && length > 0))
        return argumentError(handle);
    if (length == 0)
        return withDevice(handle, [](Device&) { return MORVAK_USB_SUCCESS; });
    return withDevice(handle, op);
}

} // namespace

extern "C" uint32_t morvak_usb_control_transfer(morvak_usb_device_handle handle, uint8_t direction,
                                                uint8_t type, uint8_t recipient, uint8_t request,
                                                uint16_t value, uint16_t index, void* data, uint64_t length)
{
    if (direction > 1 || type > 2 || recipient > 3 || length > 0xFFFF || (!data && length > 0))
        return argumentError(handle);
    const uint8_t requestType = static_cast<uint8_t>((direction << 7) | (type << 5) | recipient);
    return withDevice(handle, [&](Device& device) {
        return device.controlTransfer(requestType, request, value, index, static_cast<uint8_t*>(data),
                                      static_cast<uint16_t>(length));
    });
}

extern "C" uint32_t morvak_usb_bulk_read(morvak_usb_device_handle handle, uint8_t endpoint, void* data,
                                         uint64_t length)
{
    return transfer(handle, true, endpoint, data, length, [&](Device& device) {
        return device.bulkRead(endpoint, static_cast<uint8_t*>(data), length);
    });
}

extern "C" uint32_t morvak_usb_bulk_write(morvak_usb_device_handle handle, uint8_t endpoint, const void* data,
                                          uint64_t length)
{
    return transfer(handle, false, endpoint, data, length, [&](Device& device) {
        return device.bulkWrite(endpoint, static_cast<const uint8_t*>(data), length);
    });
}

extern "C" uint32_t morvak_usb_bulk_write_read(morvak_usb_device_handle handle, uint8_t out_endpoint,
                                               const void* out, uint64_t out_length, uint8_t in_endpoint,
                                               void* in, uint64_t in_length)
{
    if (isIn(out_endpoint) || !isIn(in_endpoint) || (!out && out_length > 0) || (!in && in_length > 0))
        return argumentError(handle);
    if (out_length == 0)
        return morvak_usb_bulk_read(handle, in_endpoint, in, in_length);
    if (in_length == 0)
        return morvak_usb_bulk_write(handle, out_endpoint, out, out_length);
    return withDevice(handle, [&](Device& device) {
        return device.bulkWriteRead(out_endpoint, static_cast<const uint8_t*>(out), out_length, in_endpoint,
                                    static_cast<uint8_t*>(in), in_length);
    });
}

extern "C" uint32_t morvak_usb_interrupt_read(morvak_usb_device_handle handle, uint8_t endpoint, void* data,
                                              uint64_t length)
{
    return transfer(handle, true, endpoint, data, length, [&](Device& device) {
        return device.interruptRead(endpoint, static_cast<uint8_t*>(data), length);
    });
}

extern "C" uint32_t morvak_usb_interrupt_write(morvak_usb_device_handle handle, uint8_t endpoint,
                                               const void* data, uint64_t length)
{
    return transfer(handle, false, endpoint, data, length, [&](Device& device) {
        return device.interruptWrite(endpoint, static_cast<const uint8_t*>(data), length);
    });
}

extern "C" uint32_t morvak_usb_event_pipe_enable(morvak_usb_device_handle handle, uint8_t endpoint)
{
    if (!isIn(endpoint))
        return argumentError(handle);
    return withDevice(handle, [&](Device& device) { return device.eventPipeEnable(endpoint); });
}

extern "C" uint32_t morvak_usb_event_pipe_disable(morvak_usb_device_handle handle)
{
    return withDevice(handle, [](Device& device) { return device.eventPipeDisable(); });
}

extern "C" uint32_t morvak_usb_data_stream_start(morvak_usb_device_handle handle, uint8_t endpoint,
                                                 uint64_t block_size, uint64_t block_count)
{
    if (!isIn(endpoint) || block_size == 0 || block_count == 0 || block_size > UINT64_MAX / block_count)
        return argumentError(handle);
    return withDevice(handle, [&](Device& device) {
        uint64_t max = 0;
        if (uint32_t status = device.streamMemorySizeMax(max); status != MORVAK_USB_SUCCESS)
            return status;
        if (block_size * block_count > max)
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        return device.streamStart(endpoint, block_size, block_count);
    });
}

extern "C" uint32_t morvak_usb_data_stream_stop(morvak_usb_device_handle handle)
{
    return withDevice(handle, [](Device& device) { return device.streamStop(); });
}

extern "C" uint32_t morvak_usb_data_stream_memory_size_max(morvak_usb_device_handle handle, uint64_t* size)
{
    if (!size)
        return argumentError(handle);
    return withDevice(handle, [&](Device& device) { return device.streamMemorySizeMax(*size); });
}

extern "C" uint32_t morvak_usb_data_stream_rate_max(morvak_usb_device_handle handle, uint64_t* rate)
{
    if (!rate)
        return argumentError(handle);
    return withDevice(handle, [&](Device& device) { return device.streamRateMax(*rate); });
}

extern "C" uint32_t morvak_usb_data_stream_buffer_lock(morvak_usb_device_handle handle, void** data,
                                                       uint64_t* size)
{
    if (!data || !size)
        return argumentError(handle);
    return withDevice(handle, [&](Device& device) {
        uint8_t* block = nullptr;
        uint64_t bytes = 0;
        uint32_t status = device.streamLock(block, bytes);
        if (status == MORVAK_USB_SUCCESS) {
            *data = block;
            *size = block ? bytes : 0;
        }
        return status;
    });
}

extern "C" uint32_t morvak_usb_data_stream_buffer_unlock(morvak_usb_device_handle handle)
{
    return withDevice(handle, [](Device& device) { return device.streamUnlock(); });
}

extern "C" uint32_t morvak_usb_get_max_packet_size(morvak_usb_device_handle handle, uint8_t endpoint,
                                                   uint16_t* size)
{
    if (!size)
        return argumentError(handle);
    return withDevice(handle, [&](Device& device) { return device.maxPacketSize(endpoint, *size); });
}

extern "C" uint32_t morvak_usb_fx2_reset(morvak_usb_device_handle handle)
{
    return withDevice(handle, [](Device& device) { return device.fx2Reset(); });
}

extern "C" uint32_t morvak_usb_fx2_renumerate(morvak_usb_device_handle handle)
{
    return withDevice(handle, [](Device& device) { return device.fx2Renumerate(); });
}

extern "C" uint32_t morvak_usb_fx2_load_firmware(morvak_usb_device_handle handle, const void* image,
                                                 uint64_t size)
{
    if (!image || size == 0 || size > 16384)
        return argumentError(handle);
    return withDevice(handle, [&](Device& device) {
        return device.fx2LoadFirmware(static_cast<const uint8_t*>(image), size);
    });
}

extern "C" uint32_t morvak_usb_fx3_load_firmware(morvak_usb_device_handle handle, const void* image,
                                                 uint64_t size)
{
    if (!image || size == 0)
        return argumentError(handle);
    return withDevice(handle, [&](Device& device) {
        return device.fx3LoadFirmware(static_cast<const uint8_t*>(image), size);
    });
}
