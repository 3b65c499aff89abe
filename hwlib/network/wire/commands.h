// The command numbers of the network instrument protocol. The high byte groups them by the object
// they concern; a reply carries its request's number. Which payload each carries is specified with
// the code that builds and reads it:
//   0x101 0x105 0x109 0x10E  server hello, information, two flags: sent without waiting on the
//                            control connection, replies handled as events (server protocol)
//   0x10A..0x10D             server entries set, list, get, clear: request and wait (property io)
//   0x102 0x103              open oscilloscope / generator: request and wait on a new connection
//                            (network device-list items)
//   0x205 0x206 0x208        device added, removed, opened or closed by a client: sent by the
//                            server on its own (server protocol)
//   0x207                    device list: sent without waiting, reply handled as an event
//   0x300 0x301 0x302        device event, device io, battery state (network hardware base)
//   0x400..0x421             oscilloscope information, settings, start, stop, data and events;
//                            0x402..0x410 also the verify questions of its twin
//   0x500..0x522             generator information, settings, start, stop and events;
//                            0x501..0x506, 0x513, 0x514, 0x519, 0x520 also its twin's questions
#pragma once

#include <cstdint>

namespace Morvak::Network::Command {

constexpr uint32_t SERVER_HELLO = 0x101;
constexpr uint32_t OPEN_OSCILLOSCOPE = 0x102;
constexpr uint32_t OPEN_GENERATOR = 0x103;
constexpr uint32_t SERVER_INFORMATION = 0x105;
constexpr uint32_t SERVER_FLAG_A = 0x109;
constexpr uint32_t SERVER_ENTRY_SET = 0x10A;
constexpr uint32_t SERVER_ENTRY_LIST = 0x10B;
constexpr uint32_t SERVER_ENTRY_GET = 0x10C;
constexpr uint32_t SERVER_ENTRY_CLEAR = 0x10D;
constexpr uint32_t SERVER_FLAG_B = 0x10E;
constexpr uint32_t DEVICE_ADDED = 0x205;
constexpr uint32_t DEVICE_REMOVED = 0x206;
constexpr uint32_t DEVICE_LIST = 0x207;
constexpr uint32_t DEVICE_OPENED_OR_CLOSED = 0x208;
constexpr uint32_t DEVICE_EVENT = 0x300;
constexpr uint32_t DEVICE_IO = 0x301;
constexpr uint32_t BATTERY_STATE = 0x302;
constexpr uint32_t OSCILLOSCOPE_INFORMATION = 0x400;
// The one request that waits 120 s instead of 30 s.
constexpr uint32_t OSCILLOSCOPE_BLOCK_DATA = 0x40D;
constexpr uint32_t GENERATOR_INFORMATION = 0x500;

// The object a command concerns: 1 server, 2 device list, 3 device, 4 oscilloscope, 5 generator.
constexpr uint32_t group(uint32_t command)
{
    return command >> 8;
}

} // namespace Morvak::Network::Command
