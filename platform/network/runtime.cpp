#include "runtime.h"

#include "discovery.h"
#include "transport.h"

#include "annotated_mutex.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>

namespace MorvakNw {

namespace {

class ReportThread;

// The report thread, made on first use, and the holder of the current I/O context. No exit-time
// destructor may meet a thread of a library that was never stopped, so they are freed only when
// the library is unloaded (or the process ends) after its last fini, when both threads have been
// joined; otherwise they stay. Defined first, so freed after every other static of this file.
struct RuntimeStorage {
    std::shared_ptr<boost::asio::io_context>* context = new std::shared_ptr<boost::asio::io_context>;
    ReportThread* reports = nullptr;
    ~RuntimeStorage();
} g_storage;

std::atomic<bool> g_loopbackOnly {false};
std::atomic<double> g_timeScale {1.0};
std::atomic<uint32_t> g_frameCap {DEFAULT_FRAME_CAP};
std::atomic<double> g_dispatchDelay {0.0};
Morvak::Mutex g_targetMutex;
std::optional<DiscoveryTarget> g_target;

Morvak::Mutex g_handleMutex;
std::unordered_map<uint64_t, Object> g_handles;
uint64_t g_nextHandle = 1;

// The report thread: connect reports run here, in order, never on the I/O thread (a report may
// delete connections or send).
class ReportThread {
public:
    void start()
    {
        Morvak::MutexLock lock(m_mutex);
        m_stop = false;
        m_thread = std::thread([this] { run(); });
        m_id = m_thread.get_id();
    }
    // Runs what is queued, then ends.
    void stop()
    {
        {
            Morvak::MutexLock lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        Morvak::MutexLock lock(m_mutex);
        m_id = {};
    }
    void post(std::function<void()> task)
    {
        {
            Morvak::MutexLock lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_cv.notify_one();
    }
    bool isCurrent()
    {
        Morvak::MutexLock lock(m_mutex);
        return m_id == std::this_thread::get_id();
    }

private:
    void run()
    {
        Morvak::MutexLock lock(m_mutex);
        for (;;) {
            lock.wait(m_cv, [this] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    Morvak::Mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_id;
};

ReportThread& reports()
{
    static ReportThread* const thread = g_storage.reports = new ReportThread;
    return *thread;
}

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Held for a whole init or fini: the count, the threads and the work guard.
Morvak::Mutex g_lifeMutex;
long long g_initCount = 0;
std::thread g_ioThread;
std::atomic<std::thread::id> g_ioThreadId;
std::optional<WorkGuard> g_work;
// Held briefly: whether new work is taken. Reports are taken until the I/O thread has ended.
Morvak::Mutex g_runMutex;
bool g_running = false;
bool g_reportsOpen = false;

Morvak::Mutex g_closableMutex;
std::map<const void*, std::function<void()>> g_closables;

RuntimeStorage::~RuntimeStorage()
{
    Morvak::MutexLock life(g_lifeMutex);
    if (g_initCount != 0)
        return; // still running: its threads may touch both
    delete reports;
    delete context;
}

} // namespace

bool loopbackOnly()
{
    return g_loopbackOnly.load();
}
void setLoopbackOnly(bool on)
{
    g_loopbackOnly = on;
}
double timeScale()
{
    return g_timeScale.load();
}
void setTimeScale(double scale)
{
    g_timeScale = scale;
}
uint32_t frameCap()
{
    return g_frameCap.load();
}
void setFrameCap(uint32_t cap)
{
    g_frameCap = cap;
}
double dispatchDelay()
{
    return g_dispatchDelay.load();
}
void setDispatchDelay(double seconds)
{
    g_dispatchDelay = seconds;
}
FrameBudget& frameBudget()
{
    // Never destroyed: connections of a late-ending I/O thread may still release into it.
    static FrameBudget* budget = new FrameBudget(DEFAULT_FRAME_BUDGET, DEFAULT_FRAME_BUDGET / SERVER_SHARES);
    return *budget;
}

std::optional<DiscoveryTarget> discoveryTarget()
{
    Morvak::MutexLock lock(g_targetMutex);
    return g_target;
}

void setDiscoveryTarget(std::optional<DiscoveryTarget> target)
{
    Morvak::MutexLock lock(g_targetMutex);
    g_target = target;
}

std::chrono::steady_clock::duration scaled(double seconds)
{
    // Ten years is "for ever" here and keeps every deadline far from the clock's limits.
    const double value = std::min(seconds * timeScale(), 10.0 * 365 * 86400);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(value, 0.0)));
}

std::optional<uint32_t> parseIPv4(const std::string& text)
{
    uint32_t address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        std::size_t digits = 0;
        uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return std::nullopt;
        address = address << 8 | value;
    }
    if (pos != text.size())
        return std::nullopt;
    return address;
}

std::string ipv4Text(uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "."
        + std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

uint64_t addHandle(Object object)
{
    Morvak::MutexLock lock(g_handleMutex);
    const uint64_t handle = g_nextHandle++;
    g_handles.emplace(handle, std::move(object));
    return handle;
}

template <class T>
T findHandle(uint64_t handle)
{
    Morvak::MutexLock lock(g_handleMutex);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end())
        return {};
    if (const T* object = std::get_if<T>(&it->second))
        return *object;
    return {};
}

template <class T>
T takeHandle(uint64_t handle)
{
    Morvak::MutexLock lock(g_handleMutex);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end())
        return {};
    const T* object = std::get_if<T>(&it->second);
    if (!object)
        return {};
    T taken = *object;
    g_handles.erase(it);
    return taken;
}

template MessagePtr findHandle<MessagePtr>(uint64_t);
template std::shared_ptr<Connection> findHandle<std::shared_ptr<Connection>>(uint64_t);
template std::shared_ptr<DiscoveryClient> findHandle<std::shared_ptr<DiscoveryClient>>(uint64_t);
template MessagePtr takeHandle<MessagePtr>(uint64_t);
template std::shared_ptr<Connection> takeHandle<std::shared_ptr<Connection>>(uint64_t);
template std::shared_ptr<DiscoveryClient> takeHandle<std::shared_ptr<DiscoveryClient>>(uint64_t);

bool running()
{
    Morvak::MutexLock lock(g_runMutex);
    return g_running;
}

std::shared_ptr<boost::asio::io_context> ioContext()
{
    Morvak::MutexLock lock(g_runMutex);
    return g_running ? *g_storage.context : nullptr;
}

bool postIo(std::function<void()> task, const boost::asio::io_context* context)
{
    Morvak::MutexLock lock(g_runMutex);
    if (!g_running || (context && context != g_storage.context->get()))
        return false;
    boost::asio::post(**g_storage.context, std::move(task));
    return true;
}

bool postReport(std::function<void()> task)
{
    Morvak::MutexLock lock(g_runMutex);
    if (!g_reportsOpen)
        return false;
    reports().post(std::move(task));
    return true;
}

bool onReportThread()
{
    return reports().isCurrent();
}

void registerClosable(const void* owner, std::function<void()> close)
{
    Morvak::MutexLock lock(g_closableMutex);
    g_closables[owner] = std::move(close);
}

void unregisterClosable(const void* owner)
{
    std::function<void()> dropped;
    Morvak::MutexLock lock(g_closableMutex);
    const auto it = g_closables.find(owner);
    if (it != g_closables.end()) {
        dropped = std::move(it->second);
        g_closables.erase(it);
    }
}

void initRuntime()
{
    Morvak::MutexLock life(g_lifeMutex);
    if (g_initCount++ > 0)
        return;
    // A context of its own for each run: the last one went with the last fini.
    auto context = std::make_shared<boost::asio::io_context>(1);
    g_work.emplace(context->get_executor());
    reports().start();
    g_ioThread = std::thread([context] { context->run(); });
    g_ioThreadId = g_ioThread.get_id();
    Morvak::MutexLock lock(g_runMutex);
    *g_storage.context = std::move(context);
    g_running = true;
    g_reportsOpen = true;
}

bool finiRuntime()
{
    // The last fini cannot join the thread it runs on; refused before anything is locked.
    const auto self = std::this_thread::get_id();
    if (self == g_ioThreadId.load() || reports().isCurrent()) {
        Morvak::MutexLock life(g_lifeMutex);
        if (g_initCount == 1)
            return false;
        if (g_initCount > 1)
            --g_initCount;
        return true;
    }
    Morvak::MutexLock life(g_lifeMutex);
    if (g_initCount == 0)
        return true;
    if (--g_initCount > 0)
        return true;
    std::shared_ptr<boost::asio::io_context> context;
    {
        Morvak::MutexLock lock(g_runMutex);
        g_running = false;
        context = std::move(*g_storage.context);
    }
    boost::asio::post(*context, [] {
        std::map<const void*, std::function<void()>> closables;
        {
            Morvak::MutexLock closableLock(g_closableMutex);
            closables = std::exchange(g_closables, {});
        }
        for (auto& [owner, close] : closables)
            close();
    });
    g_work.reset();
    // Closing cancels every pending operation, so the I/O thread runs out of work and ends; the
    // connect reports it posted run before the report thread stops.
    g_ioThread.join();
    g_ioThreadId = std::thread::id {};
    // Freed here unless a connection or an attempt not yet deleted holds it still.
    context.reset();
    {
        Morvak::MutexLock lock(g_runMutex);
        g_reportsOpen = false;
    }
    reports().stop();
    return true;
}

} // namespace MorvakNw
