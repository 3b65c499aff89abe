// The trigger searches of libmorvak-m as one table: a kind per search, its name, and one call
// form for the search of every sample type. The library numbers its searches by it; its tests
// and its benchmark walk it instead of naming each search again.
#pragma once

#include "morvak_m.h"

#include <cstdint>

namespace MorvakTrigger {

enum Kind : uint32_t {
    EDGE_RISING,
    EDGE_FALLING,
    WINDOW_INSIDE,
    WINDOW_OUTSIDE,
    WINDOW_ENTER,
    WINDOW_EXIT,
    PULSE_WIDTH_POSITIVE,
    PULSE_WIDTH_NEGATIVE,
    RUNT_PULSE_POSITIVE,
    RUNT_PULSE_NEGATIVE,
    RUNT_PULSE_ANY,
    INTERVAL_POSITIVE,
    INTERVAL_NEGATIVE,
    KIND_COUNT
};

inline constexpr const char* NAMES[KIND_COUNT] = {
    "edge_rising",         "edge_falling",        "window_inside",        "window_outside",
    "window_enter",        "window_exit",         "pulse_width_positive", "pulse_width_negative",
    "runt_pulse_positive", "runt_pulse_negative", "runt_pulse_any",       "interval_positive",
    "interval_negative",
};

// What any search takes besides its samples: the thresholds in the order its function names
// them (two, or four for entering and leaving a window), and for the timed searches (pulse
// width, runt pulse, interval) the condition and its two times in samples.
template <typename T>
struct Arguments {
    T thresholds[4];
    uint32_t condition;
    int32_t t0;
    int32_t t1;
};

// Runs the search of `kind` over [s, s + n) with the stream state *st (window outside keeps
// none); ~0 for a kind outside the table.
#define MORVAK_M_TRIGGER_TABLE_SEARCH(SUFFIX, T)                                                             \
    inline uint32_t search(Kind kind, const T* s, uint64_t n, const Arguments<T>& a, uint64_t* r, void** st) \
    {                                                                                                        \
        const T* t = a.thresholds;                                                                           \
        const uint32_t k = a.condition;                                                                      \
        switch (kind) {                                                                                      \
        case EDGE_RISING:                                                                                    \
            return morvak_m_trigger_edge_rising_##SUFFIX(s, n, t[0], t[1], r, st);                           \
        case EDGE_FALLING:                                                                                   \
            return morvak_m_trigger_edge_falling_##SUFFIX(s, n, t[0], t[1], r, st);                          \
        case WINDOW_INSIDE:                                                                                  \
            return morvak_m_trigger_window_inside_##SUFFIX(s, n, t[0], t[1], r, st);                         \
        case WINDOW_OUTSIDE:                                                                                 \
            return morvak_m_trigger_window_outside_##SUFFIX(s, n, t[0], t[1], r);                            \
        case WINDOW_ENTER:                                                                                   \
            return morvak_m_trigger_window_enter_##SUFFIX(s, n, t[0], t[1], t[2], t[3], r, st);              \
        case WINDOW_EXIT:                                                                                    \
            return morvak_m_trigger_window_exit_##SUFFIX(s, n, t[0], t[1], t[2], t[3], r, st);               \
        case PULSE_WIDTH_POSITIVE:                                                                           \
            return morvak_m_trigger_pulse_width_positive_##SUFFIX(s, n, t[0], t[1], k, a.t0, a.t1, r, st);   \
        case PULSE_WIDTH_NEGATIVE:                                                                           \
            return morvak_m_trigger_pulse_width_negative_##SUFFIX(s, n, t[0], t[1], k, a.t0, a.t1, r, st);   \
        case RUNT_PULSE_POSITIVE:                                                                            \
            return morvak_m_trigger_runt_pulse_positive_##SUFFIX(s, n, t[0], t[1], k, a.t0, a.t1, r, st);    \
        case RUNT_PULSE_NEGATIVE:                                                                            \
            return morvak_m_trigger_runt_pulse_negative_##SUFFIX(s, n, t[0], t[1], k, a.t0, a.t1, r, st);    \
        case RUNT_PULSE_ANY:                                                                                 \
            return morvak_m_trigger_runt_pulse_any_##SUFFIX(s, n, t[0], t[1], k, a.t0, a.t1, r, st);         \
        case INTERVAL_POSITIVE:                                                                              \
            return morvak_m_trigger_interval_positive_##SUFFIX(s, n, t[0], t[1], k, a.t0, a.t1, r, st);      \
        case INTERVAL_NEGATIVE:                                                                              \
            return morvak_m_trigger_interval_negative_##SUFFIX(s, n, t[0], t[1], k, a.t0, a.t1, r, st);      \
        case KIND_COUNT:                                                                                     \
            break;                                                                                           \
        }                                                                                                    \
        return ~0u;                                                                                          \
    }

MORVAK_M_TRIGGER_TABLE_SEARCH(u8, uint8_t)
MORVAK_M_TRIGGER_TABLE_SEARCH(u16, uint16_t)
MORVAK_M_TRIGGER_TABLE_SEARCH(f32, float)

#undef MORVAK_M_TRIGGER_TABLE_SEARCH

} // namespace MorvakTrigger
