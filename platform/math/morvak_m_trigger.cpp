// Trigger searches of libmorvak-m. Every search is a small state machine whose phases each
// wait for one kind of sample ("the first sample at or below the arm level") with the block
// scan findFirst (blockscan.h).
#include "morvak_m.h"

#include "blockscan.h"
#include "morvak_m_trigger_table.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>

namespace {

// Searches are numbered by the table their tests and benchmark share.
using Search = MorvakTrigger::Kind;
using enum MorvakTrigger::Kind;

// Finds trigger points in sample streams that arrive in blocks, carrying progress between blocks
// in a heap-allocated State behind the caller's void pointer. A typed exported function turns
// thresholds into predicates, run checks the arguments and the state, and a search body resumes
// from the phase the last block left. A result below count is the hit's index in the block; a
// result equal to count means no hit. After a hit the next block must begin at the sample after
// it. Thresholds and timing are not kept in the State, so each call supplies them again.
constexpr uint32_t STATE_MAGIC = 0x5452474Du;

// What a search remembers of its stream. position is the stream index of the first sample
// of the next block; mark is the stream index of the start of the running pulse or of the
// last edge.
struct State {
    // run compares this before the tag and refuses a state whose value differs.
    uint32_t magic = STATE_MAGIC;
    uint32_t tag = 0; // search * 4 + sample type
    // Its meaning belongs to the search that owns the state. Zero is the starting phase of every
    // search here, so a new State fits them all without further set-up.
    uint32_t phase = 0;
    // Used by the interval searches only: false until the first edge, when mark does not yet hold
    // an edge to measure from.
    bool hasEdge = false;
    uint64_t position = 0;
    uint64_t mark = 0;
};

// The result must stay below 4, because run adds it to search * 4 to form the tag. Types other
// than uint8_t and uint16_t share the value 2, so a further sample type needs a case of its own or
// its states would pass for those of float.
template <typename T>
constexpr uint32_t typeId()
{
    if constexpr (std::is_same_v<T, uint8_t>)
        return 0;
    else if constexpr (std::is_same_v<T, uint16_t>)
        return 1;
    else
        return 2;
}

using MorvakPlatform::findFirst;

// First sample in [i, n) outside [low, high] (above high or below low). For integer
// samples with low <= high this is one unsigned compare of x - low per sample instead of two.
template <typename T>
inline uint64_t findOutside(const T* s, uint64_t i, uint64_t n, T high, T low)
{
    // The difference is cast back to T so that it wraps for samples below low. With uint8_t, low
    // 10 and high 20, width is 10: x = 5 gives 251 and is outside, x = 20 gives 10 and is not.
    if constexpr (std::is_integral_v<T>) {
        // With low above high the width itself would wrap (low 20, high 10 gives 246 for uint8_t)
        // and most samples would be missed. The two-compare form below then reports every sample
        // as outside.
        if (low <= high) {
            const T width = static_cast<T>(high - low);
            return findFirst(s, i, n, [low, width](T x) { return static_cast<T>(x - low) > width; });
        }
    }
    // The single | evaluates both compares without a branch. A float NaN fails both of them, so it
    // does not count as outside.
    return findFirst(s, i, n, [high, low](T x) { return (x > high) | (x < low); });
}

// First sample in [i, n) inside [low, high]; the mirror of findOutside.
template <typename T>
inline uint64_t findInside(const T* s, uint64_t i, uint64_t n, T high, T low)
{
    // Uses the same wrapped difference: with uint8_t, low 10 and high 20, x = 5 becomes 251, which
    // is above the width of 10, so it is rejected without a separate test against low.
    if constexpr (std::is_integral_v<T>) {
        if (low <= high) {
            const T width = static_cast<T>(high - low);
            return findFirst(s, i, n, [low, width](T x) { return static_cast<T>(x - low) <= width; });
        }
    }
    // With low above high no sample can satisfy both compares and the scan finds nothing. A NaN is
    // not inside either, so for floats this is not the exact negation of findOutside.
    return findFirst(s, i, n, [high, low](T x) { return (x <= high) & (x >= low); });
}

// A condition on a width counted in samples, shared by the pulse, runt and interval searches.
struct Timing {
    uint32_t condition;
    uint64_t t0;
    uint64_t t1;

