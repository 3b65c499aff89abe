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
constexpr uint32_t SCP_VERIFY_RECORD_LENGTH = 0x402;
constexpr uint32_t SCP_VERIFY_SAMPLE_RATE = 0x403;
constexpr uint32_t SCP_VERIFY_SEGMENT_COUNT = 0x404;
constexpr uint32_t SCP_VERIFY_TRIGGER_DELAY = 0x405;
constexpr uint32_t SCP_VERIFY_TRIGGER_TIMEOUT = 0x406;
constexpr uint32_t SCP_IS_CHANNEL_AVAILABLE = 0x407;
constexpr uint32_t SCP_IS_CHANNEL_TRIGGER_AVAILABLE = 0x408;
constexpr uint32_t SCP_VERIFY_CHANNEL_TRIGGER_TIME = 0x409;
constexpr uint32_t SCP_START = 0x40A;
constexpr uint32_t SCP_STOP = 0x40B;
constexpr uint32_t SCP_FORCE_TRIGGER = 0x40C;
// The one request that waits 120 s instead of 30 s.
constexpr uint32_t OSCILLOSCOPE_BLOCK_DATA = 0x40D;
constexpr uint32_t SCP_CHANNEL_CONFIGURATION = 0x40E;
constexpr uint32_t SCP_DATA_OVERFLOW = 0x40F;
constexpr uint32_t SCP_VERIFY_SAMPLE_RATES = 0x410;
constexpr uint32_t SCP_IS_TIMEOUT_TRIGGERED = 0x411;
constexpr uint32_t SCP_IS_FORCE_TRIGGERED = 0x412;
constexpr uint32_t SCP_IS_CHANNEL_TRIGGERED = 0x413;
constexpr uint32_t SCP_IS_TRIGGER_INPUT_TRIGGERED = 0x414;
constexpr uint32_t SCP_TRIGGERED = 0x415;
constexpr uint32_t SCP_STREAM_DATA = 0x416;
constexpr uint32_t SCP_START_TENAXIL = 0x417;
constexpr uint32_t SCP_TENAXIL_DATA = 0x418;
constexpr uint32_t SCP_SET_TERRABEL_ENABLED = 0x41B;
constexpr uint32_t SCP_SET_TERRABEL_THRESHOLD = 0x41C;
constexpr uint32_t SCP_START_INIT_ONLY = 0x421;
constexpr uint32_t GENERATOR_INFORMATION = 0x500;
constexpr uint32_t GEN_VERIFY_AMPLITUDE = 0x501;
constexpr uint32_t GEN_VERIFY_FREQUENCY = 0x502;
constexpr uint32_t GEN_VERIFY_OFFSET = 0x503;
constexpr uint32_t GEN_VERIFY_PHASE = 0x504;
constexpr uint32_t GEN_VERIFY_SYMMETRY = 0x505;
constexpr uint32_t GEN_VERIFY_DATA_LENGTH = 0x506;
constexpr uint32_t GEN_START = 0x507;
constexpr uint32_t GEN_STOP = 0x508;
constexpr uint32_t GEN_SET_OUTPUT_ENABLE = 0x509;
constexpr uint32_t GEN_SET_SIGNAL_TYPE = 0x50A;
constexpr uint32_t GEN_SET_AMPLITUDE = 0x50B;
constexpr uint32_t GEN_SET_FREQUENCY = 0x50C;
constexpr uint32_t GEN_SET_OFFSET = 0x50D;
constexpr uint32_t GEN_SET_PHASE = 0x50E;
constexpr uint32_t GEN_SET_SYMMETRY = 0x50F;
constexpr uint32_t GEN_SET_DATA = 0x510;
constexpr uint32_t GEN_SET_OUTPUT_INVERT = 0x511;
constexpr uint32_t GEN_SET_WIDTH = 0x512;
constexpr uint32_t GEN_VERIFY_WIDTH = 0x513;
constexpr uint32_t GEN_VERIFY_BURST_SEGMENT_COUNT = 0x514;
constexpr uint32_t GEN_CONTROLLABLE_CHANGED = 0x516;
constexpr uint32_t GEN_SET_LEADING_EDGE = 0x517;
constexpr uint32_t GEN_SET_TRAILING_EDGE = 0x518;
constexpr uint32_t GEN_VERIFY_LEADING_EDGE = 0x519;
constexpr uint32_t GEN_VERIFY_TRAILING_EDGE = 0x520;
constexpr uint32_t GEN_GET_STATUS = 0x521;
constexpr uint32_t GEN_AMPLITUDE_RANGE_CHANGED = 0x522;

// The object a command concerns: 1 server, 2 device list, 3 device, 4 oscilloscope, 5 generator.
constexpr uint32_t group(uint32_t command)
{
    return command >> 8;
}

} // namespace Morvak::Network::Command
