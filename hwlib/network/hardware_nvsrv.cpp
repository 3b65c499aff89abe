#include "network/hardware_nvsrv.h"

#include "network/wire/commands.h"
#include "network/wire/status.h"

#include "core/runtime/annotatedmutex.h"

#include <chrono>
#include <cstring>
#include <set>

namespace Morvak {

namespace {

constexpr uint8_t NONE_ON_WIRE = 255;

// Replies answered in place kept for a wait: more than one only when a wait timed out.
constexpr std::size_t MAX_RUN_REPLIES_KEPT = 4;

// io answers of a server's error reply.
constexpr uint16_t SERVER_UNKNOWN_ID = 6;
constexpr uint16_t SERVER_BAD_VALUE = 7;

} // namespace

bool isErrorReply(const Network::Message& reply)
{
    return reply.isError();
}

struct AbstractHardwareNVSRV::Registry {
    Mutex mutex;
    std::set<AbstractHardwareNVSRV*> living GUARDED_BY(mutex);
};

std::shared_ptr<AbstractHardwareNVSRV::Registry> AbstractHardwareNVSRV::registry()
{
    static const std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    return registry;
}

void AbstractHardwareNVSRV::countFront(AbstractRefCountObject& front)
{
    ++*m_frontCounter;
    front.destroyed().connect([counter = m_frontCounter] { --*counter; });
}

void AbstractHardwareNVSRV::abortRequests() noexcept
{
    // The connection's handler only posts to this instrument's loop and takes no lock held
    // here, so ending the connection waits for nothing of ours.
    if (m_connection)
        m_connection->abort();
    // No event follows an abort: a start waiting for its reply among them fails now.
    {
        MutexLock lock(m_runMutex);
        m_runEnded = true;
    }
    m_runReplied.notify_all();
}

std::shared_ptr<const Network::Message>
AbstractHardwareNVSRV::requestOpeningRun(uint32_t command, const Network::DataPacker* payload,
                                         const std::function<void(uint64_t)>& numbered)
{
    return requestInPlace(command, payload, true, numbered, nullptr);
}

std::shared_ptr<const Network::Message>
AbstractHardwareNVSRV::requestAnsweredInPlace(uint32_t command, const Network::DataPacker* payload,
                                              uint64_t* arrivedBefore)
{
    return requestInPlace(
        command, payload, false, [](uint64_t) {}, arrivedBefore);
}

std::shared_ptr<const Network::Message>
AbstractHardwareNVSRV::requestInPlace(uint32_t command, const Network::DataPacker* payload, bool opening,
                                      const std::function<void(uint64_t)>& numbered, uint64_t* arrivedBefore)
{
    uint64_t number = 0;
    {
        // Numbered and sent in one step: the replies come back in the order the requests left.
        MutexLock sending(m_placedSendMutex);
        uint64_t run = 0;
        {
            MutexLock lock(m_runMutex);
            if (m_runEnded)
                Network::checkStatus(MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED);
            number = ++m_placedRequests;
            if (opening)
                run = ++m_runRequests;
        }
        if (opening)
            numbered(run);
        try {
            m_connection->sendMessage(payload ? Network::Message::newRequest(command, *payload)
                                              : Network::Message::newRequest(command, 0, nullptr));
        } catch (...) {
            // Never sent, never answered: the numbers go back.
            MutexLock lock(m_runMutex);
            --m_placedRequests;
            if (opening)
                --m_runRequests;
            throw;
        }
    }
    const auto limit
        = std::chrono::duration<double>(Network::requestTimeout(command) * morvak_nw_test_get_time_scale());
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    MutexLock lock(m_runMutex);
    lock.waitUntil(m_runReplied, deadline,
                   [&]() REQUIRES(m_runMutex) { return m_runEnded || m_runReplies.count(number) != 0; });
    const auto reply = m_runReplies.find(number);
    if (reply == m_runReplies.end())
        Network::checkStatus(m_runEnded ? MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED
                                        : MORVAK_NW_ERROR_TIMEOUT);
    std::shared_ptr<const Network::Message> taken = std::move(reply->second.message);
    if (arrivedBefore)
        *arrivedBefore = reply->second.arrivedBefore;
    m_runReplies.erase(reply);
    return taken;
}

bool AbstractHardwareNVSRV::takeRunReply(const std::shared_ptr<const Network::Message>& message)
{
    if (!answeredInPlace(message->command()))
        return false;
    // Only this thread adds to the messages that arrived: the count stays as read.
    uint64_t arrivedBefore = 0;
    {
        MutexLock lock(m_arrivedMutex);
        arrivedBefore = m_arrivedCount;
    }
    {
        MutexLock lock(m_runMutex);
        const uint64_t number = ++m_placedReplies;
        m_runReplies[number] = PlacedReply {message, arrivedBefore};
        // Replies of waits that ended without them (a time-out) are not kept.
        while (m_runReplies.size() > MAX_RUN_REPLIES_KEPT)
            m_runReplies.erase(m_runReplies.begin());
        // Every message after a run-opening reply is of the new run.
        if (opensRun(message->command()))
            m_runTag.store(m_runTag.load() + 1);
    }
    m_runReplied.notify_all();
    return true;
}

void AbstractHardwareNVSRV::abortAllRequests() noexcept
{
    const std::shared_ptr<Registry> all = registry();
    MutexLock lock(all->mutex);
    for (AbstractHardwareNVSRV* instrument : all->living)
        instrument->abortRequests();
}

AbstractHardwareNVSRV::AbstractHardwareNVSRV(std::shared_ptr<Network::Connection> connection)
    : m_connection(std::move(connection)), m_gate(std::make_shared<Gate>())
{
    m_gate->target.store(this);
    std::shared_ptr<Gate> gate = m_gate;
    m_connection->setEventHandler(
        [gate](Network::Connection::Event event, const Network::Connection::Payload& payload) {
            // Runs on a thread of the network library; the object may be going: the gate says.
            if (AbstractHardwareNVSRV* target = gate->target.load())
                target->onConnectionEvent(event, payload);
        });
    // Last: a constructor that throws leaves nothing behind in the registry.
    MutexLock lock(m_registry->mutex);
    m_registry->living.insert(this);
}

AbstractHardwareNVSRV::~AbstractHardwareNVSRV()
{
    {
        MutexLock lock(m_registry->mutex);
        m_registry->living.erase(this);
    }
    clearHandler();
}

void AbstractHardwareNVSRV::clearHandler() noexcept
{
    if (!m_connection)
        return;
    try {
        // Waits for a running handler; a failure of the library here changes nothing for us.
        m_connection->setEventHandler(nullptr);
    } catch (...) {
    }
}

void AbstractHardwareNVSRV::shutDownNetworkEvents()
{
    clearHandler();
    m_gate->target.store(nullptr);
    eventSignal().disconnect_all_slots();
    stopEventLoop();
}

void AbstractHardwareNVSRV::handleArrived(const Network::Message& message, uint64_t tag)
{
    // In place, the task this runs inside may be handling a message of its own: its tag is
    // given back after.
    const uint64_t outer = m_arrivalRunTag.exchange(tag);
    try {
        onMessage(message);
    } catch (...) {
        // A malformed message changes nothing, as on the loop, which drops a task's exception.
    }
    m_arrivalRunTag.store(outer);
}

void AbstractHardwareNVSRV::onConnectionEvent(Network::Connection::Event event,
                                              const Network::Connection::Payload& payload)
{
    std::shared_ptr<Gate> gate = m_gate;
    switch (event) {
    case Network::Connection::Event::MessageArrived: {
        std::shared_ptr<const Network::Message> message
            = std::get<std::shared_ptr<const Network::Message>>(payload);
        if (!message || takeRunReply(message))
            return;
        // Handled with the run tag it arrived under: on this connection's one thread, in the
        // order of arrival, so a message the server sent before a start's reply carries the tag
        // of the run before.
        {
            MutexLock lock(m_arrivedMutex);
            const uint64_t place = ++m_arrivedCount;
            m_arrived.push_back(Arrived {std::move(message), m_runTag.load(), place});
        }
        eventLoop().post([gate] {
            if (AbstractHardwareNVSRV* target = gate->target.load())
                target->handleNextArrived();
        });
        break;
    }
    case Network::Connection::Event::Closed: {
        MutexLock lock(m_runMutex);
        m_runEnded = true;
    }
        m_runReplied.notify_all();
        eventLoop().post([gate] {
            if (AbstractHardwareNVSRV* target = gate->target.load())
                target->markRemoved();
        });
        break;
    default:
        break;
    }
}

void AbstractHardwareNVSRV::handleNextArrived()
{
    Arrived next;
    {
        MutexLock lock(m_arrivedMutex);
        if (m_arrived.empty())
            return;
        next = std::move(m_arrived.front());
        m_arrived.pop_front();
    }
    handleArrived(*next.message, next.tag);
}

void AbstractHardwareNVSRV::handleArrivedInPlace(uint64_t arrivedBefore)
{
    for (;;) {
        Arrived next;
        {
            MutexLock lock(m_arrivedMutex);
            if (m_arrived.empty() || m_arrived.front().place > arrivedBefore)
                return;
            next = std::move(m_arrived.front());
            m_arrived.pop_front();
        }
        handleArrived(*next.message, next.tag);
    }
}

std::string AbstractHardwareNVSRV::getIpAddress()
{
    return m_connection->remoteAddress();
}

uint16_t AbstractHardwareNVSRV::getIpPort()
{
    return m_connection->remotePort();
}

void AbstractHardwareNVSRV::onMessage(const Network::Message& message)
{
    switch (message.command()) {
    case Network::Command::DEVICE_EVENT: {
        Network::DataUnpacker payload = message.unpacker();
        const uint32_t event = payload.readU32();
        const uint32_t value = payload.readU32();
        onDeviceEvent(event, value);
        break;
    }
    case Network::Command::BATTERY_STATE: {
        Network::DataUnpacker payload = message.unpacker();
        BatteryState state;
        state.present = payload.readBool();
        state.charge = static_cast<int8_t>(payload.readU8());
        state.timeToEmpty = payload.readI32();
        state.timeToFull = payload.readI32();
        state.charging = payload.readBool();
        state.broken = payload.readBool();
        state.chargerConnected = payload.readBool();
        const BatteryState stored = batteryState();
        if (state.present == stored.present && state.charge == stored.charge
            && state.timeToEmpty == stored.timeToEmpty && state.timeToFull == stored.timeToFull
            && state.charging == stored.charging && state.broken == stored.broken
            && state.chargerConnected == stored.chargerConnected)
            break;
        setBatteryState(state);
        emitEvent(Event::BATTERY_STATUS_CHANGED, 0);
        break;
    }
    default:
        break;
    }
}

void AbstractHardwareNVSRV::onDeviceEvent(uint32_t, uint32_t) { }

uint32_t AbstractHardwareNVSRV::remoteIo(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                         uint32_t* outLength)
{
    const uint32_t length = static_cast<uint32_t>(inLength);
    Network::DataPacker payload;
    payload.writeU32(id);
    payload.writeU32(in ? length : 0);
    if (in)
        for (uint32_t i = 0; i < length; ++i)
            payload.writeU8(in[i]);
    payload.writeU32(out && outLength ? *outLength : 0);
    const auto reply = Network::requestAndWait(*m_connection, Network::Command::DEVICE_IO, &payload);
    // The error flag first: an error reply carries no payload, and its code is the answer.
    if (reply->isError()) {
        const uint16_t code = reply->errorCode();
        return code == SERVER_UNKNOWN_ID ? IoResult::UNKNOWN_ID
            : code == SERVER_BAD_VALUE   ? IoResult::SERVER_ERROR
                                         : IoResult::NOT_AVAILABLE;
    }
    if (reply->empty())
        return IoResult::NOT_AVAILABLE;
    if (!out || !outLength || *outLength == 0)
        return IoResult::DONE;
    Network::DataUnpacker unpacker = reply->unpacker();
    const Network::DataUnpacker::Blob blob = unpacker.readBlob();
    if (blob.size == 0 || *outLength < blob.size)
        return IoResult::NOT_AVAILABLE;
    std::memcpy(out, blob.data, blob.size);
    *outLength = blob.size;
    return IoResult::DONE;
}

void AbstractHardwareNVSRV::writeTriggerInputSettings(const TriggerInputSettings& settings,
                                                      Network::DataPacker& packer)
{
    packer.writeU32(2);
    packer.writeBool(settings.enabled);
    packer.writeU8(settings.kind == TriggerInputSettings::KIND_NONE ? NONE_ON_WIRE
                                                                    : static_cast<uint8_t>(settings.kind));
}

void AbstractHardwareNVSRV::writeTriggerOutputSettings(const TriggerOutputSettings& settings,
                                                       Network::DataPacker& packer)
{
    packer.writeU32(2);
    packer.writeBool(settings.enabled);
    packer.writeU8(settings.event == TriggerOutputSettings::EVENT_NONE
                       ? NONE_ON_WIRE
                       : static_cast<uint8_t>(settings.event));
}

} // namespace Morvak
