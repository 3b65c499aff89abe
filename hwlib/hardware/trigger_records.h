// Descriptions and settings of an instrument's trigger inputs and outputs.
//
// The descriptions come from the hardware's capability records; the settings live in the
// front object's settings record, one per description and in the same order.
#pragma once

#include <cstdint>
#include <string>

namespace Morvak {

// A signal other than the channels that can trigger a measurement ("EXT 1", a generator event).
struct TriggerInputInfo {
    uint32_t id = 0;
    std::string name;
    uint64_t kinds = 0; // bit mask of trigger kind indices 0..14
};

// A signal the instrument can drive when an event occurs.
struct TriggerOutputInfo {
    uint32_t id = 0;
    std::string name;
    uint64_t events = 0; // bit mask of output event indices 0..5; 5 is the manual event
};

struct TriggerInputSettings {
    static constexpr int32_t KIND_NONE = 15;
    bool enabled = false;
    int32_t kind = KIND_NONE;
};

struct TriggerOutputSettings {
    static constexpr int32_t EVENT_NONE = 6;
    static constexpr int32_t EVENT_MANUAL = 5;
    bool enabled = false;
    int32_t event = EVENT_NONE;
};

} // namespace Morvak
