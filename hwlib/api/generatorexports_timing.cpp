// The generator family of the C interface, the signal's timing: frequency and frequency mode,
// pulse width and the edge times.
#include "api/generatorexports.h"

#include "libmorvakhw.h"

using namespace Morvak;
using namespace Morvak::GeneratorExports;

namespace {

// ---- edge times ----

// The explicit edge arguments: frequency, then symmetry of a square wave or width of a pulse,
// then the other edge within what it may be with its own other edge 0.
template <class OtherMax>
bool edgeArgumentsValid(const Generator& g, int32_t type, double f, double symmetry, double width,
                        double other, OtherMax otherMax)
{
    // Frequency is tested first because the pulse limit below divides by f. Symmetry and width
    // must be finite for each signal type, even one that ignores them, so a caller with nothing to
    // say there still has to pass an ordinary number such as 0; NaN or infinity is refused.
    if (!frequencyValid(g, f, type) || !isFinite(symmetry) || !isFinite(width) || !isFinite(other))
        return false;
    // Both ends count as valid, so 0 and 1 pass and 1.01 fails. The range is tied to square waves:
    // a symmetry of 7 together with a pulse gets past this line.
    if (type == SignalType::SQUARE && !(symmetry >= 0 && symmetry <= 1))
        return false;
    // A pulse may last at most one period. With f = 1000 the period is 0.001, so a width of 0.001
    // passes and 0.0011 fails. The added 1e-12 keeps a width equal to the period from failing
    // through rounding in 1 / f.
    if (type == SignalType::PULSE && !(width >= 0 && width <= 1 / f + 1e-12))
        return false;
    // The limit is asked for last, so otherMax is called only with a frequency, symmetry and width
    // that passed the tests above. An edge time equal to the limit is accepted, as is 0.
    return other >= 0 && other <= otherMax(g, type);
}

} // namespace

// =============================================================================================
// Frequency

namespace {

// The frequency mode and type masks of the _ex forms: both valid and the mode offered by the type.
bool frequencyMasksValid(const Generator& g, uint32_t fmMask, uint32_t typeMask, int32_t& fm, int32_t& type)
{
    // The order matters: typeMaskValid has to fill in type before getFrequencyModes(type) reads
    // it. The last test uses the caller's mask rather than the index fm, since getFrequencyModes
    // returns a mask. Callers may rely on fm and type only when the result is true.
    return frequencyModeMaskValid(fmMask, fm) && typeMaskValid(g, typeMask, type)
        && (g.getFrequencyModes(type) & fmMask) != 0;
}

} // namespace

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_frequency(uint32_t handle)
{
    return has(handle, AMPLITUDE);
}

// Answers for the mode and type passed in, not for the generator's present signal. False has two
// meanings here: bad masks, which also set INVALID_VALUE, and a valid type that has no frequency,
// for which this lambda sets no error. A caller has to read the status to tell them apart.
extern "C" MORVAK_HW_API bool morvak_hw_generator_has_frequency_ex(uint32_t handle, uint32_t frequencyMode,
                                                                   uint32_t type)
{
    return withGenerator(handle, false, [&](Generator& g) {
        int32_t fm = 0, t = 0;
        if (!frequencyMasksValid(g, frequencyMode, type, fm, t))
            return fail(Status::INVALID_VALUE, false);
        return Generator::hasFrequency(t);
    });
}

// Reports the limits for an explicit mode and type without touching the generator's settings. Each
// failure returns before the outputs are written, so *min and *max then keep whatever the caller
// had in them.
extern "C" MORVAK_HW_API void morvak_hw_generator_get_frequency_min_max_ex(uint32_t handle,
                                                                           uint32_t frequencyMode,
                                                                           uint32_t type, double* min,
                                                                           double* max)
{
    withGenerator(handle, [&](Generator& g) {
        int32_t fm = 0, t = 0;
        if (!frequencyMasksValid(g, frequencyMode, type, fm, t))
            return setStatus(Status::INVALID_VALUE);
        // This comes after the mask check because t has no meaning until the masks have been
        // accepted.
        if (!Generator::hasFrequency(t))
            return setStatus(Status::NOT_SUPPORTED);
        // Either pointer may be null, which lets a caller ask for just one of the two limits.
        if (min)
            *min = g.getFrequencyMin(fm, t);
        if (max)
            *max = g.getFrequencyMax(fm, t);
    });
}

