// The server's whole surface of requests, each with the wait a client can hold it in: every
// command a connection answers (anything else is answered "not supported"), the road it is
// answered on, and the wait. The rows of the README's budget table are these waits; a test sends
// every command of every road, holding the table to the dispatch, and drives each kind into its
// wait to hold the server to the table's bounds.
#pragma once

#include "outbox.h"
#include "wire.h"
#include "wire_generator.h"
#include "wire_oscilloscope.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace Nvsrv::Budget {

// Where a request is answered.
enum class Road : uint8_t {
    Control,      // a control connection (any first request but an open makes one)
    Open,         // the first request of a device connection
    Oscilloscope, // a device connection with an oscilloscope open
    Generator,    // a device connection with a generator open
};

// What a client can make the server wait on (each a row of the README's budget table). Every
// request also arrives before it is answered: a first request while its connection waits (no
// thread), a later one in its connection's request buffer (the table's row of requests arriving);
// a kind's wait is the one its answer makes.
enum class Wait : uint8_t {
    FirstRequest, // a connection until its first request is whole: no thread
    ReplyRoom,    // the next request held back while its replies wait for the client to read
    Holder,       // an open waiting for the instrument's holder to end (at most one an instrument)
    BlockSend,    // block data sent from the record on the session's thread, until the client reads
};

struct RequestKind {
    uint16_t command;
    Road road;
    Wait wait;
};

inline constexpr std::array REQUESTS {
    RequestKind {Wire::SERVER_HELLO, Road::Control, Wait::ReplyRoom},
    RequestKind {Wire::SERVER_INFORMATION, Road::Control, Wait::ReplyRoom},
    RequestKind {Wire::SERVER_FLAG_1, Road::Control, Wait::ReplyRoom},
    RequestKind {Wire::SERVER_FLAG_2, Road::Control, Wait::ReplyRoom},
    RequestKind {Wire::DEVICE_LIST, Road::Control, Wait::ReplyRoom},
    RequestKind {Wire::ENTRY_SET, Road::Control, Wait::ReplyRoom},
    RequestKind {Wire::ENTRY_LIST, Road::Control, Wait::ReplyRoom},
    RequestKind {Wire::ENTRY_GET, Road::Control, Wait::ReplyRoom},
    RequestKind {Wire::ENTRY_CLEAR, Road::Control, Wait::ReplyRoom},
    RequestKind {Wire::OPEN_OSCILLOSCOPE, Road::Open, Wait::Holder},
    RequestKind {Wire::OPEN_GENERATOR, Road::Open, Wait::Holder},
    RequestKind {Wire::DEVICE_IO, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::INFORMATION, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::VERIFY_RECORD_LENGTH, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::VERIFY_SAMPLE_RATE, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::VERIFY_SEGMENT_COUNT, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::VERIFY_TRIGGER_DELAY, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::VERIFY_TRIGGER_TIMEOUT, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::IS_CHANNEL_AVAILABLE, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::IS_CHANNEL_TRIGGER_AVAILABLE, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::VERIFY_CHANNEL_TRIGGER_TIME, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::START, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::STOP, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::FORCE_TRIGGER, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::GET_DATA, Road::Oscilloscope, Wait::BlockSend},
    RequestKind {Wire::Scope::VERIFY_SAMPLE_RATES, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::IS_TIMEOUT_TRIGGERED, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::IS_FORCE_TRIGGERED, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::IS_CHANNEL_TRIGGERED, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::IS_TRIGGER_INPUT_TRIGGERED, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::START_TENAXIL, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::SET_TERRABEL_ENABLED, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::SET_TERRABEL_THRESHOLD, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::Scope::START_INIT_ONLY, Road::Oscilloscope, Wait::ReplyRoom},
    RequestKind {Wire::DEVICE_IO, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::INFORMATION, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::START, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::STOP, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::GET_STATUS, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_OUTPUT_ENABLE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_OUTPUT_INVERT, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_SIGNAL_TYPE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_AMPLITUDE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_FREQUENCY, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_OFFSET, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_PHASE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_SYMMETRY, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_WIDTH, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_LEADING_EDGE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_TRAILING_EDGE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::SET_DATA, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_AMPLITUDE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_FREQUENCY, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_OFFSET, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_PHASE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_SYMMETRY, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_WIDTH, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_LEADING_EDGE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_TRAILING_EDGE, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_DATA_LENGTH, Road::Generator, Wait::ReplyRoom},
    RequestKind {GeneratorWire::VERIFY_BURST_SEGMENT_COUNT, Road::Generator, Wait::ReplyRoom},
};

// The threads of the server beyond its accepting one: a served connection has two (its session
// and its outbox), an opened instrument a third (its events), and so has an open while it waits
// for the instrument's holder (its events thread is made before the wait).
inline constexpr std::size_t THREADS_A_SESSION = 2;
inline constexpr std::size_t THREADS_AN_INSTRUMENT = 3;
// What one reply may add to a full queue: the largest the server makes is a verify of as many
// sample rates as a request may carry, one eight-byte rate for each the request has.
inline constexpr std::size_t largestReply(std::size_t requestLimit)
{
    return requestLimit;
}
// The most a connection's queue holds: its room, which holds back its next request, and the one
// reply made after the last request read.
inline constexpr std::size_t queueBound(const Outbox::Bounds& bounds, std::size_t requestLimit)
{
    return bounds.roomBytes + largestReply(requestLimit);
}

} // namespace Nvsrv::Budget