    // Negative limits become 0 before they are widened to unsigned; a plain conversion would turn
    // -1 into a huge width.
    Timing(uint32_t c, int32_t a, int32_t b)
        : condition(c), t0(a > 0 ? static_cast<uint64_t>(a) : 0), t1(b > 0 ? static_cast<uint64_t>(b) : 0)
    {
    }

    // Conditions 1 and 2 look at t0 alone, and with t0 = 0 condition 1 is never met. Conditions 3
    // and 4 sort the two limits first, so their order does not matter: t0 = 10 and t1 = 4 accept
    // widths 4 to 10 under 3, ends included, and the widths outside that range under 4. Any other
    // condition value accepts every width.
    bool meets(uint64_t width) const
    {
        const uint64_t lo = std::min(t0, t1);
        const uint64_t hi = std::max(t0, t1);
        switch (condition) {
        case 1:
            return width < t0;
        case 2:
            return width > t0;
        case 3:
            return lo <= width && width <= hi;
        case 4:
            return width < lo || width > hi;
        default:
            return true;
        }
    }
};

// Runs one search over a block: checks the arguments, finds or makes the state, lets body
// find the trigger and advances the stream position by what the block consumed.
template <typename T, typename Body>
uint32_t run(Search search, const T* samples, uint64_t count, uint64_t* result, void** state, Body body)
{
    // Set before the checks, so a call that fails still reports no hit wherever result can be
    // written.
    if (result != nullptr)
        *result = count;
    if (result == nullptr || state == nullptr || (count != 0 && samples == nullptr))
        return MORVAK_M_STATUS_NULL_POINTER;
    // Keeps a state tied to one search and one sample type: search number 3 on uint16_t gives 3 *
    // 4 + 1 = 13. Without it a phase left by one search would be read with another search's
    // meaning.
    const uint32_t tag = static_cast<uint32_t>(search) * 4 + typeId<T>();
    auto* st = static_cast<State*>(*state);
    if (st != nullptr) {
        if (st->magic != STATE_MAGIC || st->tag != tag)
            return MORVAK_M_STATUS_STATE_MISMATCH;
    } else {
        // The first call, with *state null, allocates the state. The caller then owns it and gives
        // it back through morvak_m_state_free.
        st = new (std::nothrow) State;
        if (st == nullptr)
            return MORVAK_M_STATUS_OUT_OF_MEMORY;
        st->tag = tag;
        *state = st;
    }
    // Tested after the state is made, so an empty first block still leaves the caller with a valid
    // state, and the position does not move.
    if (count == 0)
        return MORVAK_M_STATUS_SUCCESS;
    const uint64_t hit = body(*st, samples, count);
    *result = hit;
    // The hit sample counts as consumed and the samples behind it do not. At position 100 with a
    // block of 50 and a hit at 7, the position becomes 108, and the next call must start at index
    // 8 of this block or later widths come out wrong.
    st->position += hit < count ? hit + 1 : count;
    return MORVAK_M_STATUS_SUCCESS;
}

// ---- edges ----

// arms(x): the sample arms the trigger; fires(x): an armed trigger fires on it.
template <typename T, typename Arms, typename Fires>
uint64_t edge(State& st, const T* s, uint64_t n, Arms arms, Fires fires)
{
    // A trigger armed in an earlier block skips the arming scan and looks for the firing sample
    // from index 0.
    uint64_t i = 0;
    if (st.phase == 0) {
        i = findFirst(s, 0, n, arms);
        if (i == n)
            return n;
        st.phase = 1;
    }
    // Starts at the arming sample itself, not after it, so one sample can arm and fire when the
    // two levels meet: a rising edge with arm and level both 5 hits on a single 5.
    i = findFirst(s, i, n, fires);
    // Only a hit disarms. When the block ends first, phase 1 stays and the next block goes on
    // waiting.
    if (i < n)
        st.phase = 0;
    return i;
}

// ---- windows ----

enum WindowPhase : uint32_t { FRESH = 0, BELOW = 1, ABOVE = 2 };

// Hits on a sample inside the window, or on the first one that comes back across the limit the
// signal had passed. A signal that stays inside hits on each sample as the caller continues after
// every hit.
template <typename T>
uint64_t windowInside(State& st, const T* s, uint64_t n, T high, T low)
{
    uint64_t i = 0;
    // The loop ends on the phase, not on the index, and i has already moved past the sample that
    // set it. That may leave i equal to n, in which case the scan below returns n and the phase
    // waits for the next block. A NaN matches no branch and is skipped.
    for (; st.phase == FRESH; ++i) {
        if (i == n)
            return n;
        const T x = s[i];
        if (x > high)
            st.phase = ABOVE;
        else if (x < low)
            st.phase = BELOW;
        else if (x <= high && x >= low)
            return i; // inside at once; the next sample is judged afresh
    }
    // Only the limit that was crossed is tested. With high 20 and low 10, the samples 25, 5 hit on
    // the 5, although it lies beyond the other limit.
    if (st.phase == ABOVE)
        i = findFirst(s, i, n, [high](T x) { return x <= high; });
    else
        i = findFirst(s, i, n, [low](T x) { return x >= low; });
    if (i < n)
        st.phase = FRESH;
    return i;
}

// Unlike windowInside, this needs the signal to reach highArm or lowArm first: samples that begin
// inside the window give no hit until one of the arm levels has been seen.
template <typename T>
uint64_t windowEnter(State& st, const T* s, uint64_t n, T highArm, T high, T lowArm, T low)
{
    uint64_t i = 0;
    if (st.phase == FRESH) {
        i = findFirst(s, 0, n, [highArm, lowArm](T x) { return (x >= highArm) | (x <= lowArm); });
        if (i == n)
            return n;
        // The upper side is tested first, so it wins if the arm levels are set such that a sample
        // satisfies both.
        st.phase = s[i] >= highArm ? ABOVE : BELOW;
    }
    // The scan includes the arming sample. With highArm and high both 20, a sample of 20 arms from
    // above and hits at once.
    if (st.phase == ABOVE)
        i = findFirst(s, i, n, [high](T x) { return x <= high; });
    else
        i = findFirst(s, i, n, [low](T x) { return x >= low; });
    if (i < n)
        st.phase = FRESH;
    return i;
}

// Arms on a sample within [lowArm, highArm] and hits on the first later sample outside [low,
// high]. An arming range narrower than the window keeps noise near a limit from giving repeated
// hits.
template <typename T>
uint64_t windowExit(State& st, const T* s, uint64_t n, T highArm, T high, T lowArm, T low)
{
    uint64_t i = 0;
    if (st.phase == 0) {
        i = findInside(s, 0, n, highArm, lowArm);
        if (i == n)
            return n;
        // Kept when the block runs out, including when the arming sample was its last one; the
        // next block then starts straight with the outside scan at index 0.
        st.phase = 1;
        ++i; // the arming sample itself does not leave the window
    }
    i = findOutside(s, i, n, high, low);
    if (i < n)
        st.phase = 0;
    return i;
}

// ---- pulse widths ----

enum PulsePhase : uint32_t { UNKNOWN = 0, RESTING = 1, IN_PULSE = 2 };

// rests(x): the signal is on its resting side (a positive pulse rests low); starts(x): the
// signal is on the pulse's side.
template <typename T, typename Rests, typename Starts>
uint64_t pulseWidth(State& st, const T* s, uint64_t n, Rests rests, Starts starts, const Timing& timing)
{
    // Traced for a positive pulse with low 2 and high 10 over 0, 12, 12, 5, 1: index 0 rests,
    // index 1 starts the pulse, the 5 is on neither side and lets it run on, and index 4 ends it
    // with width 3.
    uint64_t i = 0;
    for (;;) {
        switch (st.phase) {
        // A resting sample must come first, so a pulse already under way when the stream begins is
        // not measured from a false start.
        case UNKNOWN:
            i = findFirst(s, i, n, rests);
            if (i == n)
                return n;
            st.phase = RESTING;
            break;
        case RESTING:
            i = findFirst(s, i, n, starts);
            if (i == n)
                return n;
            st.phase = IN_PULSE;
            // A stream index rather than a block index, so it still holds when the pulse ends in a
            // later block.
            st.mark = st.position + i;
            break;
        default:
            i = findFirst(s, i, n, rests);
            if (i == n)
                return n;
            // Set before the timing test because the sample that ends a pulse is also the rest
            // before the next one, whether or not the width is accepted.
            st.phase = RESTING;
            // A pulse may span blocks: started at stream index 98 and ended at index 3 of a block
            // at position 100, it has width 103 - 98 = 5.
            if (timing.meets(st.position + i - st.mark))
                return i;
            break;
        }
        ++i; // every sample changes the state at most once
    }
}

// ---- runt pulses ----

enum RuntPhase : uint32_t { R_UNKNOWN = 0, R_LOW = 1, R_HIGH = 2, R_FROM_LOW = 3, R_FROM_HIGH = 4 };

// Follows the signal between low and high and reports a pulse that leaves one level and returns to
// it without reaching the other. With low 2 and high 10, the samples 0, 5, 6, 1 enter the band at
// index 1 and fall back at index 3, a positive runt of width 2.
template <typename T>
uint64_t runtPulse(State& st, const T* s, uint64_t n, T high, T low, const Timing& timing, bool positive,
                   bool negative)
{
    // Both levels count as reached on equality, so the band between them excludes low and high
    // themselves.
    const auto outOfBand = [high, low](T x) { return (x <= low) | (x >= high); };
    uint64_t i = 0;
    // The increment runs after each phase change, so the sample that caused one is not examined
    // again in the new phase.
    for (;; ++i) {
        switch (st.phase) {
        // A signal that starts between the levels is ignored until it reaches one of them, since
        // the side it came from is not known.
        case R_UNKNOWN:
            i = findFirst(s, i, n, outOfBand);
            if (i == n)
                return n;
            st.phase = s[i] <= low ? R_LOW : R_HIGH;
            break;
        case R_LOW:
            i = findFirst(s, i, n, [low](T x) { return x > low; });
            if (i == n)
                return n;
            // A jump from low straight to high has no sample in the band and is a full edge, so no
            // mark is taken.
            if (s[i] >= high) {
                st.phase = R_HIGH;
            } else {
                st.phase = R_FROM_LOW;
                st.mark = st.position + i;
            }
            break;
        case R_HIGH:
            i = findFirst(s, i, n, [high](T x) { return x < high; });
            if (i == n)
                return n;
            if (s[i] <= low) {
                st.phase = R_LOW;
            } else {
                st.phase = R_FROM_HIGH;
                st.mark = st.position + i;
            }
            break;
        case R_FROM_LOW:
            i = findFirst(s, i, n, outOfBand);
            if (i == n)
                return n;
            // Back at low means a runt; reaching high instead means a complete rise. The phase is
            // updated even if the runt is not wanted or its width fails, so tracking continues
            // from the right level.
            if (s[i] <= low) {
                st.phase = R_LOW;
                if (positive && timing.meets(st.position + i - st.mark))
                    return i;
            } else {
                st.phase = R_HIGH;
            }
            break;
        default: // R_FROM_HIGH
            i = findFirst(s, i, n, outOfBand);
            if (i == n)
                return n;
            // The mirror of the case above: reaching low completes a full fall, and only a return
            // to high can be a negative runt.
            if (s[i] <= low) {
                st.phase = R_LOW;
            } else {
                st.phase = R_HIGH;
                if (negative && timing.meets(st.position + i - st.mark))
                    return i;
            }
            break;
        }
    }
}

// ---- intervals ----

template <typename T, typename Arms, typename Fires>
uint64_t interval(State& st, const T* s, uint64_t n, Arms arms, Fires fires, const Timing& timing)
{
    // Finds edges as edge does, but reports one only if its distance from the edge before it meets
    // the timing. With edges at 10, 15 and 27 and condition 2 with t0 = 8, the distance 5 fails
    // and 12 passes, so the hit is at 27.
    uint64_t i = 0;
    for (;;) {
        if (st.phase == 0) {
            i = findFirst(s, i, n, arms);
            if (i == n)
                return n;
            st.phase = 1;
        }
        i = findFirst(s, i, n, fires);
        if (i == n)
            return n;
        st.phase = 0;
        const uint64_t edgeAt = st.position + i;
        // The first edge of a stream has nothing before it and is never a hit, even under a
        // condition that accepts every width. This must be worked out before mark is overwritten
        // below.
        const bool hit = st.hasEdge && timing.meets(edgeAt - st.mark);
        st.hasEdge = true;
        // Moved on at every edge, accepted or not, so the distance is always taken between
        // neighbouring edges.
        st.mark = edgeAt;
        if (hit)
            return i;
        // The firing sample is not offered to the arming test, which matches a return with a hit,
        // where run also steps past it.
        ++i;
    }
}

// ---- the exported forms ----

template <typename T>
uint32_t edgeRisingSearch(const T* samples, uint64_t count, T arm, T level, uint64_t* result, void** state)
{
    return run(EDGE_RISING, samples, count, result, state, [=](State& st, const T* s, uint64_t n) {
        return edge(
            st, s, n, [arm](T x) { return x <= arm; }, [level](T x) { return x >= level; });
    });
}

// The rising search with both compares turned round: a sample at or above arm arms it, and one at
// or below level fires it.
template <typename T>
uint32_t edgeFallingSearch(const T* samples, uint64_t count, T arm, T level, uint64_t* result, void** state)
{
    return run(EDGE_FALLING, samples, count, result, state, [=](State& st, const T* s, uint64_t n) {
        return edge(
            st, s, n, [arm](T x) { return x >= arm; }, [level](T x) { return x <= level; });
    });
}

template <typename T>
uint32_t windowInsideSearch(const T* samples, uint64_t count, T high, T low, uint64_t* result, void** state)
{
    return run(WINDOW_INSIDE, samples, count, result, state,
               [=](State& st, const T* s, uint64_t n) { return windowInside(st, s, n, high, low); });
}

// Needs no state because each sample is judged alone, so it bypasses run and repeats the checks
// that still apply.
template <typename T>
uint32_t windowOutsideSearch(const T* samples, uint64_t count, T high, T low, uint64_t* result)
{
    if (result != nullptr)
        *result = count;
    if (result == nullptr || (count != 0 && samples == nullptr))
        return MORVAK_M_STATUS_NULL_POINTER;
    *result = findOutside(samples, 0, count, high, low);
    return MORVAK_M_STATUS_SUCCESS;
}

template <typename T>
uint32_t windowEnterSearch(const T* samples, uint64_t count, T highArm, T high, T lowArm, T low,
                           uint64_t* result, void** state)
{
    return run(WINDOW_ENTER, samples, count, result, state, [=](State& st, const T* s, uint64_t n) {
        return windowEnter(st, s, n, highArm, high, lowArm, low);
    });
}

template <typename T>
uint32_t windowExitSearch(const T* samples, uint64_t count, T highArm, T high, T lowArm, T low,
                          uint64_t* result, void** state)
{
    return run(WINDOW_EXIT, samples, count, result, state, [=](State& st, const T* s, uint64_t n) {
        return windowExit(st, s, n, highArm, high, lowArm, low);
    });
}

// The two polarities use the same predicates with their roles swapped: a positive pulse rests at
// or below low and starts at or above high. They have separate search numbers, so a state from one
// is refused by the other.
template <typename T>
uint32_t pulseWidthSearch(bool positive, const T* samples, uint64_t count, T high, T low, uint32_t condition,
                          int32_t t0, int32_t t1, uint64_t* result, void** state)
{
    // Lives on this stack frame and is captured by reference below, which works because run calls
    // the body before it returns and does not store it.
    const Timing timing(condition, t0, t1);
    const auto isLow = [low](T x) { return x <= low; };
    const auto isHigh = [high](T x) { return x >= high; };
    if (positive)
        return run(
            PULSE_WIDTH_POSITIVE, samples, count, result, state,
            [&](State& st, const T* s, uint64_t n) { return pulseWidth(st, s, n, isLow, isHigh, timing); });
    return run(PULSE_WIDTH_NEGATIVE, samples, count, result, state, [&](State& st, const T* s, uint64_t n) {
        return pulseWidth(st, s, n, isHigh, isLow, timing);
    });
}

template <typename T>
uint32_t runtPulseSearch(Search search, const T* samples, uint64_t count, T high, T low, uint32_t condition,
                         int32_t t0, int32_t t1, uint64_t* result, void** state)
{
    const Timing timing(condition, t0, t1);
    // Each flag excludes only the opposite polarity, so RUNT_PULSE_ANY leaves both set.
    const bool positive = search != RUNT_PULSE_NEGATIVE;
    const bool negative = search != RUNT_PULSE_POSITIVE;
    return run(search, samples, count, result, state, [&](State& st, const T* s, uint64_t n) {
        return runtPulse(st, s, n, high, low, timing, positive, negative);
    });
}

// Takes level before arm, while the negative form takes arm before level. Both are of type T, so
// the compiler will not notice a swap.
template <typename T>
uint32_t intervalPositiveSearch(const T* samples, uint64_t count, T level, T arm, uint32_t condition,
                                int32_t t0, int32_t t1, uint64_t* result, void** state)
{
    const Timing timing(condition, t0, t1);
    return run(INTERVAL_POSITIVE, samples, count, result, state, [&](State& st, const T* s, uint64_t n) {
        return interval(
            st, s, n, [arm](T x) { return x <= arm; }, [level](T x) { return x >= level; }, timing);
    });
}

template <typename T>
uint32_t intervalNegativeSearch(const T* samples, uint64_t count, T arm, T level, uint32_t condition,
                                int32_t t0, int32_t t1, uint64_t* result, void** state)
{
    const Timing timing(condition, t0, t1);
    return run(INTERVAL_NEGATIVE, samples, count, result, state, [&](State& st, const T* s, uint64_t n) {
        return interval(
            st, s, n, [arm](T x) { return x >= arm; }, [level](T x) { return x <= level; }, timing);
    });
}

} // namespace

