// The base of every instrument reached through an instrument server: it owns the device
// connection, turns the connection's events into tasks on the instrument's own event loop,
// handles the device messages (event, battery state), offers io over the network and carries
// the wire routines the remote oscilloscope and generator share.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "hardware/hardware.h"
#include "hardware/hardware_network.h"
#include "hardware/trigger_records.h"
#include "network/wire/connection.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Morvak {

class AbstractHardwareNVSRV : public AbstractHardwareNetwork, public virtual AbstractHardware {
public:
    // Keeps the connection and installs its event handler; messages that arrive before the
    // most derived constructor starts the event loop wait in the loop's queue.
    explicit AbstractHardwareNVSRV(std::shared_ptr<Network::Connection> connection);
    ~AbstractHardwareNVSRV() override;

    std::string getIpAddress() override;
    uint16_t getIpPort() override;

    // io over the network (request 0x301). Server refusals are io results (1, 2, 3); a network
    // failure or a malformed reply throws.
    uint32_t remoteIo(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength);

    const std::shared_ptr<Network::Connection>& connection() const { return m_connection; }

    // A request whose reply opens a run of the instrument (a start): sent without waiting, its
    // reply is taken from the connection's events, in its place among the messages the server
    // sends unasked. A message that arrived before it belongs to an earlier run, one after it to
    // this run or a later one: the run tag (runTag) counts these replies, and each message is
    // handled with the tag it arrived under (arrivalRunTag). `numbered` learns the tag this
    // request's reply brings, before the request is sent. The wait is a waiting request's (its
    // time-out, the connection's end); throws as requestAndWait throws.
    std::shared_ptr<const Network::Message> requestOpeningRun(uint32_t command,
                                                              const Network::DataPacker* payload,
                                                              const std::function<void(uint64_t)>& numbered);
    // A request whose reply is taken in its place among the server's messages as a start's is,
    // without opening a run: once it is back, everything the server sent before it waits on the
    // instrument's loop already (a stop's refusal comes after the record its run completed), and
    // `arrivedBefore`, when given, says how many of the server's messages came before it (for
    // handleArrivedInPlace). The wait and the throws are requestOpeningRun's.
    std::shared_ptr<const Network::Message> requestAnsweredInPlace(uint32_t command,
                                                                   const Network::DataPacker* payload,
                                                                   uint64_t* arrivedBefore = nullptr);
    // The run-opening replies arrived so far (0 before the first).
    uint64_t runTag() const { return m_runTag.load(); }
    // Asked while a message of the server is handled on the instrument's loop: the run tag when it
    // arrived (0 outside such a handler).
    uint64_t arrivalRunTag() const { return m_arrivalRunTag.load(); }

    // The front objects opened on this instrument (a forced open shares it): counted while they
    // live, so closing one does not end the others' instrument.
    void countFront(AbstractRefCountObject& front);
    int frontCount() const { return m_frontCounter->load(); }
    // Ends the device connection: requests waiting on it fail at once; the instrument is of no
    // further use. For the host's last handle of its only front object closed while a call
    // still waits.
    void abortRequests() noexcept;
    // The same for every remote instrument of the process: the last fini, before it waits for
    // the calls still running.
    static void abortAllRequests() noexcept;

    // Wire routines shared by the remote instruments.
    static void readHardwareInfo(Network::DataUnpacker& unpacker, HardwareInfo& info);
    static TriggerInputInfo readTriggerInputInfo(Network::DataUnpacker& block);
    static TriggerOutputInfo readTriggerOutputInfo(Network::DataUnpacker& block);
    // The trigger input and output records that follow a capability block, one block each.
    static void readTriggerRecords(Network::DataUnpacker& unpacker, uint16_t inputCount, uint16_t outputCount,
                                   std::vector<TriggerInputInfo>& inputs,
                                   std::vector<TriggerOutputInfo>& outputs);
    static void writeTriggerInputSettings(const TriggerInputSettings& settings, Network::DataPacker& packer);
    static void writeTriggerOutputSettings(const TriggerOutputSettings& settings,
                                           Network::DataPacker& packer);
    // An enumerated index on the wire: its none value (and anything a byte cannot carry)
    // travels as 255.
    static uint8_t enumToWire(int64_t value, int64_t none)
    {
        return value == none || value < 0 || value > 254 ? 255 : static_cast<uint8_t>(value);
    }
    static uint32_t connectorTypeFromWire(uint32_t value);
    static uint32_t dataRawTypeFromWire(uint32_t value);
    static uint8_t tenaxilResultFromWire(uint8_t value);
    // The verify fields of an oscilloscope description (kind, version, state; no length of
    // their own, unlike the generator's verify block): a local twin of that
    // kind with the state loaded, or empty when the library has none of that kind and version.
    // A state of the wrong size or with values out of range throws std::runtime_error.
    static std::shared_ptr<AbstractHardwareOscilloscopeVerify>
    readOscilloscopeVerify(Network::DataUnpacker& unpacker, const OscilloscopeCapabilities* capabilities);
    // The same for a generator (the network's own twin, 8195, is not a local one: empty).
    static std::shared_ptr<AbstractHardwareGeneratorVerify>
    readGeneratorVerify(Network::DataUnpacker& unpacker, const GeneratorCapabilities* capabilities);

protected:
    // Handles a message of the connection on the event loop; the subclasses handle their own
    // commands and pass the rest here (0x300, 0x302).
    virtual void onMessage(const Network::Message& message);
    // onMessage with the run tag the message arrived under (arrivalRunTag) for its duration: what
    // the event loop, or a refused stop in place, runs for each message of the connection.
    void handleArrived(const Network::Message& message, uint64_t tag);
    virtual void onDeviceEvent(uint32_t event, uint32_t value);
    // Whether a message with this command is the reply of a run-opening request: a command the
    // server never sends unasked.
    virtual bool opensRun(uint32_t command) const
    {
        (void)command;
        return false;
    }
    // Whether a message with this command is the reply of a request answered in place (a
    // run-opening one or another): a command the server never sends unasked.
    virtual bool answeredInPlace(uint32_t command) const { return opensRun(command); }

