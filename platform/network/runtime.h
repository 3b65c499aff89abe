// Process-wide state of the stand-in: settings of the test seams, the handle registry, the one
// I/O thread with its context and the thread that delivers connect reports.
#pragma once

#include "frame.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace MorvakNw {

class Connection;
class DiscoveryClient;

// A message as the library's users see it. Never changed after it is made, so a frame being
// written and the handle holding it share it.
struct MessageData {
    FrameKind kind = FrameKind::Request;
    uint16_t command = 0;
    uint16_t errorCode = 0;
    PayloadBytes payload;
    // A reply whose parts were received into a caller's memory: `payload` holds the rest.
    bool placed = false;
};
using MessagePtr = std::shared_ptr<const MessageData>;

// ---- settings of the test seams ----
bool loopbackOnly();
void setLoopbackOnly(bool on);
double timeScale();
void setTimeScale(double scale);
uint32_t frameCap();
void setFrameCap(uint32_t cap);
double dispatchDelay();
void setDispatchDelay(double seconds);
// The memory bound shared by every connection's incomplete frames.
constexpr std::size_t DEFAULT_FRAME_BUDGET = std::size_t(4) * DEFAULT_FRAME_CAP;
// One server (address and port) holds at most this part of the budget: a quarter, one frame of the
// largest size.
constexpr std::size_t SERVER_SHARES = 4;
FrameBudget& frameBudget();
struct DiscoveryTarget {
    uint32_t address = 0; // host order
    uint16_t port = 0;
    uint32_t intervalMs = 0;
};
std::optional<DiscoveryTarget> discoveryTarget();
void setDiscoveryTarget(std::optional<DiscoveryTarget> target);
// A wait of `seconds` under the time scale, saturated to a day's multiple that cannot overflow.
std::chrono::steady_clock::duration scaled(double seconds);
inline bool isLoopback(uint32_t hostOrderAddress)
{
    return (hostOrderAddress >> 24) == 127;
}
// Strict "a.b.c.d" (decimal, 0..255 each, no leading '+' or spaces); host order.
std::optional<uint32_t> parseIPv4(const std::string& text);
std::string ipv4Text(uint32_t hostOrderAddress);

// ---- handles ----
using Object = std::variant<MessagePtr, std::shared_ptr<Connection>, std::shared_ptr<DiscoveryClient>>;
uint64_t addHandle(Object object);
template <class T>
T findHandle(uint64_t handle);
// Removes and returns the object (empty variant-alternative when missing or of another kind).
template <class T>
T takeHandle(uint64_t handle);

// ---- threads ----
// True between the first init and the last fini.
bool running();
// The I/O context of this run of the library: made by the first init, let go by the last fini once
// its thread has ended. Whatever is made on it (a connection, an attempt) holds it, so its
// descriptors (epoll, eventfd, timerfd) close when the last of them and the fini have let go.
// Empty when not running.
std::shared_ptr<boost::asio::io_context> ioContext();
// Runs `task` on the I/O thread. False (and nothing runs) when not running, or when `context` is
// given and is not this run's.
bool postIo(std::function<void()> task, const boost::asio::io_context* context = nullptr);
// Runs `task` on the report thread, in order. False (and nothing runs) when not running.
bool postReport(std::function<void()> task);
bool onReportThread();
// Counted init and fini; fini returns false when it is refused (called on a library thread).
void initRuntime();
bool finiRuntime();
// Called on the I/O thread by the last fini: every live connection and attempt closes.
void registerClosable(const void* owner, std::function<void()> close);
void unregisterClosable(const void* owner);

} // namespace MorvakNw