// Defines the exported functions for one sample type. They have C linkage, where names cannot be
// overloaded, so SUFFIX keeps the types apart. The backslashes join the lines before comments are
// removed, so a // comment inside would swallow the rest of the definition.
#define MORVAK_M_DEFINE_TRIGGER_SEARCHES(SUFFIX, T)                                                          \
    uint32_t morvak_m_trigger_edge_rising_##SUFFIX(const T* samples, uint64_t count, T arm, T level,         \
                                                   uint64_t* result, void** state)                           \
    {                                                                                                        \
        return edgeRisingSearch<T>(samples, count, arm, level, result, state);                               \
    }                                                                                                        \
    uint32_t morvak_m_trigger_edge_falling_##SUFFIX(const T* samples, uint64_t count, T arm, T level,        \
                                                    uint64_t* result, void** state)                          \
    {                                                                                                        \
        return edgeFallingSearch<T>(samples, count, arm, level, result, state);                              \
    }                                                                                                        \
    uint32_t morvak_m_trigger_window_inside_##SUFFIX(const T* samples, uint64_t count, T high, T low,        \
                                                     uint64_t* result, void** state)                         \
    {                                                                                                        \
        return windowInsideSearch<T>(samples, count, high, low, result, state);                              \
    }                                                                                                        \
    uint32_t morvak_m_trigger_window_outside_##SUFFIX(const T* samples, uint64_t count, T high, T low,       \
                                                      uint64_t* result)                                      \
    {                                                                                                        \
        return windowOutsideSearch<T>(samples, count, high, low, result);                                    \
    }                                                                                                        \
    uint32_t morvak_m_trigger_window_enter_##SUFFIX(const T* samples, uint64_t count, T high_arm, T high,    \
                                                    T low_arm, T low, uint64_t* result, void** state)        \
    {                                                                                                        \
        return windowEnterSearch<T>(samples, count, high_arm, high, low_arm, low, result, state);            \
    }                                                                                                        \
    uint32_t morvak_m_trigger_window_exit_##SUFFIX(const T* samples, uint64_t count, T high_arm, T high,     \
                                                   T low_arm, T low, uint64_t* result, void** state)         \
    {                                                                                                        \
        return windowExitSearch<T>(samples, count, high_arm, high, low_arm, low, result, state);             \
    }                                                                                                        \
    uint32_t morvak_m_trigger_pulse_width_positive_##SUFFIX(const T* samples, uint64_t count, T high, T low, \
                                                            uint32_t condition, int32_t t0, int32_t t1,      \
                                                            uint64_t* result, void** state)                  \
    {                                                                                                        \
        return pulseWidthSearch<T>(true, samples, count, high, low, condition, t0, t1, result, state);       \
    }                                                                                                        \
    uint32_t morvak_m_trigger_pulse_width_negative_##SUFFIX(const T* samples, uint64_t count, T high, T low, \
                                                            uint32_t condition, int32_t t0, int32_t t1,      \
                                                            uint64_t* result, void** state)                  \
    {                                                                                                        \
        return pulseWidthSearch<T>(false, samples, count, high, low, condition, t0, t1, result, state);      \
    }                                                                                                        \
    uint32_t morvak_m_trigger_runt_pulse_positive_##SUFFIX(const T* samples, uint64_t count, T high, T low,  \
                                                           uint32_t condition, int32_t t0, int32_t t1,       \
                                                           uint64_t* result, void** state)                   \
    {                                                                                                        \
        return runtPulseSearch<T>(RUNT_PULSE_POSITIVE, samples, count, high, low, condition, t0, t1, result, \
                                  state);                                                                    \
    }                                                                                                        \
    uint32_t morvak_m_trigger_runt_pulse_negative_##SUFFIX(const T* samples, uint64_t count, T high, T low,  \
                                                           uint32_t condition, int32_t t0, int32_t t1,       \
                                                           uint64_t* result, void** state)                   \
    {                                                                                                        \
        return runtPulseSearch<T>(RUNT_PULSE_NEGATIVE, samples, count, high, low, condition, t0, t1, result, \
                                  state);                                                                    \
    }                                                                                                        \
    uint32_t morvak_m_trigger_runt_pulse_any_##SUFFIX(const T* samples, uint64_t count, T high, T low,       \
                                                      uint32_t condition, int32_t t0, int32_t t1,            \
                                                      uint64_t* result, void** state)                        \
    {                                                                                                        \
        return runtPulseSearch<T>(RUNT_PULSE_ANY, samples, count, high, low, condition, t0, t1, result,      \
                                  state);                                                                    \
    }                                                                                                        \
    uint32_t morvak_m_trigger_interval_positive_##SUFFIX(const T* samples, uint64_t count, T level, T arm,   \
                                                         uint32_t condition, int32_t t0, int32_t t1,         \
                                                         uint64_t* result, void** state)                     \
    {                                                                                                        \
        return intervalPositiveSearch<T>(samples, count, level, arm, condition, t0, t1, result, state);      \
    }                                                                                                        \
    uint32_t morvak_m_trigger_interval_negative_##SUFFIX(const T* samples, uint64_t count, T arm, T level,   \
                                                         uint32_t condition, int32_t t0, int32_t t1,         \
                                                         uint64_t* result, void** state)                     \
    {                                                                                                        \
        return intervalNegativeSearch<T>(samples, count, arm, level, condition, t0, t1, result, state);      \
    }

extern "C" {

MORVAK_M_DEFINE_TRIGGER_SEARCHES(u8, uint8_t)
MORVAK_M_DEFINE_TRIGGER_SEARCHES(u16, uint16_t)
MORVAK_M_DEFINE_TRIGGER_SEARCHES(f32, float)

uint32_t morvak_m_state_free(void** state)
{
    // Freeing nothing succeeds, so a stream that never got a state can be closed the same way, and
    // a second call through the same pointer does nothing.
    if (state == nullptr || *state == nullptr)
        return MORVAK_M_STATUS_SUCCESS;
    // Neither magic nor tag is checked, so one function serves every search and sample type, but
    // the pointer must be one that a search here stored.
    delete static_cast<State*>(*state);
    *state = nullptr;
    return MORVAK_M_STATUS_SUCCESS;
}

} // extern "C"