    // On the instrument's loop only (inside one of its tasks, which keeps the loop from running
    // the next): handles here and now, in their order, the server's messages still waiting among
    // the first `arrivedBefore` that arrived, as the loop would have handled them, so that what
    // the server sent before a reply counts before the caller goes on. Each is handled once: the
    // loop skips those taken here.
    void handleArrivedInPlace(uint64_t arrivedBefore);

    // The first step of every most derived destructor: no connection event reaches the object
    // any more, the tasks queued so far have run, and the slots are disconnected.
    void shutDownNetworkEvents();

private:
    // Shared with the connection's handler; cleared before the object goes.
    struct Gate {
        std::atomic<AbstractHardwareNVSRV*> target;
    };

    // A server message waiting to be handled, with the run tag it arrived under and its place
    // among the messages that arrived (1 for the first).
    struct Arrived {
        std::shared_ptr<const Network::Message> message;
        uint64_t tag = 0;
        uint64_t place = 0;
    };

    void onConnectionEvent(Network::Connection::Event event, const Network::Connection::Payload& payload);
    // A task of the loop: the first message still waiting, if any (one may have been handled in
    // place meanwhile).
    void handleNextArrived();
    // Takes a reply answered in place on the connection's thread; false for any other message.
    bool takeRunReply(const std::shared_ptr<const Network::Message>& message);
    std::shared_ptr<const Network::Message> requestInPlace(uint32_t command,
                                                           const Network::DataPacker* payload, bool opening,
                                                           const std::function<void(uint64_t)>& numbered,
                                                           uint64_t* arrivedBefore);
    void clearHandler() noexcept;

    std::shared_ptr<Network::Connection> m_connection;
    std::shared_ptr<Gate> m_gate;

    // The requests answered in place and their replies, numbered in order (the server answers a
    // connection's requests in order, so a number is given and its request sent in one step,
    // under m_placedSendMutex, taken before m_runMutex); a reply nobody waits for any more is
    // dropped when a later one is taken. m_runMutex is a leaf.
    Mutex m_placedSendMutex;
    Mutex m_runMutex;
    std::condition_variable m_runReplied;
    uint64_t m_placedRequests GUARDED_BY(m_runMutex) = 0;
    uint64_t m_placedReplies GUARDED_BY(m_runMutex) = 0;
    // The run-opening ones among them: the run tag their replies bring.
    uint64_t m_runRequests GUARDED_BY(m_runMutex) = 0;
    // Each with the count of the server's messages that arrived before it.
    struct PlacedReply {
        std::shared_ptr<const Network::Message> message;
        uint64_t arrivedBefore = 0;
    };
    std::map<uint64_t, PlacedReply> m_runReplies GUARDED_BY(m_runMutex);
    bool m_runEnded GUARDED_BY(m_runMutex) = false; // the connection is gone or aborted
    std::atomic<uint64_t> m_runTag {0};
    std::atomic<uint64_t> m_arrivalRunTag {0};
    // The server's messages not yet handled, in their order of arrival: pushed on the
    // connection's thread (one loop task each), taken by the loop or by handleArrivedInPlace.
    // A leaf.
    Mutex m_arrivedMutex;
    std::deque<Arrived> m_arrived GUARDED_BY(m_arrivedMutex);
    uint64_t m_arrivedCount GUARDED_BY(m_arrivedMutex) = 0;
    // Shared with the front objects' destroyed slots, which may outlive this object.
    const std::shared_ptr<std::atomic<int>> m_frontCounter = std::make_shared<std::atomic<int>>(0);
    // Every living remote instrument, for abortAllRequests (its mutex a leaf). Each instrument
    // holds the registry, so one that goes after the statics of an unloading library still finds
    // it, and the last holder frees it (nothing is left behind by an unload).
    struct Registry;
    static std::shared_ptr<Registry> registry();
    const std::shared_ptr<Registry> m_registry = registry();
};

// Whether the reply of a request carries the server's error flag.
bool isErrorReply(const Network::Message& reply);

} // namespace Morvak