// The mode is given but the type is the one now set on the generator. This changes the error for a
// mode that is valid but not on offer: NOT_SUPPORTED here, INVALID_VALUE in the _ex form, where
// the combination comes from the caller.
extern "C" MORVAK_HW_API void
morvak_hw_generator_get_frequency_min_max(uint32_t handle, uint32_t frequencyMode, double* min, double* max)
{
    withGenerator(handle, [&](Generator& g) {
        int32_t fm = 0;
        if (!frequencyModeMaskValid(frequencyMode, fm))
            return setStatus(Status::INVALID_VALUE);
        // The type is read once, so the support test and both limits refer to the same signal
        // type.
        const int32_t t = g.getSignalType();
        // The modes are compared as masks, so the raw argument is used here, while the limit calls
        // below take the index fm.
        if (!(g.getFrequencyModes() & frequencyMode) || !Generator::hasFrequency(t))
            return setStatus(Status::NOT_SUPPORTED);
        if (min)
            *min = g.getFrequencyMin(fm, t);
        if (max)
            *max = g.getFrequencyMax(fm, t);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_frequency_min(uint32_t handle)
{
    return getValue(handle, 0.0, AMPLITUDE, [](const Generator& g) { return g.getFrequencyMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_frequency_max(uint32_t handle)
{
    return getValue(handle, 0.0, AMPLITUDE, [](const Generator& g) { return g.getFrequencyMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_frequency(uint32_t handle)
{
    return getValue(handle, 0.0, AMPLITUDE, [](const Generator& g) { return g.getFrequency(); });
}

// Asks what x would become without calling the setter; set_frequency is the counterpart that
// applies it. Zero is not a usable frequency, hence NOT_POSITIVE where the width and edge exports
// pass NEGATIVE.
extern "C" MORVAK_HW_API double morvak_hw_generator_verify_frequency(uint32_t handle, double x)
{
    return verify(
        handle, 0.0, x, AMPLITUDE, NOT_POSITIVE,
        [](const Generator& g, double v) { return g.verifyFrequency(v); },
        [](const Generator& g) { return g.getFrequencyMin(); },
        [](const Generator& g) { return g.getFrequencyMax(); });
}

// Verifies x against a described signal instead of the current one. The masks, x and width are
// checked here, while dataLength goes on to verifyFrequency unchecked.
extern "C" MORVAK_HW_API double morvak_hw_generator_verify_frequency_ex(uint32_t handle, double x,
                                                                        uint32_t frequencyMode, uint32_t type,
                                                                        uint64_t dataLength, double width)
{
    return withGenerator(handle, 0.0, [&](Generator& g) {
        int32_t fm = 0, t = 0;
        // x must be proven finite and above zero before the next test divides by it. Writing !(x >
        // 0) turns away 0 and negative values alike. Width has to be finite for all types, though
        // its range matters only for a pulse.
        if (!frequencyMasksValid(g, frequencyMode, type, fm, t) || !isFinite(x) || !(x > 0)
            || !isFinite(width))
            return fail(Status::INVALID_VALUE, 0.0);
        // The pulse has to fit in one period of the requested frequency. For x = 2000 the period
        // is 0.0005, so a width of 0.0005 passes and 0.0006 gives INVALID_VALUE. The bound is the
        // one edgeArgumentsValid uses, so the two should change together.
        if (t == SignalType::PULSE && !(width >= 0 && width <= 1 / x + 1e-12))
            return fail(Status::INVALID_VALUE, 0.0);
        if (!Generator::hasFrequency(t))
            return fail(Status::NOT_SUPPORTED, 0.0);
        const double result = g.verifyFrequency(x, fm, t, dataLength, width);
        // The status is derived from the requested x, the verified result and the limits, all for
        // the same fm and t. The result is returned whatever status comes out, so a caller sees
        // the verified value even when it differs from x.
        setValueStatus(result, x, g.getFrequencyMin(fm, t), g.getFrequencyMax(fm, t));
        return result;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_frequency_modes(uint32_t handle)
{
    return withGenerator(handle, uint32_t(0), [](Generator& g) {
        // An empty mask is reported as NOT_SUPPORTED, so here a return of 0 comes with an error
        // status.
        const uint32_t modes = g.getFrequencyModes();
        return modes == 0 ? fail(Status::NOT_SUPPORTED, uint32_t(0)) : modes;
    });
}

// Differs from the plain form for a type without modes: the type is valid, so 0 is returned as a
// normal answer and no error is set in this lambda.
extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_frequency_modes_ex(uint32_t handle, uint32_t type)
{
    return withGenerator(handle, uint32_t(0), [&](Generator& g) {
        // Left without a value because typeMaskValid supplies it; it is read only after that call
        // has succeeded.
        int32_t t;
        if (!typeMaskValid(g, type, t))
            return fail(Status::INVALID_VALUE, uint32_t(0));
        return g.getFrequencyModes(t);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_get_frequency_mode(uint32_t handle)
{
    return withGenerator(handle, uint32_t(0), [](Generator& g) {
        const int32_t fm = g.getFrequencyMode();
        // The "none" value is no mode index, so it has to be caught before the conversion to a
        // mask below.
        if (fm == GeneratorSettings::FREQUENCY_MODE_NONE)
            return fail(Status::NOT_SUPPORTED, uint32_t(0));
        return indexToMask<uint32_t>(fm);
    });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_frequency(uint32_t handle, double x)
{
    // The set callback returns nothing, so the getter is passed beside it to supply the double
    // that this export returns.
    return setValue(
        handle, 0.0, x, AMPLITUDE, NOT_POSITIVE, [](Generator& g, double v) { g.setFrequency(v); },
        [](const Generator& g) { return g.getFrequency(); },
        [](const Generator& g) { return g.getFrequencyMin(); },
        [](const Generator& g) { return g.getFrequencyMax(); });
}

// Each path inside the lambda returns the mode in effect, including the failing ones. A non-zero
// result is therefore no proof of success; the caller compares it with the request or reads the
// status.
extern "C" MORVAK_HW_API uint32_t morvak_hw_generator_set_frequency_mode(uint32_t handle,
                                                                         uint32_t frequencyMode)
{
    return withGenerator(handle, uint32_t(0), [&](Generator& g) {
        // A lambda rather than a stored value, so that each use reads the generator afresh. The
        // final return would otherwise report the mode from before the change.
        const auto current = [&] { return indexToMask<uint32_t>(g.getFrequencyMode()); };
        int32_t fm = 0;
        if (!frequencyModeMaskValid(frequencyMode, fm))
            return fail(Status::INVALID_VALUE, current());
        if (g.getFrequencyModes() == 0)
            return fail(Status::NOT_SUPPORTED, current());
        // Asking for the mode already set is a success without a call to the setter, even on a
        // generator that cannot be controlled at the moment.
        if (fm != g.getFrequencyMode()) {
            g.setFrequencyMode(fm);
            // Reading the mode back is how a refusal is noticed, as the setter's outcome is not
            // reported here. If the mode did not change, isControllable decides which of the two
            // reasons the caller is given.
            if (fm != g.getFrequencyMode())
                setStatus(g.isControllable() ? Status::INVALID_VALUE : Status::NOT_CONTROLLABLE);
        }
        return current();
    });
}

// =============================================================================================
// Pulse width

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_width(uint32_t handle)
{
    return has(handle, WIDTH);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_width_ex(uint32_t handle, uint32_t type)
{
    return hasEx(handle, type, WIDTH);
}

extern "C" MORVAK_HW_API void morvak_hw_generator_get_width_min_max_ex(uint32_t handle, uint32_t type,
                                                                       double frequency, double* min,
                                                                       double* max)
{
    // The frequency test is handed over as a callback because it needs the type index t, which
    // exists only once the type mask has been decoded. Both limits are computed for that t and the
    // given frequency, not for the generator's current ones.
    minMaxEx(
        handle, type, min, max,
        [&](const Generator& g, int32_t t) { return frequencyValid(g, frequency, t); }, WIDTH,
        [&](const Generator& g, int32_t t) { return g.getWidthMin(t, frequency); },
        [&](const Generator& g, int32_t t) { return g.getWidthMax(t, frequency); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_width_min(uint32_t handle)
{
    return getValue(handle, 0.0, WIDTH, [](const Generator& g) { return g.getWidthMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_width_max(uint32_t handle)
{
    return getValue(handle, 0.0, WIDTH, [](const Generator& g) { return g.getWidthMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_width(uint32_t handle)
{
    return getValue(handle, 0.0, WIDTH, [](const Generator& g) { return g.getWidth(); });
}

// Width 0 is a legal question here, in line with the x >= 0 test in the _ex form.
extern "C" MORVAK_HW_API double morvak_hw_generator_verify_width(uint32_t handle, double x)
{
    return verify(
        handle, 0.0, x, WIDTH, NEGATIVE, [](const Generator& g, double v) { return g.verifyWidth(v); },
        [](const Generator& g) { return g.getWidthMin(); },
        [](const Generator& g) { return g.getWidthMax(); }, true);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_width_ex(uint32_t handle, double x, uint32_t type,
                                                                    double frequency)
{
    // The validity callback joins two conditions: x must not be negative, which also turns away
    // NaN, and the frequency must suit the decoded type. The verified width and both limits then
    // use the same t and frequency, so they can be compared with each other.
    return verifyEx(
        handle, 0.0, x, type,
        [&](const Generator& g, int32_t t) { return x >= 0 && frequencyValid(g, frequency, t); }, WIDTH,
        [&](const Generator& g, int32_t t) { return g.verifyWidth(x, t, frequency); },
        [&](const Generator& g, int32_t t) { return g.getWidthMin(t, frequency); },
        [&](const Generator& g, int32_t t) { return g.getWidthMax(t, frequency); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_width(uint32_t handle, double x)
{
    // Setter, getter and limits all act on the generator's current signal, so the limits belong to
    // the settings in force, not to values the caller names.
    return setValue(
        handle, 0.0, x, WIDTH, NEGATIVE, [](Generator& g, double v) { g.setWidth(v); },
        [](const Generator& g) { return g.getWidth(); }, [](const Generator& g) { return g.getWidthMin(); },
        [](const Generator& g) { return g.getWidthMax(); });
}

// =============================================================================================
// Edge times

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_edge_time(uint32_t handle)
{
    return has(handle, EDGE);
}

extern "C" MORVAK_HW_API bool morvak_hw_generator_has_edge_time_ex(uint32_t handle, uint32_t type)
{
    return hasEx(handle, type, EDGE);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_leading_edge_time_min(uint32_t handle)
{
    return getValue(handle, 0.0, EDGE, [](const Generator& g) { return g.getLeadingEdgeTimeMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_leading_edge_time_max(uint32_t handle)
{
    return getValue(handle, 0.0, EDGE, [](const Generator& g) { return g.getLeadingEdgeTimeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_leading_edge_time(uint32_t handle)
{
    return getValue(handle, 0.0, EDGE, [](const Generator& g) { return g.getLeadingEdgeTime(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_trailing_edge_time_min(uint32_t handle)
{
    return getValue(handle, 0.0, EDGE, [](const Generator& g) { return g.getTrailingEdgeTimeMin(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_trailing_edge_time_max(uint32_t handle)
{
    return getValue(handle, 0.0, EDGE, [](const Generator& g) { return g.getTrailingEdgeTimeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_get_trailing_edge_time(uint32_t handle)
{
    return getValue(handle, 0.0, EDGE, [](const Generator& g) { return g.getTrailingEdgeTime(); });
}

namespace {

// Leading and trailing edge exports differ only in which edge is which.
struct LeadingEdge {
    // In this struct "other" is the trailing edge time, passed last as the generator's overloads
    // expect it.
    static double min(const Generator& g, int32_t t, double f, double s, double w, double other)
    {
        return g.getLeadingEdgeTimeMin(t, f, s, w, other);
    }
    static double max(const Generator& g, int32_t t, double f, double s, double w, double other)
    {
        return g.getLeadingEdgeTimeMax(t, f, s, w, other);
    }
    static double verify(const Generator& g, double x, int32_t t, double f, double s, double w, double other)
    {
        return g.verifyLeadingEdgeTime(x, t, f, s, w, other);
    }
    // Gives the upper limit for the trailing edge the caller supplied. Each edge's limit takes the
    // other edge as input, so 0.0 is put in for the leading edge; the check then does not depend
    // on the very edge being asked about.
    static double otherMax(const Generator& g, int32_t t, double f, double s, double w)
    {
        return g.getTrailingEdgeTimeMax(t, f, s, w, 0.0);
    }
};

// The mirror image of LeadingEdge, with "other" now the leading edge time. The templates below
// call these functions by name, so both structs must keep the same four names and parameter
// orders.
struct TrailingEdge {
    static double min(const Generator& g, int32_t t, double f, double s, double w, double other)
    {
        return g.getTrailingEdgeTimeMin(t, f, s, w, other);
    }
    static double max(const Generator& g, int32_t t, double f, double s, double w, double other)
    {
        return g.getTrailingEdgeTimeMax(t, f, s, w, other);
    }
    static double verify(const Generator& g, double x, int32_t t, double f, double s, double w, double other)
    {
        return g.verifyTrailingEdgeTime(x, t, f, s, w, other);
    }
    // Bounds the supplied leading edge, with the trailing edge taken as 0.0 for the same reason as
    // in LeadingEdge.
    static double otherMax(const Generator& g, int32_t t, double f, double s, double w)
    {
        return g.getLeadingEdgeTimeMax(t, f, s, w, 0.0);
    }
};

// Edge picks at compile time which edge's limits are reported. The arguments are validated first
// with that edge's otherMax, and min and max are then computed with the real other edge time, not
// with 0.
template <class Edge>
void edgeMinMaxEx(uint32_t handle, uint32_t type, double f, double s, double w, double other, double* min,
                  double* max)
{
    minMaxEx(
        handle, type, min, max,
        [&](const Generator& g, int32_t t) {
            // Adapts the five-argument otherMax to the two-argument callable that
            // edgeArgumentsValid expects, by capturing f, s and w. gg and tt are simply the g and
            // t handed back.
            return edgeArgumentsValid(g, t, f, s, w, other, [&](const Generator& gg, int32_t tt) {
                return Edge::otherMax(gg, tt, f, s, w);
            });
        },
        EDGE, [&](const Generator& g, int32_t t) { return Edge::min(g, t, f, s, w, other); },
        [&](const Generator& g, int32_t t) { return Edge::max(g, t, f, s, w, other); });
}

// Follows edgeMinMaxEx but also carries the candidate x, so the verified value and the limits are
// worked out from identical arguments.
template <class Edge>
double edgeVerifyEx(uint32_t handle, double x, uint32_t type, double f, double s, double w, double other)
{
    return verifyEx(
        handle, 0.0, x, type,
        [&](const Generator& g, int32_t t) {
            // A negative or NaN x stops here before the other arguments are looked at. x is not
            // compared with a maximum at this point; the limits are passed along separately below.
            return x >= 0 && edgeArgumentsValid(g, t, f, s, w, other, [&](const Generator& gg, int32_t tt) {
                       return Edge::otherMax(gg, tt, f, s, w);
                   });
        },
        EDGE, [&](const Generator& g, int32_t t) { return Edge::verify(g, x, t, f, s, w, other); },
        [&](const Generator& g, int32_t t) { return Edge::min(g, t, f, s, w, other); },
        [&](const Generator& g, int32_t t) { return Edge::max(g, t, f, s, w, other); });
}

} // namespace

extern "C" MORVAK_HW_API void
morvak_hw_generator_get_leading_edge_time_min_max_ex(uint32_t handle, uint32_t type, double frequency,
                                                     double symmetry, double width, double trailingEdgeTime,
                                                     double* min, double* max)
{
    // The trailing edge time lands in the "other" slot. The parameters are all doubles, so
    // swapping two of them would compile without complaint.
    edgeMinMaxEx<LeadingEdge>(handle, type, frequency, symmetry, width, trailingEdgeTime, min, max);
}

extern "C" MORVAK_HW_API void
morvak_hw_generator_get_trailing_edge_time_min_max_ex(uint32_t handle, uint32_t type, double frequency,
                                                      double symmetry, double width, double leadingEdgeTime,
                                                      double* min, double* max)
{
    // Here the leading edge time is the "other" one, which is why the template argument has to be
    // TrailingEdge.
    edgeMinMaxEx<TrailingEdge>(handle, type, frequency, symmetry, width, leadingEdgeTime, min, max);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_leading_edge_time(uint32_t handle, double x)
{
    // Uses the overloads without explicit signal arguments, and the callbacks only query the
    // generator, so the edge time is not set.
    return verify(
        handle, 0.0, x, EDGE, NEGATIVE,
        [](const Generator& g, double v) { return g.verifyLeadingEdgeTime(v); },
        [](const Generator& g) { return g.getLeadingEdgeTimeMin(); },
        [](const Generator& g) { return g.getLeadingEdgeTimeMax(); }, true);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_verify_trailing_edge_time(uint32_t handle, double x)
{
    return verify(
        handle, 0.0, x, EDGE, NEGATIVE,
        [](const Generator& g, double v) { return g.verifyTrailingEdgeTime(v); },
        [](const Generator& g) { return g.getTrailingEdgeTimeMin(); },
        [](const Generator& g) { return g.getTrailingEdgeTimeMax(); }, true);
}

extern "C" MORVAK_HW_API double
morvak_hw_generator_verify_leading_edge_time_ex(uint32_t handle, double x, uint32_t type, double frequency,
                                                double symmetry, double width, double trailingEdgeTime)
{
    // Unlike the plain form, the answer is for the signal described by the arguments, and these
    // must first pass edgeArgumentsValid.
    return edgeVerifyEx<LeadingEdge>(handle, x, type, frequency, symmetry, width, trailingEdgeTime);
}

extern "C" MORVAK_HW_API double
morvak_hw_generator_verify_trailing_edge_time_ex(uint32_t handle, double x, uint32_t type, double frequency,
                                                 double symmetry, double width, double leadingEdgeTime)
{
    // The given leading edge is checked against its own limit before the trailing edge x is
    // verified with it.
    return edgeVerifyEx<TrailingEdge>(handle, x, type, frequency, symmetry, width, leadingEdgeTime);
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_leading_edge_time(uint32_t handle, double x)
{
    // The limits are callables, not numbers taken beforehand, so they are evaluated on the
    // generator when setValue asks for them.
    return setValue(
        handle, 0.0, x, EDGE, NEGATIVE, [](Generator& g, double v) { g.setLeadingEdgeTime(v); },
        [](const Generator& g) { return g.getLeadingEdgeTime(); },
        [](const Generator& g) { return g.getLeadingEdgeTimeMin(); },
        [](const Generator& g) { return g.getLeadingEdgeTimeMax(); });
}

extern "C" MORVAK_HW_API double morvak_hw_generator_set_trailing_edge_time(uint32_t handle, double x)
{
    // The setter, getter and limits must all name the same edge; the callbacks have equal types,
    // so a mix-up with the leading edge would still compile.
    return setValue(
        handle, 0.0, x, EDGE, NEGATIVE, [](Generator& g, double v) { g.setTrailingEdgeTime(v); },
        [](const Generator& g) { return g.getTrailingEdgeTime(); },
        [](const Generator& g) { return g.getTrailingEdgeTimeMin(); },
        [](const Generator& g) { return g.getTrailingEdgeTimeMax(); });
}
